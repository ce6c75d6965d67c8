// Driver requests that act on OBS as the operator's own hand would (the
// fader, a mute, the curtain or the filter, removing a source and undoing it,
// recording, reloading or quitting OBS): how the end-to-end tests and the
// soak play the operator. The automation's own changes to OBS live in night/
// and sources/.
#include "controller/controller.hpp"
#include "controller/driver_requests.hpp"

#include "night/curtain.hpp"
#include "obs/lookups.hpp"
#include "obs/program_frames.hpp"
#include "obs/raii.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace ch {
namespace {

// Quitting through the main window runs OBS's exit event and saves the scene
// collection; QCoreApplication::quit would skip both.
void quitObs() {
    QObject* window = static_cast<QObject*>(obs_frontend_get_main_window());
    if (window)
        QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
    else if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

// Audio changes made as the operator would make them by hand.
void changeAudio(obs_source_t* source, const QJsonObject& request) {
    if (!source)
        return;
    if (request.contains(QStringLiteral("volume")))
        obs_source_set_volume(source, static_cast<float>(request.value(QStringLiteral("volume")).toDouble()));
    if (request.contains(QStringLiteral("muted")))
        obs_source_set_muted(source, request.value(QStringLiteral("muted")).toBool());
}

// What OBS's undo stack keeps of the last removed source: its saved data and
// the scenes it was shown in.
struct Removal {
    OBSDataAutoRelease data;
    std::vector<std::string> scenes;
};

Removal& lastRemoval() {
    static Removal removal;
    return removal;
}

void removeKeepingUndo(obs_source_t* source) {
    Removal& removal = lastRemoval();
    removal.data = obs_save_source(source);
    removal.scenes.clear();
    struct Search {
        obs_source_t* source;
        std::vector<std::string>* scenes;
    } search{source, &removal.scenes};
    obs_enum_scenes(
        [](void* data, obs_source_t* scene) {
            auto* wanted = static_cast<Search*>(data);
            if (obs_scene_t* asScene = obs_scene_from_source(scene))
                if (obs_scene_find_source(asScene, obs_source_get_name(wanted->source)))
                    wanted->scenes->emplace_back(obs_source_get_name(scene));
            return true;
        },
        &search);
    // As OBS's Remove does: the source's items go from every scene, then the
    // source itself, which ends once nothing holds it any more.
    for (const std::string& name : removal.scenes) {
        OBSSourceAutoRelease scene = obs_get_source_by_name(name.c_str());
        obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
        while (obs_sceneitem_t* item =
                   asScene ? obs_scene_find_source(asScene, obs_source_get_name(source)) : nullptr)
            obs_sceneitem_remove(item);
    }
    obs_source_remove(source);
}

void undoRemoval(int attempt = 0) {
    Removal& removal = lastRemoval();
    if (!removal.data)
        return;
    // OBS's own windows let go of a removed source a little later (its mixer
    // strip, for one); an undo is only offered once it is gone. Loading it
    // while it lingers would give the new one another name (OBS 30).
    OBSSourceAutoRelease lingering = obs_get_source_by_name(obs_data_get_string(removal.data, "name"));
    if (lingering && attempt < 50) {
        QTimer::singleShot(100, [attempt] { undoRemoval(attempt + 1); });
        return;
    }
    lingering = nullptr;
    OBSSourceAutoRelease source = obs_load_source(removal.data);
    for (const std::string& name : removal.scenes) {
        OBSSourceAutoRelease scene = obs_get_source_by_name(name.c_str());
        if (obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr)
            obs_scene_add(asScene, source);
    }
    removal = Removal{};
}

// Simulates an operator's change in OBS.
void manualEffect(const QJsonObject& request) {
    const QString target = request.value(QStringLiteral("target")).toString();
    if (target == QLatin1String("cover")) {
        setNightCurtainVisible(request.value(QStringLiteral("visible")).toBool(false));
    } else if (target == QLatin1String("filter")) {
        OBSSourceAutoRelease scene = broadcastScene();
        OBSSourceAutoRelease filter =
            scene ? obs_source_get_filter_by_name(scene, kNightGrayscaleName) : nullptr;
        if (filter)
            obs_source_set_enabled(filter, request.value(QStringLiteral("enabled")).toBool(false));
    } else if (target == QLatin1String("music")) {
        changeAudio(OBSSourceAutoRelease(musicSource()), request);
    } else if (target == QLatin1String("room")) {
        changeAudio(OBSSourceAutoRelease(obs_get_source_by_name(kProbeRoomName)), request);
    } else if (target == QLatin1String("remove")) {
        // The operator removes a controlled source (Sources list → Remove).
        const QString which = request.value(QStringLiteral("source")).toString();
        OBSSourceAutoRelease source =
            which == QLatin1String("music")
                ? musicSource()
                : OBSSourceAutoRelease(obs_get_source_by_name(
                      which == QLatin1String("curtain") ? kNightCoverName : kProbeRoomName));
        if (source)
            removeKeepingUndo(source);
    } else if (target == QLatin1String("restore")) {
        // ... and takes it back (Edit → Undo).
        undoRemoval();
    } else if (target == QLatin1String("collection")) {
        // The operator picks a scene collection from OBS's menu (a new one
        // when none has that name): OBS's own switch, after this request.
        const QByteArray name = request.value(QStringLiteral("name")).toString().toUtf8();
        QTimer::singleShot(0, [name] {
            const BStringList names(obs_frontend_get_scene_collections());
            bool exists = false;
            for (char** each = names.get(); each && *each; ++each)
                exists = exists || name == *each;
            if (exists)
                obs_frontend_set_current_scene_collection(name.constData());
            else
                obs_frontend_add_scene_collection(name.constData());
        });
    } else if (target == QLatin1String("studio-mode")) {
        // Studio mode on or off (OBS's "Studio Mode" button).
        obs_frontend_set_preview_program_mode(request.value(QStringLiteral("enabled")).toBool(false));
    } else if (target == QLatin1String("transition")) {
        // Studio mode's "Transition" button: the preview goes on program.
        obs_frontend_preview_program_trigger_transition();
    } else if (target == QLatin1String("add-camera")) {
        // A new source added to the broadcast scene (on top, as OBS adds it).
        OBSSourceAutoRelease scene = broadcastScene();
        const QByteArray name = request.value(QStringLiteral("name")).toString().toUtf8();
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", 0xff00c000); // opaque green (ABGR)
        obs_video_info video{};
        if (obs_get_video_info(&video)) { // the whole canvas, as a camera fills it
            obs_data_set_int(settings, "width", video.base_width);
            obs_data_set_int(settings, "height", video.base_height);
        }
        OBSSourceAutoRelease camera = obs_source_create("color_source", name.constData(), settings, nullptr);
        if (obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr)
            obs_scene_add(asScene, camera);
    } else if (target == QLatin1String("add-scene")) {
        // A new, empty scene (Scenes → +); OBS's scene list keeps it.
        const QByteArray name = request.value(QStringLiteral("name")).toString().toUtf8();
        OBSSourceAutoRelease existing = obs_get_source_by_name(name.constData());
        if (!existing)
            OBSSceneAutoRelease(obs_scene_create(name.constData()));
    } else if (target == QLatin1String("remove-item")) {
        // An item taken out of the broadcast scene (its source goes with it).
        OBSSourceAutoRelease scene = broadcastScene();
        obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
        const QByteArray name = request.value(QStringLiteral("name")).toString().toUtf8();
        if (obs_sceneitem_t* item = asScene ? obs_scene_find_source(asScene, name.constData()) : nullptr) {
            OBSSource source = obs_sceneitem_get_source(item);
            obs_sceneitem_remove(item);
            obs_source_remove(source);
        }
    } else if (target == QLatin1String("output-channel")) {
        // Another plug-in's picture over the program (a downstream keyer's
        // full-canvas scene on output channel 7), or none.
        constexpr uint32_t kKeyerChannel = 7;
        if (!request.value(QStringLiteral("on")).toBool(false)) {
            obs_set_output_source(kKeyerChannel, nullptr);
        } else {
            OBSDataAutoRelease settings = obs_data_create();
            obs_data_set_int(settings, "color", 0xffc02020); // opaque blue (ABGR)
            obs_video_info video{};
            if (obs_get_video_info(&video)) {
                obs_data_set_int(settings, "width", video.base_width);
                obs_data_set_int(settings, "height", video.base_height);
            }
            OBSSourceAutoRelease keyed =
                obs_source_create_private("color_source", "Downstream keyer", settings);
            obs_set_output_source(kKeyerChannel, keyed);
        }
    } else if (target == QLatin1String("curtain-blend")) {
        // The curtain item's blending mode from OBS's context menu
        // ("additive" or "normal").
        OBSSourceAutoRelease scene = broadcastScene();
        obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
        if (obs_sceneitem_t* item = asScene ? obs_scene_find_source(asScene, kNightCoverName) : nullptr)
            obs_sceneitem_set_blending_mode(
                item, request.value(QStringLiteral("mode")) == QLatin1String("additive") ? OBS_BLEND_ADDITIVE
                                                                                         : OBS_BLEND_NORMAL);
    } else if (target == QLatin1String("program")) {
        // The operator puts another scene on program.
        const QByteArray name = request.value(QStringLiteral("scene")).toString().toUtf8();
        OBSSourceAutoRelease scene = obs_get_source_by_name(name.constData());
        if (scene && obs_scene_from_source(scene))
            obs_frontend_set_current_scene(scene);
    } else if (target == QLatin1String("preview")) {
        // In studio mode, the operator picks the scene in preview.
        const QByteArray name = request.value(QStringLiteral("scene")).toString().toUtf8();
        OBSSourceAutoRelease scene = obs_get_source_by_name(name.constData());
        if (scene && obs_scene_from_source(scene))
            obs_frontend_set_current_preview_scene(scene);
    }
}

} // namespace

void addOperatorHandRequests(RequestTable& table) {
    table[QStringLiteral("manual")] = [](Controller&,
                                         const QJsonObject& request) -> std::optional<QJsonObject> {
        // As the operator would move the fader: the watchers see it.
        if (OBSSourceAutoRelease music = musicSource())
            obs_source_set_volume(music,
                                  static_cast<float>(request.value(QStringLiteral("volume")).toDouble(0)));
        return std::nullopt;
    };
    table[QStringLiteral("manual-effect")] = [](Controller&,
                                                const QJsonObject& request) -> std::optional<QJsonObject> {
        manualEffect(request);
        return std::nullopt;
    };
    table[QStringLiteral("prepare")] = [](Controller& controller,
                                          const QJsonObject&) -> std::optional<QJsonObject> {
        controller.prepareAll();
        return std::nullopt;
    };
    table[QStringLiteral("visible")] = [](Controller&,
                                          const QJsonObject& request) -> std::optional<QJsonObject> {
        setGraphicVisible(request.value(QStringLiteral("value")).toBool(false));
        return std::nullopt;
    };
    table[QStringLiteral("reload")] = [](Controller&, const QJsonObject&) -> std::optional<QJsonObject> {
        reloadGraphic();
        return std::nullopt;
    };
    // One small frame of what OBS sends out: {"width", "height", "rgb": [r, g, b, ...]}.
    table[QStringLiteral("program-picture")] = [](Controller&,
                                                  const QJsonObject& request) -> std::optional<QJsonObject> {
        const int width = std::clamp(request.value(QStringLiteral("width")).toInt(16), 2, 64);
        const int height = std::clamp(request.value(QStringLiteral("height")).toInt(9), 2, 36);
        const SmallPicture picture = grabProgramPicture(width, height, 2000);
        QJsonArray rgb;
        for (const uint8_t value : picture.rgb)
            rgb.append(value);
        return QJsonObject{{QStringLiteral("width"), picture.width},
                           {QStringLiteral("height"), picture.height},
                           {QStringLiteral("rgb"), rgb}};
    };
    // OBS's hotkey API as a keyboard and Settings → Hotkeys use it:
    // {"name", "press": true} presses the hotkey through OBS's routing,
    // {"name", "bind": "OBS_KEY_F9"} binds that key to it. The reply holds
    // its bindings ({"found", "bindings": [...]}).
    table[QStringLiteral("hotkey")] = [](Controller&,
                                         const QJsonObject& request) -> std::optional<QJsonObject> {
        const obs_hotkey_id id =
            hotkeyNamed(request.value(QStringLiteral("name")).toString().toUtf8().constData());
        if (id == OBS_INVALID_HOTKEY_ID)
            return QJsonObject{{QStringLiteral("found"), false}};
        if (request.contains(QStringLiteral("bind"))) {
            OBSDataArrayAutoRelease bindings = obs_data_array_create();
            OBSDataAutoRelease binding = obs_data_create();
            obs_data_set_string(binding, "key",
                                request.value(QStringLiteral("bind")).toString().toUtf8().constData());
            obs_data_array_push_back(bindings, binding);
            obs_hotkey_load(id, bindings);
        }
        if (request.value(QStringLiteral("press")).toBool()) {
            obs_hotkey_trigger_routed_callback(id, true);
            obs_hotkey_trigger_routed_callback(id, false);
        }
        OBSDataArrayAutoRelease saved = obs_hotkey_save(id);
        OBSDataAutoRelease holder = obs_data_create();
        obs_data_set_array(holder, "bindings", saved);
        const QJsonObject read = QJsonDocument::fromJson(QByteArray(obs_data_get_json(holder))).object();
        return QJsonObject{{QStringLiteral("found"), true},
                           {QStringLiteral("bindings"), read.value(QStringLiteral("bindings"))}};
    };
    table[QStringLiteral("record")] = [](Controller&, const QJsonObject&) -> std::optional<QJsonObject> {
        obs_frontend_recording_start();
        return std::nullopt;
    };
    table[QStringLiteral("stop-record")] = [](Controller&, const QJsonObject&) -> std::optional<QJsonObject> {
        obs_frontend_recording_stop();
        return std::nullopt;
    };
    table[QStringLiteral("quit")] = [](Controller& controller,
                                       const QJsonObject&) -> std::optional<QJsonObject> {
        QTimer::singleShot(100, Qt::PreciseTimer, &controller, [] { quitObs(); });
        return std::nullopt;
    };
}

} // namespace ch
