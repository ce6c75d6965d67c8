// The operator's HOLD and AUTO from a hotkey or an obs-websocket request: the
// dock's decisions, its refusals, and an event for every change of the mode.
#include "online_fixture.hpp"

#include "entry/operator_hotkeys.hpp"
#include "obs/lookups.hpp"

#include <QDir>
#include <QFile>

#include <memory>

using test_support::waitUntil;

namespace {

class OperatorInputsTest : public OnlineControllerTest {
protected:
    QJsonObject input(ch::OperatorInput which) {
        return controller->operatorInput(which, QStringLiteral("test"));
    }
    // Each mode the listener was told, with the reason in HOLD.
    QStringList told;
    void listen() {
        controller->setModeListener([this](const QJsonObject& status) {
            told << status.value("mode").toString() +
                        (status.value("mode").toString() == QLatin1String("HOLD")
                             ? QLatin1Char(':') + status.value("holdReason").toString()
                             : QString());
        });
    }
};

void press(obs_hotkey_id id) {
    obs_hotkey_trigger_routed_callback(id, true);
    obs_hotkey_trigger_routed_callback(id, false);
}

} // namespace

TEST_F(OperatorInputsTest, RemoteRequestsAreTheDocksDecisionsAndEveryModeChangeIsTold) {
    listen();
    QJsonObject reply = input(ch::OperatorInput::Status);
    EXPECT_TRUE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("mode").toString(), "HOLD");
    EXPECT_TRUE(reply.value("online").toBool());
    EXPECT_FALSE(reply.contains("capability"));
    EXPECT_TRUE(told.isEmpty()) << "a status is no change";

    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    reply = input(ch::OperatorInput::Auto);
    EXPECT_TRUE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("mode").toString(), "AUTO");
    const int32_t epoch = controller->currentEpoch();
    // AUTO in AUTO: nothing changes (no new epoch, the queue kept).
    EXPECT_TRUE(input(ch::OperatorInput::Auto).value("ok").toBool());
    EXPECT_EQ(controller->currentEpoch(), epoch);

    reply = input(ch::OperatorInput::Hold);
    EXPECT_EQ(reply.value("holdReason").toString(), "operator-HOLD");
    EXPECT_TRUE(controller->inHold());

    // A change by another hand is told as well: the operator's fader.
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    ASSERT_TRUE(input(ch::OperatorInput::Auto).value("ok").toBool());
    controller->request({{"op", "manual"}, {"volume", 0.8}});
    ASSERT_TRUE(waitUntil([&] { return controller->inHold(); }, 2000));
    // HOLD over a HOLD keeps the reason that HOLD has.
    const int32_t held = controller->currentEpoch();
    reply = input(ch::OperatorInput::Hold);
    EXPECT_EQ(reply.value("holdReason").toString(), "operator-volume");
    EXPECT_EQ(controller->currentEpoch(), held);
    EXPECT_EQ(told, (QStringList{"AUTO", "HOLD:operator-HOLD", "AUTO", "HOLD:operator-volume"}));

    // A refused AUTO: the dock's refusal, its code and its words.
    controller->stopHelper(ch::ChildStop::Kill);
    ASSERT_TRUE(waitUntil([&] { return !controller->isOnline(); }, 3000));
    reply = input(ch::OperatorInput::Auto);
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("refusal").toString(), "helper-offline");
    EXPECT_FALSE(reply.value("refusalText").toString().isEmpty());
    EXPECT_EQ(controller->status().value("autoRefused").toString(), reply.value("refusalText").toString());
    EXPECT_TRUE(controller->inHold());
    EXPECT_EQ(count("operator-input"), 6) << "every HOLD and AUTO asked for is recorded";
}

TEST_F(OperatorInputsTest, HotkeysActAsTheDocksButtonsAndKeepTheirBindings) {
    std::vector<ch::OperatorInput> pressed;
    auto act = [&](ch::OperatorInput which) {
        pressed.push_back(which);
        controller->operatorInput(which, QStringLiteral("hotkey"));
    };
    auto hotkeys = std::make_unique<ch::OperatorHotkeys>(root, act);
    obs_hotkey_id hold = ch::hotkeyNamed(ch::OperatorHotkeys::kHoldName);
    obs_hotkey_id resume = ch::hotkeyNamed(ch::OperatorHotkeys::kAutoName);
    ASSERT_NE(hold, OBS_INVALID_HOTKEY_ID);
    ASSERT_NE(resume, OBS_INVALID_HOTKEY_ID);
    // As OBS's main window routes hotkeys.
    obs_hotkey_enable_callback_rerouting(true);

    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    press(resume);
    EXPECT_TRUE(waitUntil([&] { return !controller->inHold(); }, 2000));
    press(hold);
    EXPECT_TRUE(waitUntil([&] { return controller->inHold(); }, 2000));
    EXPECT_EQ(controller->operatorView().holdCode(), QStringLiteral("operator-HOLD"));
    EXPECT_EQ(pressed.size(), 2u) << "a key's release is no press";

    // Refused: HOLD stays and the dock says why.
    controller->stopHelper(ch::ChildStop::Kill);
    ASSERT_TRUE(waitUntil([&] { return !controller->isOnline(); }, 3000));
    press(resume);
    EXPECT_TRUE(waitUntil([&] { return pressed.size() == 3; }, 2000));
    EXPECT_TRUE(controller->inHold());
    EXPECT_FALSE(controller->status().value("autoRefused").toString().isEmpty());

    // A binding OBS sets (Settings → Hotkeys) is written at once and read by
    // the next registration, as at OBS's next start.
    OBSDataArrayAutoRelease bindings = obs_data_array_create();
    OBSDataAutoRelease f9 = obs_data_create();
    obs_data_set_string(f9, "key", "OBS_KEY_F9");
    obs_data_array_push_back(bindings, f9);
    obs_hotkey_load(hold, bindings);
    const QString file = root + QStringLiteral("/hotkeys.json");
    EXPECT_TRUE(waitUntil([&] { return test_support::readFile(file).contains("OBS_KEY_F9"); }, 2000));
    hotkeys.reset();
    EXPECT_EQ(ch::hotkeyNamed(ch::OperatorHotkeys::kHoldName), OBS_INVALID_HOTKEY_ID) << "unregistered";
    hotkeys = std::make_unique<ch::OperatorHotkeys>(root, act);
    hold = ch::hotkeyNamed(ch::OperatorHotkeys::kHoldName);
    OBSDataArrayAutoRelease kept = obs_hotkey_save(hold);
    ASSERT_EQ(obs_data_array_count(kept), 1u);
    OBSDataAutoRelease key = obs_data_array_item(kept, 0);
    EXPECT_STREQ(obs_data_get_string(key, "key"), "OBS_KEY_F9");
    OBSDataArrayAutoRelease none = obs_hotkey_save(ch::hotkeyNamed(ch::OperatorHotkeys::kAutoName));
    EXPECT_EQ(obs_data_array_count(none), 0u);

    // A damaged file beside a backup: set aside as it was, the backup read
    // and left as it is, its bindings taken up.
    hotkeys.reset();
    const QByteArray brokenText = "{\"corvidhall-broadcast.hold\": [";
    const QByteArray backupText = R"({"corvidhall-broadcast.hold": [{"key": "OBS_KEY_F7"}]})";
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    };
    write(file, brokenText);
    write(file + QStringLiteral(".bak"), backupText);
    hotkeys = std::make_unique<ch::OperatorHotkeys>(root, act);
    const QStringList aside = QDir(root).entryList({QStringLiteral("hotkeys.json.damaged-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(test_support::readFile(root + QLatin1Char('/') + aside.at(0)), brokenText) << "kept as it was";
    EXPECT_EQ(test_support::readFile(file + QStringLiteral(".bak")), backupText) << "the backup untouched";
    OBSDataArrayAutoRelease restored = obs_hotkey_save(ch::hotkeyNamed(ch::OperatorHotkeys::kHoldName));
    ASSERT_EQ(obs_data_array_count(restored), 1u);
    OBSDataAutoRelease restoredKey = obs_data_array_item(restored, 0);
    EXPECT_STREQ(obs_data_get_string(restoredKey, "key"), "OBS_KEY_F7");

    // A damaged file and no backup: set aside, and the keys start unbound.
    hotkeys.reset();
    QFile::remove(root + QLatin1Char('/') + aside.at(0));
    write(file, brokenText);
    QFile::remove(file + QStringLiteral(".bak"));
    hotkeys = std::make_unique<ch::OperatorHotkeys>(root, act);
    OBSDataArrayAutoRelease fresh = obs_hotkey_save(ch::hotkeyNamed(ch::OperatorHotkeys::kHoldName));
    EXPECT_EQ(obs_data_array_count(fresh), 0u);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("hotkeys.json.damaged-*")}).size(), 1);
    hotkeys.reset();
    obs_hotkey_enable_callback_rerouting(false);
}
