// Which OBS scene and sources the plug-in controls (the operator's own in
// club mode, its probe fixtures in probe mode), the look-ups for them, the
// ownership markers and the fixed names of everything the plug-in creates.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "obs/lookups.hpp"

#include <obs.hpp>

namespace ch {

// Private-setting key and its two values on everything the plug-in creates.
inline constexpr const char* kOwnerKey = "ch-owner";
inline constexpr const char* kProbeMarker = "corvidhall.broadcast.probe.v1";
inline constexpr const char* kNightMarker = "corvidhall.broadcast.night.v1";
// Private setting of the curtain source: the picture file the plug-in drew.
inline constexpr const char* kCurtainFileKey = "ch-curtain-file";

// Fixed names.
inline constexpr const char* kProbeSceneName = "CH Probe";
inline constexpr const char* kProbeMusicName = "CH Probe Music";
inline constexpr const char* kProbeRoomName = "CH Probe Room Audio";
inline constexpr const char* kProbeColorName = "CH Probe Color Video";
inline constexpr const char* kProbeGraphicName = "CH Probe Graphic";
inline constexpr const char* kNightCoverName = "CH Broadcast Night Cover";
inline constexpr const char* kNightGrayscaleName = "CH Broadcast Night Grayscale";

// What integration-config.json binds, read once at module load.
struct SourceBindings {
    QString root;
    QJsonObject bindings; // empty when absent or not an object
    bool club = false;    // the key "bindings" is present, whatever its type

    QString sceneUUID() const;
    QString musicUUID() const;
    QStringList audioUUIDs() const; // non-strings read as empty strings
};

// Parses the text of integration-config.json (anything unreadable: probe mode).
SourceBindings parseSourceBindings(const QString& root, const QByteArray& configText);

// The given ids without the empty one, once each, sorted by UTF-16 code units.
QStringList sortedUniqueIds(const QStringList& ids);

void loadSourceBindings(const QString& root);
const SourceBindings& sourceBindings();
QString broadcastRoot();
bool clubBindings();

// Look-ups; each returns a new strong reference, or null.
OBSSourceAutoRelease broadcastScene();
OBSSourceAutoRelease boundMusic();
OBSSourceAutoRelease musicSource();

QStringList broadcastAudioIDs();
QJsonObject broadcastBindingIDs();

// The string at "ch-owner" in the source's private settings.
QString ownerMarker(obs_source_t* source);
void setOwnerMarker(obs_source_t* source, const char* marker);

namespace sources_internal {

// The source carries the probe marker.
bool owned(obs_source_t* source);

// Finds the probe source `name` (it must carry the probe marker and be of
// kind `id`; it is adopted unchanged) or creates it with `settings`, and adds
// it to `scene` when the scene has no item of that name. Null when the name
// belongs to someone else or creation fails.
OBSSourceAutoRelease ensure(const char* id, const char* name, obs_data_t* settings, obs_scene_t* scene);

} // namespace sources_internal

} // namespace ch
