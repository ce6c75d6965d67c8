/*
 * Sets up in OBS what a broadcast needs: scene, audio, browser graphic and night curtain.
 * prepareSources is the entry point and hands over to prepareClubSources when bindings are
 * configured. Once it has a scene, probe mode creates missing fixtures and carries on past a
 * failed one, reporting it in the result; club mode creates no scene or audio and checks the
 * operator's before changing anything. Existing sources and items are reused by name, so calls can
 * be repeated. setGraphicVisible and reloadGraphic later act on the same graphic.
 */
#include "source_preparation.hpp"

#include "curtain_source.hpp"
#include "obs/raii.hpp"
#include "obs/scene_items.hpp"
#include "obs/obs-compat.hpp"
#include "obs/ui_cost.hpp"
#include "source_bindings.hpp"

#include <QFileInfo>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <cstring>

namespace ch {
namespace {

using sources_internal::ensure;
using sources_internal::owned;

OBSDataAutoRelease loopingFile(const QString& path) {
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "local_file", path.toUtf8().constData());
    obs_data_set_bool(settings, "is_local_file", true);
    obs_data_set_bool(settings, "looping", true);
    return settings;
}

OBSDataAutoRelease graphicSettings(const QString& url) {
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "url", url.toUtf8().constData());
    obs_data_set_int(settings, "width", 1280);
    obs_data_set_int(settings, "height", 720);
    obs_data_set_bool(settings, "shutdown", true);
    obs_data_set_bool(settings, "restart_when_active", true);
    obs_data_set_string(settings, "css", "");
    obs_data_set_int(settings, "webpage_control_level", 0);
    return settings;
}

// Writes url into a copy of the source's current settings and applies it.
void pointAt(obs_source_t* graphic, const QString& url) {
    OBSDataAutoRelease settings = obs_source_get_settings(graphic);
    obs_data_set_string(settings, "url", url.toUtf8().constData());
    obs_source_update(graphic, settings);
}

// Position (0, 0), stretched to bounds of the canvas size.
void coverCanvas(obs_sceneitem_t* item) {
    obs_video_info video{};
    if (!item || !obs_get_video_info(&video))
        return;
    vec2 origin;
    vec2_set(&origin, 0.0f, 0.0f);
    obs_sceneitem_set_pos(item, &origin);
    // Stretch ignores the aspect ratio: a 1280x720 page on a 1920x1080 canvas is scaled by 1.5
    // both ways, while a 4:3 canvas distorts it.
    obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_STRETCH);
    vec2 bounds;
    vec2_set(&bounds, static_cast<float>(video.base_width), static_cast<float>(video.base_height));
    obs_sceneitem_set_bounds(item, &bounds);
}

bool exists(const QString& path) {
    return QFileInfo::exists(path);
}

} // namespace

QString overlayUrl(int port, const QString& capability) {
    return QStringLiteral("http://127.0.0.1:%1/%2/index.html").arg(port).arg(capability);
}

bool prepareSources(const QString& root, int port, const QString& capability) {
    // The overlay address needs both values, so the call is refused before OBS is touched.
    if (port < 1 || capability.isEmpty())
        return false;
    if (clubBindings())
        return prepareClubSources(root, port, capability);

    // The probe scene: ours, or new.
    bool created = false;
    OBSSourceAutoRelease sceneSource = obs_get_source_by_name(kProbeSceneName);
    if (sceneSource) {
        // The name may belong to a source that is not a scene, or to somebody else's scene;
        // neither is taken over.
        if (!owned(sceneSource) || !obs_scene_from_source(sceneSource))
            return false;
    } else {
        OBSSceneAutoRelease newScene = obs_scene_create(kProbeSceneName);
        if (!newScene)
            return false;
        // obs_scene_get_source lends its pointer and newScene lets go at the end of this block, so
        // the extra reference keeps the scene alive.
        sceneSource = obs_source_get_ref(obs_scene_get_source(newScene));
        setOwnerMarker(sceneSource, kProbeMarker);
        created = true;
    }
    obs_scene_t* scene = obs_scene_from_source(sceneSource);

    const QString tone = root + QStringLiteral("/tone.wav");
    const QString roomTone = root + QStringLiteral("/room-tone.wav");
    const QString picture = root + QStringLiteral("/color-fixture.png");

    OBSSourceAutoRelease music = ensure("ffmpeg_source", kProbeMusicName, loopingFile(tone), scene);

    OBSSourceAutoRelease room;
    if (exists(roomTone)) {
        // Taken before ensure, which may create the source and so hide the difference. The mute is
        // thus applied once, at creation, and a later unmute survives the next call.
        const bool existed = OBSSourceAutoRelease(obs_get_source_by_name(kProbeRoomName)) != nullptr;
        room = ensure("ffmpeg_source", kProbeRoomName, loopingFile(roomTone), scene);
        if (room && !existed)
            obs_source_set_muted(room, true);
    }

    OBSSourceAutoRelease color;
    if (exists(picture)) {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "file", picture.toUtf8().constData());
        color = ensure("image_source", kProbeColorName, settings, scene);
        // Sent to the bottom on each call, so the picture lies behind the scene's other items.
        if (obs_sceneitem_t* item = color ? obs_scene_find_source(scene, kProbeColorName) : nullptr)
            obs_sceneitem_set_order(item, OBS_ORDER_MOVE_BOTTOM);
    }

    const QString url = overlayUrl(port, capability);
    OBSSourceAutoRelease graphic = ensure("browser_source", kProbeGraphicName, graphicSettings(url), scene);
    // An adopted graphic may still hold the address of an earlier call, and ensure leaves its
    // settings alone.
    if (graphic)
        pointAt(graphic, url);

    const bool curtain = prepareNightCurtain(root, scene);

    // When the probe scene already existed, the operator's current scene is not switched.
    if (created)
        obs_frontend_set_current_scene(sceneSource);
    {
        UiCostScope cost(UiCall::SceneSave);
        obs_frontend_save();
    }

    return music && graphic && curtain && (room || !exists(roomTone)) && (color || !exists(picture));
}

bool prepareClubSources(const QString& root, int port, const QString& capability) {
    OBSSourceAutoRelease sceneSource = broadcastScene();
    obs_scene_t* scene = sceneSource ? obs_scene_from_source(sceneSource) : nullptr;
    bool usable = scene != nullptr;
    {
        OBSSourceAutoRelease music = boundMusic();
        usable = usable && hasAudio(music);
    }
    // Music alone is not enough: music A with an audio list of just A reduces to one id and is
    // refused, while A with B passes.
    usable = usable && broadcastAudioIDs().size() > 1;
    bool allAudio = true;
    for (const QString& id : broadcastAudioIDs()) {
        OBSSourceAutoRelease source = sourceByUuid(id);
        allAudio = hasAudio(source) && allAudio; // every one is looked up
    }
    if (!usable || !allAudio)
        return false;

    OBSSourceAutoRelease graphic = obs_get_source_by_name(kProbeGraphicName);
    // The last check before changes start: a foreign source of this name, or one of another kind,
    // leaves OBS as it was.
    if (graphic && (!owned(graphic) || std::strcmp(obs_source_get_id(graphic), "browser_source") != 0))
        return false;

    const QString url = overlayUrl(port, capability);
    if (graphic) {
        pointAt(graphic, url);
    } else {
        graphic = obs_source_create("browser_source", kProbeGraphicName, graphicSettings(url), nullptr);
        if (graphic)
            setOwnerMarker(graphic, kProbeMarker);
    }

    obs_sceneitem_t* graphicItem = obs_scene_find_source(scene, kProbeGraphicName);
    if (!graphicItem && graphic) {
        graphicItem = addKeepingSelection(scene, graphic);
        // Fitted just when newly added, so an item the operator has moved or resized keeps its
        // place.
        coverCanvas(graphicItem);
    }

    // Read before prepareNightCurtain, which may add the item, so that the curtain too is fitted
    // just when it is new.
    const bool curtainExisted = obs_scene_find_source(scene, kNightCoverName) != nullptr;
    const bool curtain = prepareNightCurtain(root, scene);
    if (curtain && !curtainExisted)
        coverCanvas(obs_scene_find_source(scene, kNightCoverName));

    {
        UiCostScope cost(UiCall::SceneSave);
        obs_frontend_save();
    }
    return graphicItem != nullptr && curtain;
}

void setGraphicVisible(bool visible) {
    OBSSourceAutoRelease sceneSource = broadcastScene();
    obs_scene_t* scene = sceneSource ? obs_scene_from_source(sceneSource) : nullptr;
    // Does nothing if the scene or the item is missing. One name serves both modes, because the
    // graphic is called the same in each.
    if (obs_sceneitem_t* item = scene ? obs_scene_find_source(scene, kProbeGraphicName) : nullptr)
        obs_sceneitem_set_visible(item, visible);
}

void reloadGraphic() {
    OBSSourceAutoRelease graphic = obs_get_source_by_name(kProbeGraphicName);
    if (!graphic)
        return;
    OBSPropertiesAutoDestroy properties(obs_source_properties(graphic));
    if (!properties)
        return;
    // Presses the browser source's own refresh button, which reloads the page past its cache. The
    // property belongs to the list above, which must live until the click is done.
    if (obs_property_t* refresh = obs_properties_get(properties.get(), "refreshnocache"))
        obs_property_button_clicked(refresh, graphic);
}

} // namespace ch
