// The operator's night-phase settings that the plug-in must put back at
// daybreak (the baselines), and the decisions about them, as plain data:
// when a value is captured, when an operator's change replaces it, what
// daybreak restores, and their form in the night checkpoint. NightControls
// reads and writes OBS; these decide.
#pragma once

#include "proposal.hpp"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace ch {

struct NightBaselines {
    std::map<QString, bool> mutes; // input UUID -> muted, for inputs with a baseline
    std::optional<bool> filter;    // grayscale filter enabled
    std::optional<bool> curtain;   // curtain item visible
};

// What a night action sets, as the audience sees it: the rooms' inputs are
// muted, the curtain is shown only for a "closed" night and the grayscale
// only for an "open" one.
struct NightLook {
    bool muted = true;
    bool curtain = false;
    bool filter = false;
};

// "open" and "closed" are the night modes; anything else is none.
std::optional<NightLook> nightLook(const QString& mode);

// Which baselines a proposal about to execute needs captured first: the
// curtain for the privacy cover and for nightfall, everything for nightfall.
struct CaptureNeeds {
    bool curtain = false;
    bool inputsAndFilter = false;
};
CaptureNeeds capturesFor(const Proposal& proposal);

// Keeps `now` as the baseline unless one is held already.
void captureBaseline(std::optional<bool>& baseline, bool now);

// An accepted operator change: a held baseline takes the operator's new value.
void adoptBaseline(std::optional<bool>& baseline, bool now);

// Daybreak: the held baseline (consumed) or, without one, the value as it is.
bool releaseBaseline(std::optional<bool>& baseline, bool now);

// {"mutes": {uuid: bool}, "filter"?: bool, "curtain"?: bool}
QJsonObject toCheckpoint(const NightBaselines& baselines);

// The baselines of a checkpoint for the inputs now watched; mutes of other
// inputs are dropped, a missing key is no baseline, a non-boolean is false.
NightBaselines fromCheckpoint(const QJsonObject& checkpoint, const QStringList& inputs);

} // namespace ch
