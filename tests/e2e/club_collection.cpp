#include "club_collection.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace club_collection {

// The extern declarations in the header give these constants external linkage; a namespace-level
// const would otherwise be private to this file.
const QString kScene = QStringLiteral("6d0c2f52-0d7a-4c55-9a3e-000000000001");
const QString kMusic = QStringLiteral("6d0c2f52-0d7a-4c55-9a3e-000000000002");
const QString kMic = QStringLiteral("6d0c2f52-0d7a-4c55-9a3e-000000000003");

namespace {

// Each source carries its UUID as the OBS in use saved it: OBS 29.1 and later
// under "uuid", the plug-in's own for OBS 29.0 in the private settings.
QJsonObject mediaSource(const QString& name, const QString& uuid, const QString& file, double volume) {
    return {{"id", "ffmpeg_source"},
            {"versioned_id", "ffmpeg_source"},
            {"name", name},
            {"volume", volume},
            {"settings", QJsonObject{{"local_file", file}, {"is_local_file", true}, {"looping", true}}},
            {"uuid", uuid},
            {"private_settings", QJsonObject{{"ch-uuid", uuid}}}};
}

} // namespace

bool write(const QString& home, const QString& tone, double musicVolume) {
    QJsonArray items;
    // Music gets id 1 and Mic id 2, which leaves id at 3 for id_counter below, past every id in
    // use.
    int id = 1;
    for (const char* name : {"Music", "Mic"})
        items.append(QJsonObject{{"name", name}, {"id", id++}, {"visible", true}});
    const QJsonObject scene{
        {"id", "scene"},     {"versioned_id", "scene"},
        {"name", "Cameras"}, {"settings", QJsonObject{{"items", items}, {"id_counter", id}}},
        {"uuid", kScene},    {"private_settings", QJsonObject{{"ch-uuid", kScene}}}};
    // A second, empty scene the operator may switch to.
    const QJsonObject intermission{{"id", "scene"},
                                   {"versioned_id", "scene"},
                                   {"name", "Intermission"},
                                   {"settings", QJsonObject{{"items", QJsonArray()}, {"id_counter", 1}}}};
    // The scene items refer to their sources by name, so "Music" and "Mic" here must match the
    // names in the loop above.
    const QJsonObject collection{
        {"name", "Untitled"},
        {"current_scene", "Cameras"},
        {"current_program_scene", "Cameras"},
        {"scene_order", QJsonArray{QJsonObject{{"name", "Cameras"}}, QJsonObject{{"name", "Intermission"}}}},
        {"sources", QJsonArray{scene, intermission, mediaSource("Music", kMusic, tone, musicVolume),
                               mediaSource("Mic", kMic, tone, 1.0)}}};
    const QString dir = home + QStringLiteral("/.config/obs-studio/basic/scenes");
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/Untitled.json"));
    // A directory that could not be created shows up here as a failed open, hence false.
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(collection).toJson()) > 0;
}

QJsonObject bindings() {
    return {{"sceneUUID", kScene}, {"musicUUID", kMusic}, {"audioUUIDs", QJsonArray{kMic}}};
}

bool writeConfig(const QString& root) {
    QFile config(root + QStringLiteral("/integration-config.json"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QJsonDocument(QJsonObject{{"backendURL", "http://127.0.0.1:9"},
                                                      {"keychainAccount", "device-e2e"},
                                                      {"layout", "player-row-v1"},
                                                      {"bindings", bindings()}})
                                .toJson();
    return config.write(text) == text.size();
}

} // namespace club_collection
