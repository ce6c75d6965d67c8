// The one object through which the plug-in changes the night-phase settings
// of OBS (the controlled sources' mute state, the grayscale filter on the
// broadcast scene, the night curtain's visibility), watches them for the
// operator's own changes, and keeps the operator's values (baselines) to put
// back at daybreak.
#pragma once

#include <QJsonObject>
#include <QString>

#include <obs.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ch {

class Controller;

// A weak reference to a watched OBS object together with its signal
// connections: disconnecting (or destroying) the watch breaks exactly those
// connections while the object lives, and releases the reference.
class SourceWatch {
public:
    using Signal = std::pair<const char*, signal_callback_t>;

    SourceWatch() = default;
    SourceWatch(obs_source_t* source, std::vector<Signal> connections, void* data);
    ~SourceWatch() { disconnect(); }
    SourceWatch(SourceWatch&& other) noexcept { *this = std::move(other); }
    SourceWatch& operator=(SourceWatch&& other) noexcept;
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    void disconnect();
    bool isSet() const { return weak != nullptr; }
    // A strong reference while the object lives, else null.
    OBSSourceAutoRelease get() const { return obs_weak_source_get_source(weak); }

private:
    OBSWeakSourceAutoRelease weak;
    std::vector<Signal> connections;
    void* data = nullptr;
};

class NightControls {
public:
    struct Input {
        SourceWatch source;
        bool wasMuted = false;
        bool hasBaseline = false;
    };

    explicit NightControls(Controller* owner) : controller(owner) {}
    ~NightControls() { disconnect(); }
    NightControls(const NightControls&) = delete;
    NightControls& operator=(const NightControls&) = delete;

    // Finds (and, for the filter, creates) every night object and watches it.
    bool prepare();
    void disconnect();
    QJsonObject status() const;
    // Adopts an accepted operator change into a held baseline.
    void operatorChange(const QString& id, const QString& field);

    // The privacy cover: the curtain alone.
    QJsonObject protect();
    // Nightfall ("open": grayscale, "closed": curtain) or daybreak.
    QJsonObject apply(bool night, const QString& mode);
    QJsonObject checkpoint() const;
    void restore(const QJsonObject& checkpoint);
    // Captures the baselines the action is about to need.
    void stage(const QJsonObject& action);

    int inputCount() const { return static_cast<int>(inputs.size()); }

private:
    static void muteChanged(void* data, calldata_t* calldata);
    static void volumeChanged(void* data, calldata_t* calldata);
    static void filterChanged(void* data, calldata_t* calldata);
    static void curtainSourceChanged(void* data, calldata_t* calldata);
    static void curtainShownOrHidden(void* data, calldata_t* calldata);
    static void curtainTransformed(void* data, calldata_t* calldata);
    void curtainChanged(calldata_t* calldata, bool placementMustDiffer);
    void changed(calldata_t* calldata, const char* field);

    void captureCurtain();
    void captureInput(Input& input);
    void captureFilter(obs_source_t* filter);
    QJsonObject withSuccess(bool success) const;

    // Where the curtain item is placed, as last seen: libobs also signals
    // "item_transform" when it merely recomputes an item (a picture that
    // finished loading, an item shown), which is no operator's change.
    struct Placement {
        obs_transform_info info{};
        obs_sceneitem_crop crop{};
        bool operator==(const Placement& other) const;
    };
    static Placement placementOf(obs_sceneitem_t* item);
    void rememberCurtainPlacement();

    Controller* controller;
    std::mutex placementLock;
    std::optional<Placement> curtainPlacement;
    std::map<QString, Input> inputs;
    SourceWatch filterSource;
    SourceWatch sceneSource;
    SourceWatch curtainSource;
    bool filterWasEnabled = false;
    bool hasFilterBaseline = false;
    bool curtainWasVisible = false;
    bool hasCurtainBaseline = false;
};

} // namespace ch
