#include "night_controls.hpp"

#include "curtain.hpp"
#include "obs/lookups.hpp"
#include "obs/obs-compat.hpp"
#include "obs/program_output.hpp"
#include "obs/self_change.hpp"
#include "sources/source_bindings.hpp"

#include <QJsonArray>

#include <cstring>

namespace ch {
namespace {

bool filterSaturationUntouched(obs_source_t* filter) {
    OBSDataAutoRelease settings = obs_source_get_settings(filter);
    return !settings || obs_data_get_double(settings, "saturation") == -1.0;
}

// The grayscale filter that studio mode's copy of the broadcast scene on
// program carries (libobs copies a scene's filters with it), or null.
OBSSourceAutoRelease programCopyFilter() {
    OBSSourceAutoRelease copy = nightProgramCopy();
    return copy ? OBSSourceAutoRelease(obs_source_get_filter_by_name(copy, kNightGrayscaleName)) : nullptr;
}

} // namespace

// Can be called again: live watches are kept, dead ones replaced. A false return midway leaves the
// watches made so far in place and `armed` as it was.
bool NightControls::prepare() {
    const QStringList ids = broadcastAudioIDs();
    if (ids.size() < 2)
        return false;
    for (const QString& id : ids) {
        OBSSourceAutoRelease source = sourceByUuid(id);
        if (!source)
            return false;
        // With club bindings an input may belong to someone else; without them, a single source
        // that is not the plug-in's own fails the whole preparation.
        if (!hasAudio(source) || (!clubBindings() && !sources_internal::owned(source)))
            return false;
        // A watch whose source OBS destroyed (a scene collection switched
        // away and back, a removal undone) follows the source OBS has now.
        const QString key = sourceUuid(source);
        auto watched = inputs.find(key);
        // insert_or_assign replaces a dead watch under its old key, where a plain insert would
        // leave the dead one in the map.
        if (watched == inputs.end() || !watched->second.alive())
            inputs.insert_or_assign(
                key, SourceWatch(source, {{"mute", muteChanged}, {"volume", volumeChanged}}, this));
    }

    OBSSourceAutoRelease scene = broadcastScene();
    if (!scene)
        return false;
    // Unlike the filter below, a missing curtain is not created here; the preparation fails
    // instead.
    if (!curtainSource.alive()) {
        OBSSourceAutoRelease curtain = obs_get_source_by_name(kNightCoverName);
        if (!curtain)
            return false;
        curtainSource =
            SourceWatch(curtain, {{"update", curtainSourceChanged}, {"enable", curtainSourceChanged}}, this);
    }
    if (!sceneSource.alive()) {
        // Noted before the watch connects, so that the first "item_transform" has something to be
        // compared with. Without it, a mere recompute would be reported as a change.
        rememberCurtainPlacement();
        sceneSource = SourceWatch(
            scene, {{"item_visible", curtainShownOrHidden}, {"item_transform", curtainTransformed}}, this);
    }

    OBSSourceAutoRelease filter = obs_source_get_filter_by_name(scene, kNightGrayscaleName);
    if (filter) {
        if (ownerMarker(filter) != QLatin1String(kNightMarker))
            return false; // the operator's filter of that name is never adopted
    } else {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_double(settings, "saturation", -1.0);
        filter = obs_source_create("color_filter_v2", kNightGrayscaleName, settings, nullptr);
        if (!filter)
            return false;
        // The marker is what lets a later prepare() accept this filter; without it the check above
        // would refuse it. Disabling it before it joins the scene keeps the picture from turning
        // gray on being added.
        setOwnerMarker(filter, kNightMarker);
        obs_source_set_enabled(filter, false);
        obs_source_filter_add(scene, filter);
        filterMadeAnew_ = sourceUuid(filter);
    }
    // Watched only after the filter was marked, disabled and added, so these steps raise no
    // report.
    if (!filterSource.alive())
        filterSource = SourceWatch(filter, {{"enable", filterChanged}, {"update", filterChanged}}, this);
    armed = true;
    return true;
}

QStringList NightControls::missing() const {
    QStringList gone;
    if (!armed)
        return {QStringLiteral("not-prepared")};
    for (const auto& [key, input] : inputs)
        if (!input.alive())
            gone << key;
    if (!filterSource.alive())
        gone << QStringLiteral("night-filter");
    if (!curtainSource.alive())
        gone << QStringLiteral("night-curtain");
    OBSSourceAutoRelease scene = sceneSource.get();
    // A removed scene can live on while something holds a reference, hence the second test. A lost
    // scene is listed alone, without its curtain item, which is only looked for in a scene that is
    // still there.
    if (!scene || obs_source_removed(scene)) {
        gone << QStringLiteral("broadcast-scene");
    } else {
        obs_scene_t* asScene = obs_scene_from_source(scene);
        if (!asScene || !obs_scene_find_source(asScene, kNightCoverName))
            gone << QStringLiteral("night-curtain-item");
    }
    return gone;
}

// The callbacks hold `this` as a raw pointer, so the destructor runs this too. The baselines and
// cover_ are kept: the operator's values are still held when prepare() is called again.
void NightControls::disconnect() {
    armed = false;
    for (auto& [key, input] : inputs)
        input.disconnect();
    inputs.clear();
    curtainSource.disconnect();
    sceneSource.disconnect();
    filterSource.disconnect();
}

void NightControls::muteChanged(void* data, calldata_t* calldata) {
    static_cast<NightControls*>(data)->changed(calldata, "mute");
}

void NightControls::volumeChanged(void* data, calldata_t* calldata) {
    static_cast<NightControls*>(data)->changed(calldata, "volume");
}

void NightControls::filterChanged(void* data, calldata_t* calldata) {
    static_cast<NightControls*>(data)->changed(calldata, "filter");
}

void NightControls::curtainSourceChanged(void* data, calldata_t* calldata) {
    static_cast<NightControls*>(data)->changed(calldata, "cover-style");
}

// Any thread: reads the flag and reports.
void NightControls::changed(calldata_t* calldata, const char* field) {
    // libobs delivers these signals inside the setter call itself, so a mute or filter change made
    // by apply() arrives here while its SelfChange scope is still open.
    if (selfChange.load(std::memory_order_acquire))
        return;
    auto* source = static_cast<obs_source_t*>(calldata_ptr(calldata, "source"));
    report(sourceUuid(source), QString::fromLatin1(field));
}

bool NightControls::Placement::operator==(const Placement& o) const {
    const obs_transform_info& a = info;
    const obs_transform_info& b = o.info;
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.rot == b.rot && a.scale.x == b.scale.x &&
           a.scale.y == b.scale.y && a.alignment == b.alignment && a.bounds_type == b.bounds_type &&
           a.bounds_alignment == b.bounds_alignment && a.bounds.x == b.bounds.x && a.bounds.y == b.bounds.y &&
           crop.left == o.crop.left && crop.top == o.crop.top && crop.right == o.crop.right &&
           crop.bottom == o.crop.bottom;
}

NightControls::Placement NightControls::placementOf(obs_sceneitem_t* item) {
    Placement placement;
    obs_sceneitem_get_info2(item, &placement.info);
    obs_sceneitem_get_crop(item, &placement.crop);
    return placement;
}

// Without a curtain item the stored placement is cleared, and the first transform signal of a
// later item is then reported, having nothing to be compared with.
void NightControls::rememberCurtainPlacement() {
    OBSSourceAutoRelease scene = broadcastScene();
    obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
    obs_sceneitem_t* item = asScene ? obs_scene_find_source(asScene, kNightCoverName) : nullptr;
    std::lock_guard<std::mutex> lock(placementLock);
    if (item)
        curtainPlacement = placementOf(item);
    else
        curtainPlacement.reset();
}

void NightControls::curtainShownOrHidden(void* data, calldata_t* calldata) {
    static_cast<NightControls*>(data)->curtainChanged(calldata, false);
}

void NightControls::curtainTransformed(void* data, calldata_t* calldata) {
    static_cast<NightControls*>(data)->curtainChanged(calldata, true);
}

// Any thread (libobs recomputes transforms on its video thread).
void NightControls::curtainChanged(calldata_t* calldata, bool placementMustDiffer) {
    if (selfChange.load(std::memory_order_acquire))
        return;
    auto* item = static_cast<obs_sceneitem_t*>(calldata_ptr(calldata, "item"));
    // The scene signals these for whichever item changed, so the curtain's item is picked out by
    // its source's name.
    if (!item || std::strcmp(obs_source_get_name(obs_sceneitem_get_source(item)), kNightCoverName) != 0)
        return;
    // A recompute may come from the video thread after the SelfChange scope has closed, so the
    // flag alone can't filter it. An item still at x 0 is dropped here; moved to x 10 it is stored
    // and reported once, and the next recompute at x 10 is dropped again.
    if (placementMustDiffer) {
        const Placement now = placementOf(item);
        std::lock_guard<std::mutex> lock(placementLock);
        if (curtainPlacement && *curtainPlacement == now)
            return;
        curtainPlacement = now;
    }
    report(QStringLiteral("night-curtain"), QStringLiteral("cover"));
}

// Reads the value from OBS now instead of taking it from the report, so after several quick
// changes the baseline holds the latest. If an input is held as unmuted and the operator's
// accepted change leaves it muted, the baseline becomes true and daybreak keeps it muted. "volume"
// and "cover-style" have no branch, since no baseline stores them.
void NightControls::operatorChange(const QString& id, const QString& field) {
    if (field == QLatin1String("cover")) {
        adoptBaseline(baselines.curtain, nightCurtainVisible());
    } else if (field == QLatin1String("mute")) {
        auto input = inputs.find(id);
        auto baseline = baselines.mutes.find(id);
        if (input == inputs.end() || baseline == baselines.mutes.end())
            return;
        if (OBSSourceAutoRelease source = input->second.get())
            baseline->second = obs_source_muted(source);
    } else if (field == QLatin1String("filter")) {
        if (OBSSourceAutoRelease filter = filterSource.get())
            adoptBaseline(baselines.filter, obs_source_enabled(filter));
    }
}

// An input whose source is gone is left out, so "audio" can be shorter than inputCount().
// "grayscale" and "saturation" appear only when the filter is present.
QJsonObject NightControls::status() const {
    QJsonArray audio;
    for (const auto& [key, input] : inputs) {
        OBSSourceAutoRelease source = input.get();
        if (!source)
            continue;
        audio.append(
            QJsonObject{{QStringLiteral("uuid"), sourceUuid(source)},
                        {QStringLiteral("name"), QString::fromUtf8(obs_source_get_name(source))},
                        {QStringLiteral("muted"), obs_source_muted(source)},
                        {QStringLiteral("volume"), static_cast<double>(obs_source_get_volume(source))}});
    }
    QJsonObject result{{QStringLiteral("audio"), audio}, {QStringLiteral("cover"), nightCurtainVisible()}};
    OBSSourceAutoRelease filter = filterSource.get();
    result.insert(QStringLiteral("filterPresent"), filter != nullptr);
    if (filter) {
        OBSDataAutoRelease settings = obs_source_get_settings(filter);
        result.insert(QStringLiteral("grayscale"), obs_source_enabled(filter));
        result.insert(QStringLiteral("saturation"), obs_data_get_double(settings, "saturation"));
    }
    return result;
}

// --- night, day and the privacy cover -------------------------------------------

void NightControls::captureCurtain() {
    captureBaseline(baselines.curtain, nightCurtainVisible());
}

void NightControls::captureInput(const QString& key, const SourceWatch& input) {
    // The first value stays: once apply() has muted the input, reading it again would save that
    // mute as the operator's own setting.
    if (baselines.mutes.count(key) != 0)
        return;
    if (OBSSourceAutoRelease source = input.get())
        baselines.mutes[key] = obs_source_muted(source);
}

void NightControls::captureFilter(obs_source_t* filter) {
    if (filter)
        captureBaseline(baselines.filter, obs_source_enabled(filter));
}

QJsonObject NightControls::withSuccess(bool success) const {
    QJsonObject result = status();
    result.insert(QStringLiteral("success"), success);
    return result;
}

QJsonObject NightControls::protect() {
    if (!nightCurtainReady())
        return withSuccess(false);
    captureCurtain();
    bool success = false;
    {
        SelfChange own(selfChange);
        success = setNightCurtainVisible(true);
    }
    cover_ = NightCover::Curtain;
    ++coverChanges_;
    return withSuccess(success);
}

QJsonObject NightControls::apply(bool night, const QString& mode) {
    OBSSourceAutoRelease filter = filterSource.get();
    const std::optional<NightLook> look = nightLook(mode);
    // Only covering needs a curtain that is ready (on program, covering the
    // canvas): daybreak gives the operator's own values back whatever the
    // operator did to the curtain or the program scene in the night.
    bool ready = filter && (!night || nightCurtainReady()) && inputs.size() >= 2 && look &&
                 filterSaturationUntouched(filter);
    for (const auto& [key, input] : inputs)
        ready = ready && input.get() != nullptr;
    if (!ready)
        return withSuccess(false);

    bool success = true;
    {
        SelfChange own(selfChange);
        if (night) {
            captureCurtain();
            success = setNightCurtainVisible(look->curtain);
        } else {
            success = setNightCurtainVisible(releaseBaseline(baselines.curtain, nightCurtainVisible()));
        }

        for (auto& [key, input] : inputs) {
            OBSSourceAutoRelease source = input.get();
            bool target = look->muted;
            if (night) {
                captureInput(key, input);
            } else {
                std::optional<bool> baseline;
                if (auto held = baselines.mutes.find(key); held != baselines.mutes.end()) {
                    baseline = held->second;
                    baselines.mutes.erase(held);
                }
                target = releaseBaseline(baseline, obs_source_muted(source));
            }
            obs_source_set_muted(source, target);
            success = success && obs_source_muted(source) == target;
        }

        bool enabled = look->filter;
        if (night)
            captureFilter(filter);
        else
            enabled = releaseBaseline(baselines.filter, obs_source_enabled(filter));
        obs_source_set_enabled(filter, enabled);
        success = success && obs_source_enabled(filter) == enabled;
        if (OBSSourceAutoRelease copied = programCopyFilter()) {
            obs_source_set_enabled(copied, enabled);
            success = success && obs_source_enabled(copied) == enabled;
        }
    }
    if (!night)
        cover_ = NightCover::None;
    else
        cover_ = look->curtain ? NightCover::Curtain : NightCover::Grayscale;
    ++coverChanges_;
    return withSuccess(success);
}

// --- the night checkpoint ---------------------------------------------------------

QJsonObject NightControls::checkpoint() const {
    return toCheckpoint(baselines);
}

void NightControls::restore(const QJsonObject& saved) {
    QStringList watched;
    for (const auto& [key, input] : inputs)
        watched << key;
    baselines = fromCheckpoint(saved, watched);
    // A night (or the privacy cover) the last run left on: what it shows is
    // watched again.
    OBSSourceAutoRelease filter = filterSource.get();
    if (baselines.curtain && nightCurtainVisible())
        cover_ = NightCover::Curtain;
    else if (baselines.filter && filter && obs_source_enabled(filter))
        cover_ = NightCover::Grayscale;
    else
        cover_ = NightCover::None;
    ++coverChanges_;
}

OnAirFacts NightControls::onAir() const {
    OnAirFacts facts;
    OBSSourceAutoRelease scene = broadcastScene();
    OBSSourceAutoRelease program = programSource();
    OBSSourceAutoRelease copy = nightProgramCopy();
    facts.programIsBroadcastScene = (scene && scene.Get() == program.Get()) || copy;
    facts.programIsCopy = !copy && isPrivateCopyOf(program, scene);
    facts.transitionRunning = transitionInProgress();
    facts.otherChannelDraws = otherOutputChannelDraws();
    facts.curtainVisible = nightCurtainVisible();
    OBSSourceAutoRelease filter = filterSource.get();
    facts.grayscaleOn = filter && obs_source_enabled(filter);
    facts.curtainOnTop = nightCurtainOnTop();
    facts.curtainReady = nightCurtainReady();
    return facts;
}

void NightControls::stage(const Proposal& proposal) {
    const CaptureNeeds needs = capturesFor(proposal);
    if (needs.curtain)
        captureCurtain();
    if (!needs.inputsAndFilter)
        return;
    for (auto& [key, input] : inputs)
        captureInput(key, input);
    OBSSourceAutoRelease filter = filterSource.get();
    captureFilter(filter);
}

} // namespace ch
