// A fresh root directory and a clean libobs for tests of the plug-in's
// sources: every source is removed and the frontend stand-in reset at the end.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include <obs.hpp>

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // integration-config.json with this text (probe mode when null), loaded.
    void loadBindings(const char* config);
    // Probe media made by the test: a short silent WAV, a 1280x720 PNG.
    void writeWav(const char* name);
    void writePng(const char* name);

    // Club mode as a club sets it up: a cameras' scene, a music and a
    // microphone source, the bindings naming them loaded and the plug-in's
    // sources prepared (the curtain and the grayscale on the scene).
    struct Club {
        OBSSceneAutoRelease cameras;
        OBSSourceAutoRelease music;
        OBSSourceAutoRelease mic;
    };
    void bindClub(Club& club);

    OBSSourceAutoRelease source(const char* name) { return obs_get_source_by_name(name); }
    // Names of the scene's items, bottom first.
    static QStringList itemNames(obs_scene_t* scene);
    static obs_sceneitem_t* item(obs_source_t* scene, const char* name);

    QTemporaryDir dir;
    QString root;
};
