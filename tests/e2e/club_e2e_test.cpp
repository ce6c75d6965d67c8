// Club mode in the real OBS: the operator's own scene and audio, bound by
// UUID in integration-config.json, are prepared and taken under ownership.
#include "obs_app.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#ifndef CH_E2E_ARTIFACTS
#error "CH_E2E_ARTIFACTS must name the folder for screenshots"
#endif

namespace {

const QString kScene = QStringLiteral("6d0c2f52-0d7a-4c55-9a3e-000000000001");
const QString kMusic = QStringLiteral("6d0c2f52-0d7a-4c55-9a3e-000000000002");
const QString kMic = QStringLiteral("6d0c2f52-0d7a-4c55-9a3e-000000000003");

QJsonObject mediaSource(const QString& name, const QString& uuid, const QString& file) {
    return {{"id", "ffmpeg_source"},
            {"versioned_id", "ffmpeg_source"},
            {"name", name},
            {"settings", QJsonObject{{"local_file", file}, {"is_local_file", true}, {"looping", true}}},
            {"private_settings", QJsonObject{{"ch-uuid", uuid}}}};
}

// A scene collection as the club's operator left it: the camera scene with
// its music and microphone.
void writeClubCollection(const QString& home, const QString& tone) {
    QJsonArray items;
    int id = 1;
    for (const char* name : {"Music", "Mic"})
        items.append(QJsonObject{{"name", name}, {"id", id++}, {"visible", true}});
    const QJsonObject scene{{"id", "scene"},
                            {"versioned_id", "scene"},
                            {"name", "Cameras"},
                            {"settings", QJsonObject{{"items", items}, {"id_counter", id}}},
                            {"private_settings", QJsonObject{{"ch-uuid", kScene}}}};
    const QJsonObject collection{
        {"name", "Untitled"},
        {"current_scene", "Cameras"},
        {"current_program_scene", "Cameras"},
        {"scene_order", QJsonArray{QJsonObject{{"name", "Cameras"}}}},
        {"sources", QJsonArray{scene, mediaSource("Music", kMusic, tone), mediaSource("Mic", kMic, tone)}}};
    const QString dir = home + QStringLiteral("/.config/obs-studio/basic/scenes");
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/Untitled.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(collection).toJson());
}

} // namespace

TEST(ClubMode, BoundSourcesArePreparedAndOwned) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    writeClubCollection(obs.home(), root.filePath(QStringLiteral("tone.wav")));
    QFile config(root.filePath(QStringLiteral("integration-config.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QJsonDocument(QJsonObject{{"backendURL", "http://127.0.0.1:9"},
                                           {"keychainAccount", "device-e2e"},
                                           {"layout", "player-row-v1"},
                                           {"bindings", QJsonObject{{"sceneUUID", kScene},
                                                                    {"musicUUID", kMusic},
                                                                    {"audioUUIDs", QJsonArray{kMic}}}}})
                     .toJson());
    config.close();

    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 1, 10000));
    QJsonObject status;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            status = obs.request({{"op", "status"}});
            return !status.value("ownership").toObject().value("reason").toString().isEmpty();
        },
        10000));
    EXPECT_EQ(status.value("ownership").toObject().value("reason").toString(),
              QStringLiteral("new-binding-HOLD"));
    EXPECT_EQ(status.value("musicUUID").toString(), kMusic);
    QStringList names;
    for (const QJsonValue& input : status.value("effects").toObject().value("audio").toArray())
        names << input.toObject().value("name").toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Mic", "Music"}));
    EXPECT_TRUE(status.value("effects").toObject().value("filterPresent").toBool());
    for (const QJsonObject& hold : test_support::eventsNamed(obs.records(), QStringLiteral("hold")))
        EXPECT_NE(hold.value("reason").toString(), QStringLiteral("source-prepare-failed"));

    // The panel in club mode, with the setup button first.
    QThread::msleep(800);
    QDir().mkpath(QStringLiteral(CH_E2E_ARTIFACTS));
    const QString shot = QStringLiteral(CH_E2E_ARTIFACTS "/club-mode-dock.png");
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    EXPECT_FALSE(QImage(shot).isNull());
    ASSERT_TRUE(obs.stop());

    // The graphic and the curtain now live in the operator's scene.
    const QJsonObject saved =
        QJsonDocument::fromJson(
            test_support::readFile(obs.home() +
                                   QStringLiteral("/.config/obs-studio/basic/scenes/Untitled.json")))
            .object();
    QStringList items;
    for (const QJsonValue& source : saved.value("sources").toArray())
        if (source.toObject().value("name") == QStringLiteral("Cameras"))
            for (const QJsonValue& item :
                 source.toObject().value("settings").toObject().value("items").toArray())
                items << item.toObject().value("name").toString();
    EXPECT_TRUE(items.contains("CH Probe Graphic")) << items.join(',').toStdString();
    EXPECT_TRUE(items.contains("CH Broadcast Night Cover")) << items.join(',').toStdString();
}
