// The operator's dock as the module builds it at the end of OBS's loading, a
// real widget in the stand-in's main window: its texts, its buttons and what
// they do to the controller.
#include "controller/controller.hpp"
#include "build_paths.hpp"
#include "entry/panel.hpp"
#include "frontend_standin.hpp"
#include "obs_sources.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDockWidget>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QJsonArray>
#include <QTemporaryDir>

#include <obs-module.h>
#include <util/text-lookup.h>

#include <cstring>

using test_support::waitUntil;

// The module's texts, as OBS_MODULE_USE_DEFAULT_LOCALE defines them.
extern lookup_t* obs_module_lookup;

namespace {

// OBS loads a module's texts for its language over the English ones from the
// module's data folder; the module linked into this test has none that OBS
// knows of, so the test loads the same files.
void useModuleLocale(const char* locale) {
    obs_module_free_locale();
    obs_module_lookup =
        text_lookup_create((std::string(build_paths::get("CH_LOCALE_DIR")) + "/en-US.ini").c_str());
    ASSERT_TRUE(obs_module_lookup);
    ASSERT_TRUE(text_lookup_add(
        obs_module_lookup, (std::string(build_paths::get("CH_LOCALE_DIR")) + "/" + locale + ".ini").c_str()));
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        qputenv("CH_BROADCAST_PROBE_ROOT", root.toUtf8());
        qputenv("CH_PROBE_INTERPRETER", build_paths::get("CH_SCRIPTED_HELPER"));
        ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/tone.wav")));
        ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/room-tone.wav")));
        frontend_standin::reset();
        useModuleLocale("ru-RU");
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
        obs_module_free_locale();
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
    QLabel* label(const char* name) const { return panel()->findChild<QLabel*>(QString::fromLatin1(name)); }
    QPushButton* button(const QString& text) const {
        for (QPushButton* button : buttons())
            if (button->text() == text)
                return button;
        return nullptr;
    }
    // The dock refreshes twice a second; true once the label reads text.
    ::testing::AssertionResult shows(const char* name, const QString& text) const {
        if (waitUntil([&] { return label(name) && label(name)->text() == text; }, 1500))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << name << " reads \"" << (label(name) ? label(name)->text().toStdString() : "(none)") << '"';
    }
    // Online, recovered and nothing left to write: AUTO can be granted.
    bool readyForAuto(ch::Controller* controller) const {
        return waitUntil(
            [&] {
                return controller->isOnline() && !controller->ownershipDocument().reason.isEmpty() &&
                       !controller->ownershipDocument().journal.busy();
            },
            3000);
    }
    QList<QPushButton*> buttons() const { return panel()->findChildren<QPushButton*>(); }
    QStringList buttonTexts() const {
        QStringList texts;
        for (const QPushButton* button : buttons())
            texts << button->text();
        return texts;
    }
    // The rare actions' menu under the dock's "more" button.
    QMenu* moreMenu() const { return panel()->findChild<QMenu*>(QStringLiteral("moreMenu")); }
    QStringList menuTexts() const {
        QStringList texts;
        for (const QAction* action : moreMenu()->actions())
            texts << action->text();
        return texts;
    }
    // Presses the button with this text, or chooses the menu's action.
    void click(const QString& text) {
        for (QPushButton* button : buttons())
            if (button->text() == text)
                button->click();
        for (QAction* action : moreMenu()->actions())
            if (action->text() == text)
                action->trigger();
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
const QString kPairAgain = QStringLiteral("Новая игра: связать заново");
const QString kStartAfresh = QStringLiteral("Начать заново…");
const QString kCopyOverlay = QStringLiteral("Скопировать адрес оверлея");
const QString kSaveReport = QStringLiteral("Сохранить отчёт");
const QString kMore = QStringLiteral("Ещё…");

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
    EXPECT_EQ(labels().mid(0, 3),
              (QStringList{QStringLiteral("Corvidhall Broadcast — пилот"), QStringLiteral("Подключение…"),
                           QStringLiteral("Сейчас HOLD: решает оператор")}));
    EXPECT_EQ(buttonTexts(), (QStringList{kHold, kAuto, kRestart, kMore}));
    EXPECT_EQ(menuTexts(), (QStringList{kStartAfresh, kCopyOverlay, kSaveReport}));
    EXPECT_EQ(button(kMore)->menu(), moreMenu());
    EXPECT_NE(button(kMore)->focusPolicy() & Qt::TabFocus, 0) << "the menu is reached by keyboard";
    // HOLD at start, shown as the active button and as the band's colour.
    EXPECT_TRUE(button(kHold)->isChecked());
    EXPECT_FALSE(button(kAuto)->isChecked());
    const QImage holdBand = label("mode")->grab().toImage();
    EXPECT_EQ(holdBand.pixelColor(2, 2), QColor(0xff, 0xb3, 0x00)) << "amber";
    EXPECT_GT(label("mode")->sizeHint().height(), 2 * label("status")->sizeHint().height()) << "large type";
    // The dock asks for little height, so that OBS's window (and its
    // preview, which OBS draws every frame) does not grow around it.
    EXPECT_LE(dock()->minimumSizeHint().height(), 360);

    ch::Controller* controller = ch::moduleController();
    ASSERT_TRUE(controller);
    // AUTO before the helper is ready changes nothing.
    click(kAuto);
    EXPECT_TRUE(controller->inHold());
    ASSERT_TRUE(readyForAuto(controller));
    click(kAuto);
    EXPECT_FALSE(controller->inHold());
    EXPECT_TRUE(button(kAuto)->isChecked());
    EXPECT_FALSE(button(kHold)->isChecked());
    EXPECT_EQ(label("mode")->text(), QStringLiteral("Сейчас AUTO: автоматика ведёт трансляцию"));
    EXPECT_EQ(label("mode")->grab().toImage().pixelColor(2, 2), QColor(0x2e, 0x7d, 0x32)) << "green";
    EXPECT_TRUE(label("holdReason")->isHidden()) << "no reason in AUTO";

    // A pairing code reaches the status line within one refresh, with what
    // to do with it; "Подключено" takes the hint away.
    EXPECT_TRUE(label("pairingHint")->isHidden());
    controller->message({{"type", "pairing"}, {"session", controller->helperSession()}, {"code", "K7-42"}});
    EXPECT_TRUE(waitUntil([&] { return labels().contains(QStringLiteral("K7-42")); }, 700));
    EXPECT_TRUE(
        shows("pairingHint", QStringLiteral("Это код связывания: введите его на сайте игры (или передайте "
                                            "ведущему). Торопиться не нужно: док ждёт подтверждения и "
                                            "скажет «Подключено».")));
    EXPECT_TRUE(waitUntil([&] { return !label("pairingHint")->isHidden(); }, 700));
    controller->message(
        {{"type", "pairing"}, {"session", controller->helperSession()}, {"code", "Подключено"}});
    EXPECT_TRUE(waitUntil([&] { return label("pairingHint")->isHidden(); }, 700));

    const int32_t epoch = controller->currentEpoch();
    click(kHold);
    click(kHold);
    EXPECT_EQ(controller->currentEpoch(), epoch + 2);
    EXPECT_EQ(label("mode")->text(), QStringLiteral("Сейчас HOLD: решает оператор"));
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
    EXPECT_EQ(buttonTexts(), (QStringList{kSetup, kHold, kAuto, kRestart, kMore}));
    EXPECT_EQ(menuTexts(), (QStringList{kPairAgain, kStartAfresh, kCopyOverlay, kSaveReport}));
    EXPECT_TRUE(waitUntil(
        [&] { return labels().contains(QStringLiteral("Настройте сцену и звук, затем перезапустите OBS")); },
        3000));
    // The helper is online, but no source is set up to take over.
    click(kAuto);
    EXPECT_TRUE(ch::moduleController()->inHold());
    EXPECT_EQ(label("autoRefused")->text(), QStringLiteral("AUTO не включён: источники сцены не настроены"));
}

// The next game needs a new pairing: the dock asks first, then forgets the
// paired game and restarts the helper, which asks the backend for a new code.
TEST_F(PanelTest, PairingAgainAsksFirstThenForgetsTheGame) {
    const QString path = root + QStringLiteral("/integration-config.json");
    QFile config(path);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"backendURL":"https://example.invalid","keychainAccount":"device-x","gameId":"g-old"})");
    config.close();
    const auto gameId = [&] {
        return QJsonDocument::fromJson(test_support::readFile(path)).object().value("gameId").toString();
    };
    if (!loadModule())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    ch::Controller* controller = ch::moduleController();
    ASSERT_TRUE(controller);
    EXPECT_EQ(buttonTexts(), (QStringList{kHold, kAuto, kRestart, kMore}));
    EXPECT_EQ(menuTexts(), (QStringList{kPairAgain, kStartAfresh, kCopyOverlay, kSaveReport}));
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    controller->message(
        {{"type", "pairing"}, {"session", controller->helperSession()}, {"code", "Подключено"}});

    // Answers the confirmation with `answer`; the question's text, or empty.
    const auto pairAgain = [&](QMessageBox::StandardButton answer) {
        QString question;
        QTimer driver;
        driver.setInterval(20);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                question = box->text();
                box->button(answer)->click();
            }
        });
        driver.start();
        click(kPairAgain);
        return question;
    };
    EXPECT_TRUE(pairAgain(QMessageBox::No).startsWith(QStringLiteral("Забыть текущую игру")));
    EXPECT_EQ(gameId(), QStringLiteral("g-old"));
    EXPECT_TRUE(events("pair-again").empty());
    EXPECT_EQ(events("helper-launch").size(), 1u);

    EXPECT_FALSE(pairAgain(QMessageBox::Yes).isEmpty());
    EXPECT_TRUE(controller->inHold());
    EXPECT_TRUE(
        shows("holdReason", QStringLiteral("Причина: вы начали связывать новую игру: введите новый код "
                                           "на сайте, затем нажмите AUTO")));
    EXPECT_TRUE(shows("status", QStringLiteral("Подключение…")));
    // The old helper ends first, then the file loses the game id (and keeps
    // the rest), then a new helper starts on a fresh budget.
    ASSERT_TRUE(waitUntil([&] { return events("helper-launch").size() == 2u; }, 5000));
    EXPECT_EQ(gameId(), QString());
    EXPECT_EQ(
        QJsonDocument::fromJson(test_support::readFile(path)).object().value("keychainAccount").toString(),
        QStringLiteral("device-x"));
    EXPECT_EQ(events("helper-exit").size(), 1u);
    EXPECT_EQ(events("pair-again-config").at(0).value("result").toString(), QStringLiteral("forgotten"));
    for (const QJsonObject& hold : events("hold"))
        EXPECT_NE(hold.value("reason").toString(), QStringLiteral("helper-exit"));
    EXPECT_EQ(controller->launchAttempts(), 1);
    EXPECT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
}

// "Start afresh" asks first; No changes nothing, Yes keeps the document
// under another name and starts a new binding in HOLD with its own words.
TEST_F(PanelTest, StartingAfreshAsksFirstThenSetsTheDocumentAside) {
    if (!loadModule())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    ch::Controller* controller = ch::moduleController();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(readyForAuto(controller));
    // The document set aside (its copy in the scene goes beside it).
    const auto keptFiles = [&] {
        return QDir(root)
            .entryList({QStringLiteral("native-ownership.json.set-aside-*")}, QDir::Files)
            .filter(QRegularExpression(QStringLiteral("-\\d{3}$")));
    };
    const auto startAfresh = [&](QMessageBox::StandardButton answer) {
        QStringList shown;
        QTimer driver;
        driver.setInterval(20);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown << box->text();
                (box->button(answer) ? box->button(answer) : box->button(QMessageBox::Ok))->click();
            }
        });
        driver.start();
        click(kStartAfresh);
        return shown;
    };
    QStringList shown = startAfresh(QMessageBox::No);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown.at(0).startsWith(QStringLiteral("Отложить журнал владения и начать заново?")));
    EXPECT_TRUE(keptFiles().isEmpty());
    EXPECT_TRUE(events("ownership-set-aside").empty());

    shown = startAfresh(QMessageBox::Yes);
    EXPECT_EQ(shown.size(), 1) << "no refusal: " << shown.join('|').toStdString();
    EXPECT_EQ(keptFiles().size(), 1);
    EXPECT_EQ(events("ownership-set-aside").size(), 1u);
    EXPECT_TRUE(controller->inHold());
    EXPECT_TRUE(shows("holdReason", QStringLiteral("Причина: вы начали заново: журнал владения отложен, "
                                                   "текущие значения OBS считаются вашими; проверьте звук и "
                                                   "камеры и нажмите AUTO")));
    EXPECT_TRUE(readyForAuto(controller)) << "a new binding, ready for AUTO";
}

TEST_F(PanelTest, InHoldTheDockSaysWhyInTheOperatorsWords) {
    if (!loadModule())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    ch::Controller* controller = ch::moduleController();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(readyForAuto(controller));
    // A fresh root: these sources were never under the automation.
    EXPECT_TRUE(shows("holdReason", QStringLiteral("Причина: эти источники ещё не были под автоматикой")));

    // The operator's own hand on the music fader, as OBS reports it.
    click(kAuto);
    ASSERT_FALSE(controller->inHold());
    controller->request({{"op", "manual"}, {"volume", 0.42}});
    ASSERT_TRUE(waitUntil([&] { return controller->inHold(); }, 2000));
    EXPECT_TRUE(shows("holdReason", QStringLiteral("Причина: вы изменили громкость музыки")));
    EXPECT_TRUE(button(kHold)->isChecked());
    EXPECT_FALSE(button(kAuto)->isChecked());
    QJsonObject status = controller->status();
    EXPECT_EQ(status.value("mode").toString(), "HOLD");
    EXPECT_EQ(status.value("holdReason").toString(), "operator-volume");
    EXPECT_EQ(status.value("holdReasonText").toString(), QStringLiteral("вы изменили громкость музыки"));

    // Every other reason the controller latches with, one after another.
    const std::pair<const char*, const char*> reasons[] = {
        {"operator-HOLD", "вы нажали HOLD"},
        {"operator-mute", "вы выключили или включили микрофон"},
        {"operator-filter", "вы изменили серый фильтр ночи"},
        {"operator-cover", "вы изменили ночной занавес"},
        {"operator-bindings-prepared", "вы выбрали другие источники сцены и звука"},
        {"operator-retry", "помощник перезапущен"},
        {"operator-pair-again",
         "вы начали связывать новую игру: введите новый код на сайте, затем нажмите AUTO"},
        {"helper-exit", "помощник остановился"},
        {"heartbeat-timeout", "помощник перестал отвечать"},
        {"spawn-failed", "помощник не запустился"},
        {"oversize-ipc", "помощник прислал слишком длинное сообщение"},
        {"backend-authorization-unavailable", "сервер игры отказал устройству"},
        {"source-prepare-failed", "источники сцены не готовы"},
        {"ownership-journal-failed",
         "не удалось записать журнал владения на диск: освободите место и перезапустите OBS"},
        {"music-baseline-invalid", "неизвестна ваша громкость музыки"},
        {"effect-readback-failed", "OBS не принял изменение автоматики"},
    };
    for (const auto& [reason, text] : reasons) {
        controller->latch(QString::fromLatin1(reason));
        EXPECT_TRUE(shows("holdReason", QStringLiteral("Причина: ") + QString::fromUtf8(text))) << reason;
        EXPECT_EQ(controller->status().value("holdReasonText").toString(), QString::fromUtf8(text)) << reason;
    }
    // The helper's own word that the backend refused the device.
    controller->message({{"type", "backend-hold"}, {"session", controller->helperSession()}});
    EXPECT_TRUE(shows("holdReason", QStringLiteral("Причина: сервер игры отказал устройству")));

    // The last actions fold out on request; the newest comes first.
    auto* toggle = panel()->findChild<QToolButton*>(QStringLiteral("activityToggle"));
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(label("activity")->isHidden()) << "folded away by default";
    toggle->click();
    EXPECT_FALSE(label("activity")->isHidden());
    const QStringList lines = label("activity")->text().split('\n');
    ASSERT_EQ(lines.size(), static_cast<int>(ch::OperatorView::kKeptActivities));
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral(" HOLD: сервер игры отказал устройству")))
        << lines.front().toStdString();
    EXPECT_TRUE(lines.front().contains(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "))));
    const QJsonArray activity = controller->status().value("activity").toArray();
    ASSERT_EQ(activity.size(), lines.size());
    EXPECT_EQ(activity.first().toObject().value("text").toString(), lines.front());
}

TEST_F(PanelTest, RefusedAutoSaysWhatIsMissingUntilThatChanges) {
    if (!loadModule())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    ch::Controller* controller = ch::moduleController();
    ASSERT_TRUE(controller);
    EXPECT_TRUE(label("autoRefused")->isHidden());

    // Before the helper is online.
    click(kAuto);
    EXPECT_TRUE(controller->inHold());
    EXPECT_FALSE(label("autoRefused")->isHidden());
    EXPECT_EQ(label("autoRefused")->text(), QStringLiteral("AUTO не включён: помощник не в сети"));
    EXPECT_FALSE(button(kAuto)->isChecked()) << "the click does not check a refused AUTO";
    EXPECT_TRUE(button(kHold)->isChecked());
    EXPECT_EQ(controller->status().value("autoRefused").toString(),
              QStringLiteral("AUTO не включён: помощник не в сети"));
    // Once the helper is online the line goes: it no longer says what is missing.
    ASSERT_TRUE(readyForAuto(controller));
    EXPECT_TRUE(waitUntil([&] { return label("autoRefused")->isHidden(); }, 1500));
    EXPECT_EQ(controller->status().value("autoRefused").toString(), QString());

    // The journal still writing a change.
    controller->request({{"op", "journal-delay"}, {"milliseconds", 1500}});
    controller->latch(QStringLiteral("operator-HOLD"));
    click(kAuto);
    EXPECT_TRUE(controller->inHold());
    EXPECT_EQ(label("autoRefused")->text(),
              QStringLiteral("AUTO не включён: журнал владения ещё записывается"));
    ASSERT_TRUE(readyForAuto(controller));
    click(kAuto);
    EXPECT_FALSE(controller->inHold());
    EXPECT_TRUE(label("autoRefused")->isHidden());

    // A journal that failed to write.
    controller->request({{"op", "journal-delay"}, {"milliseconds", 0}});
    controller->request({{"op", "journal-fail"}});
    controller->latch(QStringLiteral("operator-HOLD"));
    ASSERT_TRUE(waitUntil([&] { return controller->ownershipDocument().broken(); }, 5000));
    ASSERT_TRUE(shows("holdReason", QStringLiteral("Причина: не удалось записать журнал владения на диск: "
                                                   "освободите место и перезапустите OBS")));
    click(kAuto);
    EXPECT_TRUE(controller->inHold());
    EXPECT_EQ(label("autoRefused")->text(),
              QStringLiteral("AUTO не включён: журнал владения не записывается — освободите место на диске и "
                             "перезапустите OBS"));
    EXPECT_EQ(events("operator-resume-refused").back().value("missing").toString(),
              "AutoRefused.JournalFailed");
}

} // namespace
