// A scene collection as a club's operator leaves it: the camera scene "Cameras"
// with its music and microphone, each with a fixed UUID, an empty scene
// "Intermission", and the bindings of integration-config.json that select
// them.
#pragma once

#include <QJsonObject>
#include <QString>

namespace club_collection {

extern const QString kScene;
extern const QString kMusic;
extern const QString kMic;

// Writes basic/scenes/Untitled.json below the OBS home; both media sources
// loop `tone`. The music starts at `musicVolume`.
bool write(const QString& home, const QString& tone, double musicVolume = 1.0);

// {"sceneUUID", "musicUUID", "audioUUIDs"} for the collection above.
QJsonObject bindings();

// integration-config.json in the plug-in's root with those bindings, for a
// backend nobody answers at (club mode without a game).
bool writeConfig(const QString& root);

} // namespace club_collection
