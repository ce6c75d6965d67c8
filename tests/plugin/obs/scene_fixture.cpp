/*
 * Implements the fixture shared by the source tests. SetUp resets the frontend and loads probe
 * mode, tests then write media or bindings under the temporary root, and TearDown removes all
 * sources and fails if that does not succeed.
 */
#include "scene_fixture.hpp"

#include "frontend_standin.hpp"
#include "obs_environment.hpp"
#include "sources/source_bindings.hpp"
#include "test_support.hpp"

#include <QFile>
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
