#include "scene_fixture.hpp"

#include "frontend_standin.hpp"
#include "obs_environment.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"
#include "test_support.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

void SceneTest::SetUp() {
    root = dir.path();
    frontend_standin::reset();
    loadBindings(nullptr);
}

void SceneTest::TearDown() {
    EXPECT_TRUE(test_support::removeAllSources()) << "a source reference was kept";
}

void SceneTest::loadBindings(const char* config) {
    QFile::remove(root + QStringLiteral("/integration-config.json"));
    if (config) {
        QFile file(root + QStringLiteral("/integration-config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    // Loaded after the block, because closing the file there flushes its buffered text to disk.
    ch::loadSourceBindings(root);
}

void SceneTest::bindClub(Club& club) {
    club.cameras = obs_scene_create("Cameras");
    OBSDataAutoRelease empty = obs_data_create();
    club.music = obs_source_create("ffmpeg_source", "Music", empty, nullptr);
    club.mic = obs_source_create("ffmpeg_source", "Mic", empty, nullptr);
    const QByteArray config =
        QJsonDocument(
            QJsonObject{{QStringLiteral("bindings"),
                         QJsonObject{{QStringLiteral("sceneUUID"),
                                      ch::sourceUuid(obs_scene_get_source(club.cameras))},
                                     {QStringLiteral("musicUUID"), ch::sourceUuid(club.music)},
                                     {QStringLiteral("audioUUIDs"), QJsonArray{ch::sourceUuid(club.mic)}}}}})
            .toJson();
    loadBindings(config.constData());
    ASSERT_TRUE(ch::prepareSources(root, 4100, QStringLiteral("cap")));
}

void SceneTest::writeWav(const char* name) {
    ASSERT_TRUE(test_support::writeSilentWav(root + QLatin1Char('/') + QString::fromUtf8(name)));
}

void SceneTest::writePng(const char* name) {
    ASSERT_TRUE(test_support::writeColorPng(root + QLatin1Char('/') + QString::fromUtf8(name)));
}

QStringList SceneTest::itemNames(obs_scene_t* scene) {
    QStringList names;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
            *static_cast<QStringList*>(param)
                << QString::fromUtf8(obs_source_get_name(obs_sceneitem_get_source(item)));
            return true;
        },
        &names);
    return names;
}

obs_sceneitem_t* SceneTest::item(obs_source_t* scene, const char* name) {
    // Null when the source is missing or is not a scene. The returned item is borrowed, so callers
    // must not release it.
    obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
    return asScene ? obs_scene_find_source(asScene, name) : nullptr;
}
