// The one object through which the plug-in changes the night-phase settings
// of OBS (the controlled sources' mute state, the grayscale filter on the
// broadcast scene, the night curtain's visibility), watches them for the
// operator's own changes, and keeps the operator's values (baselines) to put
// back at daybreak.
#pragma once

#include "night_baselines.hpp"
#include "on_air.hpp"
#include "obs/source_watch.hpp"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <obs.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace ch {

class NightControls {
public:
    // An operator's change of a watched setting: the source's UUID (or
    // "night-curtain") and the field. Called on any thread.
    using ChangeReport = std::function<void(const QString& source, const QString& field)>;

    // Changes made while selfChange is set are the plug-in's own and are not
    // reported.
    NightControls(std::atomic<bool>& ownChanges, ChangeReport onChange)
        : selfChange(ownChanges), report(std::move(onChange)) {}
    ~NightControls() { disconnect(); }
    NightControls(const NightControls&) = delete;
    NightControls& operator=(const NightControls&) = delete;

    // Finds (and, for the filter, creates) every night object and watches it;
    // watches of objects OBS has destroyed since are taken up again.
    bool prepare();
    void disconnect();
    // What of the prepared night objects OBS no longer has (the inputs by
    // UUID, "night-filter", "night-curtain", "broadcast-scene",
    // "night-curtain-item"); {"not-prepared"} before a preparation.
    QStringList missing() const;
    // Prepared, and every watched object still there.
    bool intact() const { return missing().isEmpty(); }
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
    void stage(const Proposal& proposal);

    // The UUID of the grayscale filter when this run made it (none was on
    // the broadcast scene: the first preparation, or the operator deleted
    // it); empty when the filter was found and adopted.
    const QString& filterMadeAnew() const { return filterMadeAnew_; }

    // What the plug-in has put on air and must stay there (set by protect
    // and apply; after a restart, what the restored baselines show).
    NightCover cover() const { return cover_; }
    // Counts every time protect, apply or restore put a cover on (or took
    // it off): the picture is looked for anew from each.
    int coverChanges() const { return coverChanges_; }
    // What OBS sends out now, for onAirFault.
    OnAirFacts onAir() const;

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
    void captureInput(const QString& key, const SourceWatch& input);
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

    std::atomic<bool>& selfChange;
    ChangeReport report;
    std::mutex placementLock;
    std::optional<Placement> curtainPlacement;
    std::map<QString, SourceWatch> inputs; // by UUID
    SourceWatch filterSource;
    SourceWatch sceneSource;
    SourceWatch curtainSource;
    bool armed = false;
    NightBaselines baselines;
    NightCover cover_ = NightCover::None;
    int coverChanges_ = 0;
    QString filterMadeAnew_;
};

} // namespace ch
