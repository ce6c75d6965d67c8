// Fixtures through the driver socket drive the real OBS end to end: the real
// helper proposes, the plug-in executes, the acknowledgement goes back.
#include "obs_app.hpp"
#include "build_paths.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

namespace {

QJsonObject effects(const ObsApp& obs) {
    return obs.request(op("status")).value("effects").toObject();
}

bool allMuted(const ObsApp& obs, bool muted) {
    const QJsonArray audio = effects(obs).value("audio").toArray();
    if (audio.size() != 2)
        return false;
    for (const QJsonValue& input : audio)
        if (input.toObject().value("muted").toBool() != muted)
            return false;
    return true;
}

bool mutedByName(const ObsApp& obs, const char* name) {
    for (const QJsonValue& input : effects(obs).value("audio").toArray())
        if (input.toObject().value("name").toString() == QString::fromUtf8(name))
            return input.toObject().value("muted").toBool();
    ADD_FAILURE() << "no input " << name;
    return false;
}

QString screenshot(const char* name) {
    QDir().mkpath(QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")));
    const QString shot =
        QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")) + QLatin1Char('/') + QString::fromUtf8(name);
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    return shot;
}

// Pixels of the screen in the colour fixture's green (40, 160, 90), give or
// take what the scaled preview and the colour conversions make of it.
int fixtureGreenPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - 40) < 30 && std::abs(c.green() - 160) < 30 && std::abs(c.blue() - 90) < 30)
                ++count;
        }
    return count;
}

} // namespace

TEST(Execution, FixturesDriveMusicNightAndCoverInTheRealObs) {
    QTemporaryDir root;
    ASSERT_TRUE(test_support::writeColorPng(root.filePath(QStringLiteral("color-fixture.png"))));
    ObsApp obs(root.path());
    // Judged on screenshots of OBS's window: its preview of the club's canvas.
    obs.setCanvas(1280, 720, 30);
    obs.setPreview(true);
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 1, 10000));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            const QJsonObject ownership = obs.request(op("status")).value("ownership").toObject();
            return ownership.value("reason") == QStringLiteral("new-binding-HOLD") &&
                   !ownership.value("busy").toBool();
        },
        10000));
    const bool roomMuted = mutedByName(obs, "CH Probe Room Audio");

    // Under HOLD only the privacy cover runs.
    obs.request(fixture({{"volume", 0.3}}));
    ASSERT_TRUE(obs.waitForEvent("proposal-rejected", 1, 6000));
    obs.request(fixture({{"privacyOnly", true}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 1, 10000));
    EXPECT_TRUE(effects(obs).value("cover").toBool());

    // AUTO (over the privacy cover it stands on the cover's picture on air,
    // read a few times a second), then the music: a volume, then a gain of
    // the operator's level.
    QJsonObject resumed;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            resumed = obs.request(op("resume"));
            return !resumed.value("hold").toBool(true);
        },
        3000))
        << resumed.value("autoRefused").toString().toStdString();
    obs.request(fixture({{"volume", 0.3}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 2, 10000));
    EXPECT_NEAR(obs.request(op("status")).value("volume").toDouble(), 0.3, 1e-6);
    obs.request(fixture({{"gain", 0.5}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 3, 10000));
    EXPECT_NEAR(obs.request(op("status")).value("volume").toDouble(), 0.5, 1e-6) << "0.5 x the baseline 1.0";

    // A closed night mutes both inputs and covers the cameras.
    obs.request(fixture({{"night", true}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 4, 10000));
    EXPECT_TRUE(allMuted(obs, true));
    EXPECT_TRUE(effects(obs).value("cover").toBool());
    QThread::msleep(1000);
    const QImage night(screenshot("closed-night-on-program.png"));
    EXPECT_FALSE(night.isNull());

    // Daybreak puts the operator's own state back: the mutes, and the curtain
    // as it was before the plug-in first raised it (hidden).
    obs.request(fixture({{"night", false}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 5, 10000));
    EXPECT_EQ(mutedByName(obs, "CH Probe Room Audio"), roomMuted);
    EXPECT_FALSE(mutedByName(obs, "CH Probe Music"));
    EXPECT_FALSE(effects(obs).value("cover").toBool());

    // By day the colour fixture fills the program (and the preview with it).
    int dayGreen = 0;
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return (dayGreen = fixtureGreenPixels(QImage(screenshot("day-on-program.png")))) > 20000; },
        10000))
        << dayGreen << " pixels of the fixture's green by day";

    // An open night turns the scene gray: the green leaves the screen.
    obs.request(fixture({{"night", true}, {"mode", "open"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 6, 10000));
    EXPECT_TRUE(effects(obs).value("grayscale").toBool());
    int nightGreen = 0;
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            nightGreen = fixtureGreenPixels(QImage(screenshot("open-night-on-program.png")));
            return nightGreen < dayGreen / 20;
        },
        10000))
        << nightGreen << " pixels of the fixture's green at an open night, " << dayGreen << " by day";
    obs.request(fixture({{"night", false}, {"mode", "open"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 7, 10000));
    EXPECT_FALSE(effects(obs).value("grayscale").toBool());
    EXPECT_EQ(holdReasons(obs), QStringList())
        << "every effect read back and nothing was taken for the operator's";

    // The operator moves the fader: HOLD, and the new level is the baseline.
    obs.request(op("manual", {{"volume", 0.8}}));
    ASSERT_TRUE(test_support::waitUntil([&] { return holdReasons(obs).contains("operator-volume"); }, 3000));
    EXPECT_NEAR(obs.request(op("status")).value("musicBaseline").toDouble(), 0.8, 1e-6);

    // The dock says so in the operator's words.
    QJsonObject status = obs.request(op("status"));
    EXPECT_EQ(status.value("mode").toString(), "HOLD");
    EXPECT_EQ(status.value("holdReasonText").toString(), QStringLiteral("вы изменили громкость музыки"));
    QThread::msleep(700); // the dock's next refresh
    EXPECT_FALSE(QImage(screenshot("dock-hold-after-operator-change.png")).isNull());

    // A journal that cannot be written: AUTO is refused, and the dock says
    // what is missing.
    obs.request(op("journal-fail"));
    obs.request(op("hold"));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return holdReasons(obs).contains("ownership-journal-failed"); }, 5000));
    status = obs.request(op("resume"));
    EXPECT_TRUE(status.value("hold").toBool());
    EXPECT_EQ(status.value("autoRefused").toString(),
              QStringLiteral("AUTO не включён: журнал владения не записывается — освободите место на диске и "
                             "перезапустите OBS"));
    EXPECT_EQ(
        status.value("holdReasonText").toString(),
        QStringLiteral("не удалось записать журнал владения на диск: освободите место и перезапустите OBS"));
    QThread::msleep(700);
    EXPECT_FALSE(QImage(screenshot("dock-auto-refused.png")).isNull());

    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(obs.count("controller-shutdown"), 1) << "quit ran OBS's exit event";
    // The main window saved its layout with the dock in it.
    const QSettings global(obs.userSettingsFile(), QSettings::IniFormat);
    const QByteArray dockState = QByteArray::fromBase64(global.value("BasicWindow/DockState").toByteArray());
    // Qt streams the dock's object name as UTF-16, big-endian.
    QByteArray name;
    for (const char c : QByteArray("corvidhall-broadcast-probe"))
        name.append('\0').append(c);
    const int at = dockState.indexOf(name);
    EXPECT_GE(at, 0) << "the dock is part of OBS's main window:\n"
                     << test_support::readFile(obs.userSettingsFile()).left(3000).constData();
    // After the name, Qt's state flags of the dock: 1 shown, 2 floating. The
    // operator saw it shown and docked in the main window.
    ASSERT_GT(dockState.size(), at + name.size());
    const auto flags = static_cast<unsigned char>(dockState.at(at + name.size()));
    EXPECT_EQ(flags & 3u, 1u) << "dock state flags " << int(flags);
}

// A music change in the real OBS fades; the operator's fader in the middle of
// a fade wins at once and keeps its value, and OBS killed in the middle of a
// fade comes back in HOLD with the operator's level as it was, nothing taken
// for the operator's hand.
TEST(Execution, AFadeGivesWayToTheOperatorsFaderAndSurvivesOBSKilledInItsMiddle) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_TRUE(obs.start());
    ASSERT_FALSE(obs.statusOnceOwned().isEmpty());
    ASSERT_FALSE(askForAuto(obs).value("hold").toBool());
    const auto volume = [&] { return obs.request(op("status")).value("volume").toDouble(-1); };
    const auto lastExecuted = [&] {
        return test_support::eventsNamed(obs.records(), QStringLiteral("executed")).back();
    };

    // Down to 0.2, in steps.
    obs.request(fixture({{"volume", 0.2}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 1, 10000));
    EXPECT_NEAR(volume(), 0.2, 1e-6);
    EXPECT_GE(lastExecuted().value("fade").toObject().value("steps").toInt(), 10);

    // Up again; the operator takes the fader in the middle of the rise.
    obs.request(fixture({{"volume", 1.0}}));
    ASSERT_TRUE(obs.waitForEvent("fade-started", 2, 10000));
    obs.request(op("manual", {{"volume", 0.6}}));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return obs.request(op("status")).value("holdReason").toString() == "operator-volume"; }, 5000));
    QThread::msleep(1000); // longer than the rise would have taken
    QJsonObject status = obs.request(op("status"));
    EXPECT_NEAR(status.value("volume").toDouble(), 0.6, 1e-6) << "no step after the operator's hand";
    EXPECT_NEAR(status.value("musicBaseline").toDouble(), 0.6, 1e-6);
    EXPECT_EQ(lastExecuted().value("fade").toObject().value("stoppedBy").toString(), "hold");

    // AUTO again: a duck from the operator's 0.6, and OBS killed in its middle.
    ASSERT_FALSE(askForAuto(obs).value("hold").toBool());
    obs.request(fixture({{"gain", 0.25}}));
    ASSERT_TRUE(obs.waitForEvent("fade-started", 3, 10000));
    obs.kill();
    const QJsonObject staged =
        QJsonDocument::fromJson(
            test_support::readFile(root.filePath(QStringLiteral("native-ownership.json"))))
            .object();
    ASSERT_TRUE(staged.contains(QStringLiteral("prepared"))) << "killed after the fade's end";
    EXPECT_DOUBLE_EQ(staged.value("prepared").toObject().value("gain").toDouble(), 0.25)
        << "the fade's target is on the disk before its first step";

    ASSERT_TRUE(obs.start());
    status = obs.statusOnceOwned();
    ASSERT_FALSE(status.isEmpty());
    const QJsonObject ownership = status.value("ownership").toObject();
    EXPECT_EQ(ownership.value("reason").toString(), "prepared-unknown-HOLD");
    EXPECT_EQ(ownership.value("recovered").toObject().value("changed").toArray(), QJsonArray())
        << "the fade cut short is not the operator's hand";
    EXPECT_NEAR(status.value("musicBaseline").toDouble(), 0.6, 1e-6) << "the operator's level is kept";
    EXPECT_TRUE(status.value("hold").toBool());
}

namespace {

// Pixels of the screen within a few steps of this colour.
int pixelsNear(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 12 && std::abs(c.green() - colour.green()) < 12 &&
                std::abs(c.blue() - colour.blue()) < 12)
                ++count;
        }
    return count;
}

// The mean brightness of the screen (0–255).
double brightness(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            sum += qGray(image.pixel(x, y));
    return sum / ((image.height() / 4 + 1) * (image.width() / 4 + 1));
}

} // namespace

// The dock's mode reads from across the room in OBS's dark and its light
// theme: a band of its own colour, amber in HOLD and green in AUTO, each
// large on the screenshot of OBS's window whatever the theme around it.
TEST(Dock, TheModeIsABandOfItsOwnColourInTheDarkAndTheLightTheme) {
    const QColor amber(0xff, 0xb3, 0x00);
    const QColor green(0x2e, 0x7d, 0x32);
    double screens[2] = {0, 0};
    for (const bool light : {false, true}) {
        SCOPED_TRACE(light ? "light theme" : "dark theme");
        QTemporaryDir root;
        ObsApp obs(root.path());
        obs.setLightTheme(light);
        ASSERT_NO_FATAL_FAILURE(startOwned(obs));
        QThread::msleep(700); // the dock's next refresh
        const QImage hold(screenshot(light ? "dock-hold-light.png" : "dock-hold-dark.png"));
        ASSERT_FALSE(hold.isNull());
        screens[light] = brightness(hold);
        EXPECT_GT(pixelsNear(hold, amber), 3000) << "the HOLD band";
        EXPECT_LT(pixelsNear(hold, green), 300);

        ASSERT_FALSE(askForAuto(obs).value("hold").toBool());
        QThread::msleep(700);
        const QImage autoShot(screenshot(light ? "dock-auto-light.png" : "dock-auto-dark.png"));
        EXPECT_GT(pixelsNear(autoShot, green), 3000) << "the AUTO band";
        EXPECT_LT(pixelsNear(autoShot, amber), 300);
        ASSERT_TRUE(obs.stop());
    }
    EXPECT_GT(screens[1], screens[0] + 30) << "the light theme is in use";
}
