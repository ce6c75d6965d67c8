// The operator's dock as the module builds it at the end of OBS's loading, a
// real widget in the stand-in's main window: its texts, its buttons and what
// they do to the controller.
#include "controller/controller.hpp"
#include "entry/panel.hpp"
#include "frontend_standin.hpp"
#include "obs_sources.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>

#include <obs-module.h>

#include <cstring>

#ifndef CH_SCRIPTED_HELPER
#error "CH_SCRIPTED_HELPER must name the scripted helper program"
#endif

using test_support::waitUntil;

namespace {

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        qputenv("CH_BROADCAST_PROBE_ROOT", root.toUtf8());
        qputenv("CH_PROBE_INTERPRETER", CH_SCRIPTED_HELPER);
        ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/tone.wav")));
        ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/room-tone.wav")));
        frontend_standin::reset();
    }
    void TearDown() override {
        if (loaded) {
            frontend_standin::fire(OBS_FRONTEND_EVENT_EXIT);
            obs_module_unload();
        }
        frontend_standin::reset(); // OBS would destroy the dock with its main window
        EXPECT_TRUE(test_support::removeAllSources());
        qunsetenv("CH_BROADCAST_PROBE_ROOT");
        qunsetenv("CH_PROBE_INTERPRETER");
    }

    // Loads the module and lets OBS "finish loading"; false when this build
    // accepts another OBS.
    bool loadModule() {
        if (std::strcmp(obs_get_version_string(), CH_REQUIRED_OBS_VERSION) != 0)
            return false;
        loaded = obs_module_load();
        frontend_standin::fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        return loaded;
    }
    QDockWidget* dock() const {
        QMainWindow* main = frontend_standin::mainWindow();
        return main ? main->findChild<QDockWidget*>(QStringLiteral("corvidhall-broadcast-probe")) : nullptr;
    }
    QWidget* panel() const { return dock() ? dock()->widget() : nullptr; }
    QStringList labels() const {
        QStringList texts;
        for (const QLabel* label : panel()->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }
    QList<QPushButton*> buttons() const { return panel()->findChildren<QPushButton*>(); }
    QStringList buttonTexts() const {
        QStringList texts;
        for (const QPushButton* button : buttons())
            texts << button->text();
        return texts;
    }
    void click(const QString& text) {
        for (QPushButton* button : buttons())
            if (button->text() == text)
                button->click();
    }
    std::vector<QJsonObject> events(const char* name) const {
        return test_support::eventsNamed(test_support::readRecords(root + QStringLiteral("/native.jsonl")),
                                         QString::fromUtf8(name));
    }

    QTemporaryDir dir;
    QString root;
    bool loaded = false;
};

const QString kHold = QStringLiteral("HOLD · ручное управление");
const QString kAuto = QStringLiteral("AUTO · включить автоматику");
const QString kRestart = QStringLiteral("Перезапустить помощника");
const QString kSetup = QStringLiteral("Настроить сцену и звук");

TEST_F(PanelTest, ProbeModeDockAndItsButtons) {
    if (!loadModule())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    ASSERT_TRUE(dock());
    EXPECT_EQ(dock()->windowTitle(), QStringLiteral("Corvidhall Broadcast"));
    EXPECT_EQ(frontend_standin::dockCount(), 1);
    // Shown and docked on the right, whatever the OBS (OBS 30 adds a dock by
    // id hidden and floating).
    EXPECT_FALSE(dock()->isHidden());
    EXPECT_FALSE(dock()->isFloating());
    EXPECT_EQ(frontend_standin::mainWindow()->dockWidgetArea(dock()), Qt::RightDockWidgetArea);
    EXPECT_EQ(labels(),
              (QStringList{QStringLiteral("Corvidhall Broadcast — пилот"), QStringLiteral("Подключение…")}));
    EXPECT_EQ(buttonTexts(), (QStringList{kHold, kAuto, kRestart}));

    ch::Controller* controller = ch::moduleController();
    ASSERT_TRUE(controller);
    // AUTO before the helper is ready changes nothing.
    click(kAuto);
    EXPECT_TRUE(controller->inHold());
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    ASSERT_TRUE(waitUntil(
        [&] {
            return !controller->ownershipDocument().reason.isEmpty() &&
                   !controller->ownershipDocument().journal.busy();
        },
        3000));
    click(kAuto);
    EXPECT_FALSE(controller->inHold());

    // A pairing code reaches the status line within one refresh.
    controller->message({{"type", "pairing"}, {"session", controller->helperSession()}, {"code", "K7-42"}});
    EXPECT_TRUE(waitUntil([&] { return labels().contains(QStringLiteral("K7-42")); }, 700));

    const int32_t epoch = controller->currentEpoch();
    click(kHold);
    click(kHold);
    EXPECT_EQ(controller->currentEpoch(), epoch + 2);
    const auto holds = events("hold");
    ASSERT_GE(holds.size(), 2u);
    EXPECT_EQ(holds[holds.size() - 1].value("reason").toString(), "operator-HOLD-panel");
    EXPECT_EQ(holds[holds.size() - 2].value("reason").toString(), "operator-HOLD-panel");

    // With the helper running, restart does nothing.
    const size_t launches = events("helper-launch").size();
    click(kRestart);
    EXPECT_EQ(events("helper-launch").size(), launches);
    EXPECT_EQ(controller->launchAttempts(), 1);

    // Hidden inside its dock (another tab shown) is not closed; closing the
    // dock is, once.
    panel()->hide();
    panel()->show();
    EXPECT_EQ(events("panel-closed").size(), 0u);
    QDockWidget* dock = qobject_cast<QDockWidget*>(panel()->parentWidget());
    ASSERT_TRUE(dock);
    EXPECT_TRUE(dock->close());
    EXPECT_EQ(events("panel-closed").size(), 1u);
}

TEST_F(PanelTest, ClubModeOffersTheSetupFirst) {
    QFile config(root + QStringLiteral("/integration-config.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(
        R"({"backendURL":"https://example.invalid","bindings":{},"keychainAccount":"device-x","layout":"player-row-v1"})");
    config.close();
    if (!loadModule())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    ASSERT_TRUE(panel());
    EXPECT_EQ(buttonTexts(), (QStringList{kSetup, kHold, kAuto, kRestart}));
    EXPECT_TRUE(waitUntil(
        [&] { return labels().contains(QStringLiteral("Настройте сцену и звук, затем перезапустите OBS")); },
        3000));
}

} // namespace
