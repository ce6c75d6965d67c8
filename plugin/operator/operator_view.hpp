// What the operator is shown beside the status line: why the controller is
// in HOLD, what AUTO lacked when it was refused, and the automation's last
// actions. Plain data and locale keys; the dock and the driver's status look
// the keys up in the module's locale.
#pragma once

#include "game_contact.hpp"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace ch {

// One text to show: a locale key and the value for its "%1", if it has one.
struct ViewText {
    QString key;
    QString argument;

    bool operator==(const ViewText& other) const { return key == other.key && argument == other.argument; }
};

// The text of a HOLD reason as the controller records it (the "reason" of
// its "hold" records and of recovery); musicSource tells an operator's change
// of the music from one of another source. A reason without a text of its
// own reads "HoldReason.Other" with the reason as its argument.
ViewText holdReasonText(const QString& reason, bool musicSource);

// What AUTO needs, as the controller knows it when the operator asks.
struct AutoFacts {
    bool helperOnline = false;
    bool helperFaulted = false;
    bool journalFailed = false;
    bool recoveryRan = false;
    bool journalDurable = false;
    // A controlled object is gone (a source removed, another scene collection).
    bool controlsLost = false;
    // OBS sends out a private copy of the broadcast scene (studio mode
    // duplicating scenes): no night would reach the audience.
    bool programCopy = false;
    // The night or privacy cover the plug-in put on is not what OBS sends out
    // (another scene on program, something over the curtain).
    bool nightOffAir = false;
    // Start-up recovery gave ownership up (the journal itself writes).
    bool ownershipGivenUp = false;
    // What the automation follows: in integration mode it must be a game
    // whose state the helper has read within the contact limit.
    GameFollowing game = GameFollowing::Offline;
};

enum class AutoRefusal {
    None,
    HelperOffline,
    JournalFailed,
    OwnershipGivenUp,
    SourcesLost,
    ProgramCopy,
    NightOffAir,
    SourcesNotReady,
    NotPaired,
    GameNotFollowed,
    JournalBusy,
};

// The first thing AUTO lacks, in the order the operator would put it right.
AutoRefusal autoRefusal(const AutoFacts& facts);
// The locale key saying so; empty for None.
QString autoRefusalKey(AutoRefusal refusal);
// The refusal as a stable code for other programs ("helper-offline", …;
// empty for None).
QString autoRefusalCode(AutoRefusal refusal);

// The automation's action that one executed proposal stands for: the privacy
// pass, a night (closed or open), daybreak, or the music's new level (gain
// when the proposal scales the operator's volume, else the volume itself).
ViewText executedText(const QString& action, bool night, const QString& mode, double level, bool success);

struct Activity {
    int64_t atMs = 0;
    ViewText text;
    // A HOLD entered: the text is its reason.
    bool hold = false;
};

// A locale key's text in the language shown (the key itself when it has none).
using TextLookup = std::function<QString(const QString& key)>;

// The text with its argument put in.
QString shown(const ViewText& text, const TextLookup& lookup);
// "HH:mm:ss text" in local time; a HOLD reads "HOLD: reason".
QString shown(const Activity& activity, const TextLookup& lookup);

class OperatorView {
public:
    static constexpr std::size_t kKeptActivities = 8;

    // HOLD entered for reason (also recorded as an activity).
    void held(const QString& reason, bool musicSource, int64_t atMs);
    // HOLD taken over from recovery (nothing happened this run yet).
    void recovered(const QString& reason);
    // AUTO granted: any refusal is over.
    void granted(int64_t atMs);
    // AUTO asked for and refused.
    void refused(AutoRefusal refusal) { refusal_ = refusal; }
    // A refusal is shown until what AUTO lacks changes.
    void follow(const AutoFacts& facts);
    void record(int64_t atMs, ViewText text, bool hold = false);

    const QString& holdCode() const { return holdCode_; }
    const ViewText& holdReason() const { return holdReason_; }
    AutoRefusal refusal() const { return refusal_; }
    // Newest first.
    const std::deque<Activity>& activities() const { return activities_; }

private:
    QString holdCode_ = QStringLiteral("starting");
    ViewText holdReason_ = holdReasonText(QStringLiteral("starting"), false);
    AutoRefusal refusal_ = AutoRefusal::None;
    std::deque<Activity> activities_;
};

} // namespace ch
