#include "scene_fixture.hpp"

#include "frontend_standin.hpp"
#include "obs_environment.hpp"
#include "sources/source_bindings.hpp"

#include <QDataStream>
#include <QFile>
#include <QImage>
#include <QStringList>

void SceneTest::SetUp() {
    root = dir.path();
    frontend_standin::reset();
    loadBindings(nullptr);
}

void SceneTest::TearDown() {
    frontend_standin::reset();
    obs_enum_all_sources(
        [](void*, obs_source_t* s) {
            // Removal asks holders to let go and does not destroy the source itself, which is why
            // the wait below follows.
            obs_source_remove(s);
            return true;
        },
        nullptr);
    EXPECT_TRUE(test_support::waitForNoSources(5000)) << "a source reference was kept";
}

void SceneTest::loadBindings(const char* config) {
    // Done for a null config too, so that reloading then finds no file from an earlier call.
    QFile::remove(root + QStringLiteral("/integration-config.json"));
    if (config) {
        QFile file(root + QStringLiteral("/integration-config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    ch::loadSourceBindings(root);
}

void SceneTest::writeWav(const char* name) {
    QFile file(root + QLatin1Char('/') + QString::fromUtf8(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QDataStream out(&file);
    // WAV numbers are little-endian, while QDataStream writes big-endian by default.
    out.setByteOrder(QDataStream::LittleEndian);
    // 4800 samples at 48000 per second make 100 ms of sound.
    const quint32 samples = 4800, rate = 48000;
    out.writeRawData("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes: 36 of header plus 4800 * 2 of data, 9636.
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (quint32 i = 0; i < samples; ++i)
        out << qint16(0);
}

void SceneTest::writePng(const char* name) {
    QImage image(1280, 720, QImage::Format_RGB32);
    image.fill(QColor(40, 160, 90));
    ASSERT_TRUE(image.save(root + QLatin1Char('/') + QString::fromUtf8(name)));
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
    // Null for a missing scene and for a source that is no scene. The item returned is borrowed
    // from the scene, so callers must not release it.
    obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
    return asScene ? obs_scene_find_source(asScene, name) : nullptr;
}
