/*
 * Turns integration-config.json into the set of sources the plug-in works on and answers look-ups
 * for it. loadSourceBindings fills one file-wide object that the look-ups read on each call, so it
 * has to run first; until then they act in probe mode. Club mode finds the scene and audio by
 * stored UUID, probe mode by fixed name. Ownership is a string in a source's private settings,
 * written at creation and checked before ensure adopts a source by name.
 */
#include "source_bindings.hpp"

#include "obs/obs-compat.hpp"
#include "obs/scene_items.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <cstring>

namespace ch {
namespace {

// Assigned in place by loadSourceBindings, so a reference from sourceBindings() stays valid and
// shows the new contents.
SourceBindings loaded;

OBSSourceAutoRelease byName(const char* name) {
    return obs_get_source_by_name(name);
}

} // namespace

QString SourceBindings::sceneUUID() const {
    return bindings.value(QStringLiteral("sceneUUID")).toString();
}

QString SourceBindings::musicUUID() const {
    return bindings.value(QStringLiteral("musicUUID")).toString();
}

QStringList SourceBindings::audioUUIDs() const {
    QStringList ids;
    for (const QJsonValue& value : bindings.value(QStringLiteral("audioUUIDs")).toArray())
        ids << value.toString();
    return ids;
}

SourceBindings parseSourceBindings(const QString& root, const QByteArray& configText) {
    SourceBindings result;
    result.root = root;
    const QJsonObject config = QJsonDocument::fromJson(configText).object();
    // Presence alone selects club mode: a bindings value that is null or an array still gives club
    // mode, with no UUIDs bound, rather than falling back to the probe sources.
    result.club = config.contains(QStringLiteral("bindings"));
    result.bindings = config.value(QStringLiteral("bindings")).toObject();
    return result;
}

QStringList sortedUniqueIds(const QStringList& ids) {
    // The set has no fixed order, hence the sort: JSON arrays compare element by element, and the
    // result goes into the binding object. Ids B, A, empty, B give A, B.
    QStringList unique = QSet<QString>(ids.begin(), ids.end()).values();
    unique.removeAll(QString());
    std::sort(unique.begin(), unique.end()); // operator< compares UTF-16 code units
    return unique;
}

void loadSourceBindings(const QString& root) {
    QFile file(root + QStringLiteral("/integration-config.json"));
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    loaded = parseSourceBindings(root, text);
}

const SourceBindings& sourceBindings() {
    return loaded;
}

QString broadcastRoot() {
    return loaded.root;
}

bool clubBindings() {
    return loaded.club;
}

QString ownerMarker(obs_source_t* source) {
    if (!source)
        return {};
    OBSDataAutoRelease settings = obs_source_get_private_settings(source);
    return settings ? QString::fromUtf8(obs_data_get_string(settings, kOwnerKey)) : QString();
}

void setOwnerMarker(obs_source_t* source, const char* marker) {
    OBSDataAutoRelease settings = obs_source_get_private_settings(source);
    if (settings)
        obs_data_set_string(settings, kOwnerKey, marker);
}

OBSSourceAutoRelease broadcastScene() {
    if (!loaded.club)
        return byName(kProbeSceneName);
    return sourceByUuid(loaded.sceneUUID());
}

OBSSourceAutoRelease boundMusic() {
    return sourceByUuid(loaded.musicUUID());
}

OBSSourceAutoRelease musicSource() {
    if (loaded.club)
        return boundMusic();
    OBSSourceAutoRelease music = byName(kProbeMusicName);
    // A probe source must carry the probe marker. The bound music above is taken by UUID with no
    // marker test, since it is the operator's own.
    if (!sources_internal::owned(music))
        return nullptr;
    return music;
}

QStringList broadcastAudioIDs() {
    QStringList ids;
    if (loaded.club) {
        // The music may also appear in the audio list; sortedUniqueIds folds the two into one.
        ids << loaded.musicUUID() << loaded.audioUUIDs();
    } else {
        for (const char* name : {kProbeMusicName, kProbeRoomName}) {
            OBSSourceAutoRelease source = byName(name);
            if (source)
                ids << sourceUuid(source);
        }
    }
    return sortedUniqueIds(ids);
}

QJsonObject broadcastBindingIDs() {
    QJsonObject ids;
    auto addIfPresent = [&](const char* name) {
        OBSSourceAutoRelease source = byName(name);
        if (source)
            ids.insert(QString::fromUtf8(name), sourceUuid(source));
    };
    if (!loaded.club) {
        for (const char* name : {kProbeSceneName, kNightCoverName, kProbeMusicName, kProbeRoomName})
            addIfPresent(name);
        return ids;
    }
    // The bound values as stored (null when absent), under the probe names.
    const QJsonValue scene = loaded.bindings.value(QStringLiteral("sceneUUID"));
    const QJsonValue music = loaded.bindings.value(QStringLiteral("musicUUID"));
    // Undefined must become null here, because inserting Undefined into a QJsonObject removes the
    // key instead of storing it.
    ids.insert(QString::fromUtf8(kProbeSceneName), scene.isUndefined() ? QJsonValue() : scene);
    ids.insert(QString::fromUtf8(kProbeMusicName), music.isUndefined() ? QJsonValue() : music);
    ids.insert(QStringLiteral("audio"), QJsonArray::fromStringList(broadcastAudioIDs()));
    addIfPresent(kNightCoverName);
    return ids;
}

namespace sources_internal {

bool owned(obs_source_t* source) {
    return source && ownerMarker(source) == QLatin1String(kProbeMarker);
}

OBSSourceAutoRelease ensure(const char* id, const char* name, obs_data_t* settings, obs_scene_t* scene) {
    OBSSourceAutoRelease source = byName(name);
    if (source) {
        // A foreign marker or another kind returns before anything is changed or added to the
        // scene.
        if (!owned(source) || std::strcmp(obs_source_get_id(source), id) != 0)
            return nullptr;
    } else {
        source = obs_source_create(id, name, settings, nullptr);
        if (!source)
            return nullptr;
        setOwnerMarker(source, kProbeMarker);
    }
    // Also runs for an adopted source, so an item deleted from the scene is put back on the next
    // call.
    if (scene && !obs_scene_find_source(scene, name))
        addKeepingSelection(scene, source);
    return source;
}

} // namespace sources_internal

} // namespace ch
