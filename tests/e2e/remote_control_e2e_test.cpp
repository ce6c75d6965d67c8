// The operator's HOLD and AUTO from other hands than the dock, in the real
// OBS: a Stream Deck or Companion button through OBS's own obs-websocket
// (spoken to in its protocol, with a password), and OBS's hotkeys.
#include "obs_app.hpp"
#include "obs_websocket.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <optional>

namespace {

constexpr const char* kVendor = "corvidhall-broadcast";

QString randomPassword() {
    return QString::number(QRandomGenerator::system()->generate64(), 36);
}

// A vendor request of the plug-in, as a Stream Deck button sends it: the
// plug-in's reply, or nothing when obs-websocket refused the request.
std::optional<QJsonObject> callVendor(e2e::ObsWebSocket& client, const char* type) {
    const std::optional<QJsonObject> response = client.call(
        QStringLiteral("CallVendorRequest"), {{"vendorName", kVendor}, {"requestType", type}}, 10000);
    if (!response)
        return std::nullopt;
    return response->value("responseData").toObject();
}

// The mode of each "ModeChanged" event, with its reason in HOLD.
QString modeOf(const QJsonObject& vendorEvent) {
    const QJsonObject data = vendorEvent.value("eventData").toObject();
    const QString mode = data.value("mode").toString();
    return mode == QLatin1String("HOLD") ? mode + QLatin1Char(':') + data.value("holdReason").toString()
                                         : mode;
}

} // namespace

TEST(RemoteControl, WebSocketRequestsAndModeEventsAreTheDocksDecisions) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    const quint16 port = e2e::freeLocalPort();
    const QString password = randomPassword();
    ASSERT_TRUE(port != 0 && e2e::enableObsWebSocket(obs.home(), port, password));
    startOwned(obs);

    e2e::ObsWebSocket client;
    QStringList modeEvents;
    client.onEvent([&](const QString& type, const QJsonObject& data) {
        if (type == QLatin1String("VendorEvent") &&
            data.value("vendorName").toString() == QLatin1String(kVendor) &&
            data.value("eventType").toString() == QLatin1String("ModeChanged"))
            modeEvents << modeOf(data);
    });
    ASSERT_TRUE(client.open(port, password, e2e::ObsWebSocket::kVendors, 15000))
        << client.error().toStdString() << obs.obsLog().right(3000).toStdString();

    QJsonObject reply = callVendor(client, "GetStatus").value_or(QJsonObject{});
    ASSERT_TRUE(reply.value("ok").toBool())
        << client.error().toStdString() << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(reply.value("mode").toString(), "HOLD");
    EXPECT_TRUE(reply.value("online").toBool());
    EXPECT_EQ(reply.value("night").toString(), "day");
    // Probe mode says what it is: no game, fixtures drive the helper.
    EXPECT_FALSE(reply.value("paired").toBool());
    EXPECT_EQ(reply.value("game").toString(), "probe");
    EXPECT_FALSE(reply.value("holdReasonText").toString().isEmpty());
    EXPECT_FALSE(reply.contains("capability")) << "the overlay's capability is a secret";
    EXPECT_FALSE(reply.contains("port"));

    // Resume: AUTO, as the dock grants it, and an event.
    reply = callVendor(client, "Resume").value_or(QJsonObject{});
    EXPECT_TRUE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("mode").toString(), "AUTO");
    EXPECT_FALSE(obs.request(op("status")).value("hold").toBool());
    EXPECT_TRUE(test_support::waitUntil([&] { return modeEvents.contains("AUTO"); }, 5000))
        << modeEvents.join(' ').toStdString();

    // Hold: the operator's HOLD.
    reply = callVendor(client, "Hold").value_or(QJsonObject{});
    EXPECT_TRUE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("holdReason").toString(), "operator-HOLD");
    EXPECT_TRUE(test_support::waitUntil([&] { return modeEvents.contains("HOLD:operator-HOLD"); }, 5000));
    EXPECT_TRUE(holdReasons(obs).contains("operator-HOLD"));

    // A fault's HOLD is an event too: the operator removes the music
    // source. Resume is refused as the dock refuses it, with its words.
    ASSERT_TRUE(callVendor(client, "Resume").value_or(QJsonObject{}).value("ok").toBool());
    obs.request(op("manual-effect", {{"target", "remove"}, {"source", "music"}}));
    EXPECT_TRUE(
        test_support::waitUntil([&] { return modeEvents.contains("HOLD:controlled-source-lost"); }, 5000))
        << modeEvents.join(' ').toStdString();
    reply = callVendor(client, "Resume").value_or(QJsonObject{});
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("mode").toString(), "HOLD");
    EXPECT_EQ(reply.value("refusal").toString(), "sources-lost");
    EXPECT_FALSE(reply.value("refusalText").toString().isEmpty());
    const QJsonObject dock = obs.request(op("status"));
    EXPECT_TRUE(dock.value("hold").toBool());
    EXPECT_EQ(dock.value("autoRefused").toString(), reply.value("refusalText").toString());

    // Hold over a fault's HOLD keeps the fault's reason.
    reply = callVendor(client, "Hold").value_or(QJsonObject{});
    EXPECT_EQ(reply.value("holdReason").toString(), "controlled-source-lost");

    // A Resume answered "busy" (the user-interface thread blocked past the
    // request's wait) never runs afterwards: the client was told it failed.
    obs.request(op("manual-effect", {{"target", "restore"}}));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return !obs.request(op("resume")).value("hold").toBool(); }, 5000));
    ASSERT_TRUE(callVendor(client, "Hold").value_or(QJsonObject{}).value("ok").toBool());
    obs.request(op("ui-stall", {{"milliseconds", 4500}}));
    reply = callVendor(client, "Resume").value_or(QJsonObject{});
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("error").toString(), "busy");
    test_support::waitUntil([] { return false; }, 2500);
    EXPECT_TRUE(obs.request(op("status")).value("hold").toBool()) << "the failed Resume granted AUTO later";
    EXPECT_EQ(obs.request(op("status")).value("holdReason").toString(), "operator-HOLD");

    // None of the driver's test operations is a vendor request.
    for (const char* notOurs : {"kill", "journal-fail", "fixture", "status", "resume"})
        EXPECT_FALSE(callVendor(client, notOurs).has_value()) << notOurs;
    ASSERT_TRUE(obs.stop());
}

TEST(RemoteControl, HotkeysHoldAndResumeAndTheirBindingsSurviveARestart) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    startOwned(obs);
    const QJsonObject holdKey = obs.request(op("hotkey", {{"name", "corvidhall-broadcast.hold"}}));
    ASSERT_TRUE(holdKey.value("found").toBool()) << "the HOLD hotkey is registered with OBS";
    ASSERT_TRUE(obs.request(op("hotkey", {{"name", "corvidhall-broadcast.auto"}})).value("found").toBool());

    // AUTO, then HOLD, each by its hotkey.
    obs.request(op("hotkey", {{"name", "corvidhall-broadcast.auto"}, {"press", true}}));
    EXPECT_TRUE(
        test_support::waitUntil([&] { return !obs.request(op("status")).value("hold").toBool(); }, 5000));
    obs.request(op("hotkey", {{"name", "corvidhall-broadcast.hold"}, {"press", true}}));
    EXPECT_TRUE(
        test_support::waitUntil([&] { return obs.request(op("status")).value("hold").toBool(); }, 5000));
    EXPECT_TRUE(holdReasons(obs).contains("operator-HOLD"));

    // A refused AUTO leaves HOLD and the dock says why.
    obs.request(op("manual-effect", {{"target", "remove"}, {"source", "music"}}));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return holdReasons(obs).contains("controlled-source-lost"); }, 5000));
    obs.request(op("hotkey", {{"name", "corvidhall-broadcast.auto"}, {"press", true}}));
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return !obs.request(op("status")).value("autoRefused").toString().isEmpty(); }, 5000));
    EXPECT_TRUE(obs.request(op("status")).value("hold").toBool());
    obs.request(op("manual-effect", {{"target", "restore"}}));

    // A key bound in Settings → Hotkeys is there after a restart.
    const QJsonObject bound =
        obs.request(op("hotkey", {{"name", "corvidhall-broadcast.hold"}, {"bind", "OBS_KEY_F9"}}));
    ASSERT_EQ(bound.value("bindings").toArray().size(), 1);
    ASSERT_TRUE(obs.stop());
    startOwned(obs);
    const QJsonArray kept =
        obs.request(op("hotkey", {{"name", "corvidhall-broadcast.hold"}})).value("bindings").toArray();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.at(0).toObject().value("key").toString(), "OBS_KEY_F9");
    EXPECT_TRUE(obs.request(op("hotkey", {{"name", "corvidhall-broadcast.auto"}}))
                    .value("bindings")
                    .toArray()
                    .isEmpty());
    ASSERT_TRUE(obs.stop());
}
