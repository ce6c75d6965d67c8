// Probe-mode preparation in the real OBS app, with the real helper: the scene
// the operator would see, and the night curtain on program.
#include "obs_app.hpp"
#include "build_paths.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

// A scene is saved as a source whose items stand in its settings. The names keep the order of the
// file, and the test compares that order too.
QStringList itemNames(const QJsonObject& scene) {
    QStringList names;
    for (const QJsonValue& item :
         scene.value(QStringLiteral("settings")).toObject().value(QStringLiteral("items")).toArray())
        names << item.toObject().value(QStringLiteral("name")).toString();
    return names;
}

// False means hidden but also not in the scene at all, so it proves something only next to
// itemNames(), which shows that the item is there.
bool itemVisible(const QJsonObject& scene, const QString& name) {
    for (const QJsonValue& item :
         scene.value(QStringLiteral("settings")).toObject().value(QStringLiteral("items")).toArray())
        if (item.toObject().value(QStringLiteral("name")).toString() == name)
            return item.toObject().value(QStringLiteral("visible")).toBool();
    return false;
}

} // namespace

TEST(ProbeSources, PreparedOnReadyAndTheCurtainCoversTheProgram) {
    QTemporaryDir root;
    ASSERT_TRUE(test_support::writeSilentWav(root.filePath(QStringLiteral("tone.wav"))));
    ASSERT_TRUE(test_support::writeSilentWav(root.filePath(QStringLiteral("room-tone.wav"))));
    ASSERT_TRUE(test_support::writeColorPng(root.filePath(QStringLiteral("color-fixture.png"))));
    ObsApp obs(root.path());
    // Judged on screenshots of OBS's window: its preview of the club's canvas.
    obs.setCanvas(1280, 720, 30);
    obs.setPreview(true);
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 1, 5000));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return !savedSource(obs, QStringLiteral("CH Probe")).isEmpty(); }, 5000))
        << "the scene collection was saved with the probe scene";
    EXPECT_EQ(obs.count("hold"), 0) << "preparation succeeded";

    const QJsonObject scene = savedSource(obs, QStringLiteral("CH Probe"));
    EXPECT_EQ(itemNames(scene),
              (QStringList{QStringLiteral("CH Probe Color Video"), QStringLiteral("CH Probe Music"),
                           QStringLiteral("CH Probe Room Audio"), QStringLiteral("CH Probe Graphic"),
                           QStringLiteral("CH Broadcast Night Cover")}));
    EXPECT_FALSE(itemVisible(scene, QStringLiteral("CH Broadcast Night Cover")));
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("night-curtain.png"))));
    const QJsonObject status = obs.request({{QStringLiteral("op"), QStringLiteral("status")}});
    const QString url = savedSource(obs, QStringLiteral("CH Probe Graphic"))
                            .value(QStringLiteral("settings"))
                            .toObject()
                            .value(QStringLiteral("url"))
                            .toString();
    EXPECT_EQ(url, QStringLiteral("http://127.0.0.1:%1/%2/index.html")
                       .arg(status.value(QStringLiteral("port")).toInt())
                       .arg(status.value(QStringLiteral("capability")).toString()));
    EXPECT_TRUE(
        savedSource(obs, QStringLiteral("CH Probe Room Audio")).value(QStringLiteral("muted")).toBool());

    // The curtain on program, as the operator would see it.
    obs.request({{QStringLiteral("op"), QStringLiteral("manual-effect")},
                 {QStringLiteral("target"), QStringLiteral("cover")},
                 {QStringLiteral("visible"), true}});
    QThread::msleep(1500);
    QDir().mkpath(QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")));
    const QString shot = QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")) +
                         QStringLiteral("/night-curtain-on-program.png");
    ASSERT_EQ(QProcess::execute(QStringLiteral("import"),
                                {QStringLiteral("-window"), QStringLiteral("root"), shot}),
              0);
    const QImage screen(shot);
    ASSERT_FALSE(screen.isNull());
    // The curtain's moon colour shows up in the preview.
    int moon = 0;
    for (int y = 0; y < screen.height(); y += 2)
        for (int x = 0; x < screen.width(); x += 2)
            moon += QColor(screen.pixel(x, y)) == QColor(0xd8, 0xe2, 0xeb);
    EXPECT_GT(moon, 20) << "no crescent in " << shot.toStdString();

    // Showing the curtain by hand is an operator's change, and HOLD. (The OBS
    // app itself may add a transform signal of the item it just showed;
    // every one of them is the operator's curtain.)
    ASSERT_TRUE(obs.waitForEvent("manual-effect", 1, 3000));
    EXPECT_TRUE(obs.request({{QStringLiteral("op"), QStringLiteral("status")}})
                    .value(QStringLiteral("effects"))
                    .toObject()
                    .value(QStringLiteral("cover"))
                    .toBool());
    for (const QJsonObject& r : test_support::eventsNamed(obs.records(), QStringLiteral("manual-effect"))) {
        EXPECT_EQ(r.value(QStringLiteral("uuid")).toString(), QStringLiteral("night-curtain"));
        EXPECT_EQ(r.value(QStringLiteral("field")).toString(), QStringLiteral("cover"));
    }
    const auto holds = test_support::eventsNamed(obs.records(), QStringLiteral("hold"));
    ASSERT_FALSE(holds.empty());
    EXPECT_EQ(holds.front().value(QStringLiteral("reason")).toString(), QStringLiteral("operator-cover"));

    ASSERT_TRUE(obs.stop());
}
