#include "night_controls.hpp"

#include "controller/controller.hpp"
#include "curtain.hpp"
#include "obs-compat.hpp"
#include "sources/source_bindings.hpp"

#include <QJsonArray>

#include <atomic>
#include <cstring>

namespace ch {

// --- SourceWatch ------------------------------------------------------------

SourceWatch::SourceWatch(obs_source_t* source, std::vector<Signal> watched, void* userData)
    : weak(obs_source_get_weak_source(source)), connections(std::move(watched)), data(userData) {
    signal_handler_t* handler = obs_source_get_signal_handler(source);
    for (const Signal& signal : connections)
        signal_handler_connect(handler, signal.first, signal.second, data);
}

SourceWatch& SourceWatch::operator=(SourceWatch&& other) noexcept {
    if (this != &other) {
        disconnect();
        weak = std::move(other.weak);
        connections = std::move(other.connections);
        data = other.data;
        other.connections.clear();
    }
    return *this;
}

void SourceWatch::disconnect() {
    if (OBSSourceAutoRelease source = get()) {
        signal_handler_t* handler = obs_source_get_signal_handler(source);
        for (const Signal& signal : connections)
            signal_handler_disconnect(handler, signal.first, signal.second, data);
    }
    connections.clear();
    weak = nullptr;
}

// --- preparation and watching -------------------------------------------------

namespace {

bool hasAudio(obs_source_t* source) {
    return obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO;
}

// Sets the flag for the length of one scope: the plug-in's own changes.
class SelfChange {
public:
    explicit SelfChange(std::atomic<bool>& selfChange) : flag(selfChange) {
        flag.store(true, std::memory_order_release);
    }
    ~SelfChange() { flag.store(false, std::memory_order_release); }
    SelfChange(const SelfChange&) = delete;
    SelfChange& operator=(const SelfChange&) = delete;

private:
    std::atomic<bool>& flag;
};

bool filterSaturationUntouched(obs_source_t* filter) {
    OBSDataAutoRelease settings = obs_source_get_settings(filter);
    return !settings || obs_data_get_double(settings, "saturation") == -1.0;
}

} // namespace

bool NightControls::prepare() {
    const QStringList ids = broadcastAudioIDs();
    if (ids.size() < 2)
        return false;
    for (const QString& id : ids) {
        OBSSourceAutoRelease source = ch_compat::sourceByUuid(id.toUtf8().constData());
        if (!source)
            return false;
        if (!hasAudio(source) || (!clubBindings() && !sources_internal::owned(source)))
            return false;
        const QString key = sourceUuid(source);
        if (inputs.find(key) == inputs.end()) {
            Input input;
            input.source = SourceWatch(source, {{"mute", muteChanged}, {"volume", volumeChanged}}, this);
            inputs.emplace(key, std::move(input));
        }
    }

    OBSSourceAutoRelease scene = broadcastScene();
    if (!scene)
        return false;
    if (!curtainSource.isSet()) {
        OBSSourceAutoRelease curtain = obs_get_source_by_name(kNightCoverName);
        if (!curtain)
            return false;
        curtainSource =
            SourceWatch(curtain, {{"update", curtainSourceChanged}, {"enable", curtainSourceChanged}}, this);
    }
    if (!sceneSource.isSet()) {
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
        setOwnerMarker(filter, kNightMarker);
        obs_source_set_enabled(filter, false);
        obs_source_filter_add(scene, filter);
    }
    if (!filterSource.isSet())
        filterSource = SourceWatch(filter, {{"enable", filterChanged}, {"update", filterChanged}}, this);
    return true;
}

void NightControls::disconnect() {
    for (auto& [key, input] : inputs)
        input.source.disconnect();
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

// Any thread: touches nothing but the controller's atomics and its queue.
void NightControls::changed(calldata_t* calldata, const char* field) {
    if (controller->selfChange.load(std::memory_order_acquire))
        return;
    auto* source = static_cast<obs_source_t*>(calldata_ptr(calldata, "source"));
    controller->operatorChanged(sourceUuid(source), QString::fromLatin1(field));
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
    if (controller->selfChange.load(std::memory_order_acquire))
        return;
    auto* item = static_cast<obs_sceneitem_t*>(calldata_ptr(calldata, "item"));
    if (!item || std::strcmp(obs_source_get_name(obs_sceneitem_get_source(item)), kNightCoverName) != 0)
        return;
    if (placementMustDiffer) {
        const Placement now = placementOf(item);
        std::lock_guard<std::mutex> lock(placementLock);
        if (curtainPlacement && *curtainPlacement == now)
            return;
        curtainPlacement = now;
    }
    controller->operatorChanged(QStringLiteral("night-curtain"), QStringLiteral("cover"));
}

void NightControls::operatorChange(const QString& id, const QString& field) {
    if (field == QLatin1String("cover")) {
        if (hasCurtainBaseline)
            curtainWasVisible = nightCurtainVisible();
    } else if (field == QLatin1String("mute")) {
        auto it = inputs.find(id);
        if (it == inputs.end() || !it->second.hasBaseline)
            return;
        if (OBSSourceAutoRelease source = it->second.source.get())
            it->second.wasMuted = obs_source_muted(source);
    } else if (field == QLatin1String("filter")) {
        OBSSourceAutoRelease filter = filterSource.get();
        if (filter && hasFilterBaseline)
            filterWasEnabled = obs_source_enabled(filter);
    }
}

QJsonObject NightControls::status() const {
    QJsonArray audio;
    for (const auto& [key, input] : inputs) {
        OBSSourceAutoRelease source = input.source.get();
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
    if (!hasCurtainBaseline) {
        curtainWasVisible = nightCurtainVisible();
        hasCurtainBaseline = true;
    }
}

void NightControls::captureInput(Input& input) {
    if (input.hasBaseline)
        return;
    if (OBSSourceAutoRelease source = input.source.get()) {
        input.wasMuted = obs_source_muted(source);
        input.hasBaseline = true;
    }
}

void NightControls::captureFilter(obs_source_t* filter) {
    if (!hasFilterBaseline && filter) {
        filterWasEnabled = obs_source_enabled(filter);
        hasFilterBaseline = true;
    }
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
        SelfChange own(controller->selfChange);
        success = setNightCurtainVisible(true);
    }
    return withSuccess(success);
}

QJsonObject NightControls::apply(bool night, const QString& mode) {
    OBSSourceAutoRelease filter = filterSource.get();
    // Only covering needs a curtain that is ready (on program, covering the
    // canvas): daybreak gives the operator's own values back whatever the
    // operator did to the curtain or the program scene in the night.
    bool ready = filter && (!night || nightCurtainReady()) && inputs.size() >= 2 &&
                 (mode == QLatin1String("open") || mode == QLatin1String("closed")) &&
                 filterSaturationUntouched(filter);
    for (const auto& [key, input] : inputs)
        ready = ready && input.source.get() != nullptr;
    if (!ready)
        return withSuccess(false);

    bool success = true;
    {
        SelfChange own(controller->selfChange);
        if (night) {
            captureCurtain();
            success = setNightCurtainVisible(mode == QLatin1String("closed"));
        } else {
            success = setNightCurtainVisible(hasCurtainBaseline ? curtainWasVisible : nightCurtainVisible());
            hasCurtainBaseline = false;
        }

        for (auto& [key, input] : inputs) {
            OBSSourceAutoRelease source = input.source.get();
            bool target = true;
            if (night) {
                captureInput(input);
            } else {
                target = input.hasBaseline ? input.wasMuted : obs_source_muted(source);
                input.hasBaseline = false;
            }
            obs_source_set_muted(source, target);
            success = success && obs_source_muted(source) == target;
        }

        bool enabled = false;
        if (night) {
            captureFilter(filter);
            enabled = mode == QLatin1String("open");
        } else {
            enabled = hasFilterBaseline ? filterWasEnabled : obs_source_enabled(filter);
            hasFilterBaseline = false;
        }
        obs_source_set_enabled(filter, enabled);
        success = success && obs_source_enabled(filter) == enabled;
    }
    return withSuccess(success);
}

// --- the night checkpoint ---------------------------------------------------------

QJsonObject NightControls::checkpoint() const {
    QJsonObject mutes;
    for (const auto& [key, input] : inputs)
        if (input.hasBaseline)
            mutes.insert(key, input.wasMuted);
    QJsonObject result{{QStringLiteral("mutes"), mutes}};
    if (hasFilterBaseline)
        result.insert(QStringLiteral("filter"), filterWasEnabled);
    if (hasCurtainBaseline)
        result.insert(QStringLiteral("curtain"), curtainWasVisible);
    return result;
}

void NightControls::restore(const QJsonObject& saved) {
    const QJsonObject mutes = saved.value(QStringLiteral("mutes")).toObject();
    for (auto& [key, input] : inputs) {
        input.hasBaseline = mutes.contains(key);
        input.wasMuted = input.hasBaseline && mutes.value(key).toBool(false);
    }
    hasFilterBaseline = saved.contains(QStringLiteral("filter"));
    filterWasEnabled = hasFilterBaseline && saved.value(QStringLiteral("filter")).toBool(false);
    hasCurtainBaseline = saved.contains(QStringLiteral("curtain"));
    curtainWasVisible = hasCurtainBaseline && saved.value(QStringLiteral("curtain")).toBool(false);
}

void NightControls::stage(const QJsonObject& action) {
    const QString kind = action.value(QStringLiteral("action")).toString();
    const bool nightfall =
        kind == QLatin1String("phase") && action.value(QStringLiteral("night")).toBool(false);
    if (kind == QLatin1String("privacy") || nightfall)
        captureCurtain();
    if (!nightfall)
        return;
    for (auto& [key, input] : inputs)
        captureInput(input);
    OBSSourceAutoRelease filter = filterSource.get();
    captureFilter(filter);
}

} // namespace ch
