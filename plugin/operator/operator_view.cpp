#include "operator_view.hpp"

#include <QDateTime>

#include <cmath>
#include <utility>

namespace ch {

namespace {

struct ReasonKey {
    const char* reason;
    const char* key;
};

// Every reason the controller latches or recovers with. An operator's change
// of volume or mute is told apart for the music below.
constexpr ReasonKey kReasons[] = {
    {"starting", "HoldReason.Starting"},
    {"operator-HOLD", "HoldReason.OperatorHold"},
    {"operator-HOLD-panel", "HoldReason.OperatorHold"},
    {"operator-volume", "HoldReason.OperatorVolume"},
    {"operator-mute", "HoldReason.OperatorMute"},
    {"operator-filter", "HoldReason.OperatorFilter"},
    {"operator-cover-style", "HoldReason.OperatorCurtain"},
    {"operator-cover", "HoldReason.OperatorCurtain"},
    {"operator-bindings-prepared", "HoldReason.OperatorBindings"},
    {"operator-retry", "HoldReason.OperatorRetry"},
    {"operator-pair-again", "HoldReason.OperatorPairAgain"},
    {"helper-exit", "HoldReason.HelperExit"},
    {"heartbeat-timeout", "HoldReason.HeartbeatTimeout"},
    {"spawn-failed", "HoldReason.SpawnFailed"},
    {"oversize-ipc", "HoldReason.HelperMessage"},
    {"ipc-write-failed", "HoldReason.HelperUnreachable"},
    {"backend-authorization-unavailable", "HoldReason.BackendRefused"},
    {"source-prepare-failed", "HoldReason.SourcesNotReady"},
    {"ownership-journal-failed", "HoldReason.JournalFailed"},
    {"music-baseline-invalid", "HoldReason.MusicBaseline"},
    {"effect-readback-failed", "HoldReason.EffectNotApplied"},
    {"settled-HOLD", "HoldReason.Restarted"},
    {"prepared-unknown-HOLD", "HoldReason.InterruptedChange"},
    {"new-binding-HOLD", "HoldReason.NewBinding"},
    {"binding-changed", "HoldReason.BindingChanged"},
    {"music-missing", "HoldReason.MusicMissing"},
    {"corrupt-journal", "HoldReason.JournalUnreadable"},
    {"invalid-operator-checkpoint", "HoldReason.JournalUnreadable"},
    {"invalid-schema-or-binding", "HoldReason.JournalNotMatching"},
    {"invalid-restore-state", "HoldReason.JournalNotMatching"},
    {"invalid-mute-baseline", "HoldReason.JournalNotMatching"},
    {"missing-input", "HoldReason.InputMissing"},
    {"operator-start-afresh", "HoldReason.StartAfresh"},
    {"filter-settings-changed", "HoldReason.FilterChanged"},
    {"controlled-source-lost", "HoldReason.SourceLost"},
    {"source-missing", "HoldReason.SourceLost"},
    {"scene-collection-changed", "HoldReason.CollectionChanged"},
    {"scene-collection-other", "HoldReason.CollectionOther"},
    {"proposal-late", "HoldReason.ProposalLate"},
    {"helper-write-failed", "HoldReason.HelperWriteFailed"},
    {"helper-module-unavailable", "HoldReason.HelperModule"},
    {"helper-credential-store-unavailable", "HoldReason.CredentialStore"},
    {"studio-mode-program-copy", "HoldReason.ProgramCopy"},
    {"night-program-other-scene", "HoldReason.NightOtherScene"},
    {"night-item-over-curtain", "HoldReason.NightItemOverCurtain"},
    {"night-curtain-changed", "HoldReason.NightCurtainChanged"},
    {"night-transition-in-progress", "HoldReason.NightTransitionInProgress"},
    {"night-output-channel", "HoldReason.NightOutputChannel"},
    {"night-not-on-air", "HoldReason.NightNotOnAir"},
    {"night-picture-unread", "HoldReason.NightPictureUnread"},
    {"backend-unreachable", "HoldReason.BackendUnreachable"},
    {"backend-clock-off", "HoldReason.BackendClockOff"},
    {"backend-link-slow", "HoldReason.BackendLinkSlow"},
    {"backend-state-late", "HoldReason.BackendStateLate"},
    {"backend-not-paired", "HoldReason.BackendNotPaired"},
    {"game-not-followed", "HoldReason.GameNotFollowed"},
    {"helper-worker-stuck", "HoldReason.HelperWorkerStuck"},
};

} // namespace

ViewText holdReasonText(const QString& reason, bool musicSource) {
    if (musicSource && reason == QLatin1String("operator-volume"))
        return {QStringLiteral("HoldReason.MusicVolume"), {}};
    if (musicSource && reason == QLatin1String("operator-mute"))
        return {QStringLiteral("HoldReason.MusicMute"), {}};
    for (const ReasonKey& entry : kReasons)
        if (reason == QLatin1String(entry.reason))
            return {QString::fromLatin1(entry.key), {}};
    return {QStringLiteral("HoldReason.Other"), reason};
}

AutoRefusal autoRefusal(const AutoFacts& facts) {
    if (!facts.helperOnline || facts.helperFaulted)
        return AutoRefusal::HelperOffline;
    if (facts.journalFailed)
        return AutoRefusal::JournalFailed;
    if (facts.ownershipGivenUp)
        return AutoRefusal::OwnershipGivenUp;
    if (facts.controlsLost)
        return AutoRefusal::SourcesLost;
    if (facts.programCopy)
        return AutoRefusal::ProgramCopy;
    if (facts.nightOffAir)
        return AutoRefusal::NightOffAir;
    if (!facts.recoveryRan)
        return AutoRefusal::SourcesNotReady;
    if (facts.game == GameFollowing::Pairing)
        return AutoRefusal::NotPaired;
    if (facts.game == GameFollowing::NotFollowed)
        return AutoRefusal::GameNotFollowed;
    if (!facts.journalDurable)
        return AutoRefusal::JournalBusy;
    return AutoRefusal::None;
}

namespace {

// Each refusal's text key (the module's locale) and its code for other programs.
struct RefusalNames {
    AutoRefusal refusal;
    const char* key;
    const char* code;
};
constexpr RefusalNames kRefusalNames[] = {
    {AutoRefusal::HelperOffline, "AutoRefused.HelperOffline", "helper-offline"},
    {AutoRefusal::JournalFailed, "AutoRefused.JournalFailed", "journal-failed"},
    {AutoRefusal::SourcesLost, "AutoRefused.SourcesLost", "sources-lost"},
    {AutoRefusal::OwnershipGivenUp, "AutoRefused.OwnershipGivenUp", "ownership-given-up"},
    {AutoRefusal::ProgramCopy, "AutoRefused.ProgramCopy", "program-copy"},
    {AutoRefusal::NightOffAir, "AutoRefused.NightOffAir", "night-off-air"},
    {AutoRefusal::SourcesNotReady, "AutoRefused.SourcesNotReady", "sources-not-ready"},
    {AutoRefusal::NotPaired, "AutoRefused.NotPaired", "not-paired"},
    {AutoRefusal::GameNotFollowed, "AutoRefused.GameNotFollowed", "game-not-followed"},
    {AutoRefusal::JournalBusy, "AutoRefused.JournalBusy", "journal-busy"},
};

const RefusalNames* namesOf(AutoRefusal refusal) {
    for (const RefusalNames& names : kRefusalNames)
        if (names.refusal == refusal)
            return &names;
    return nullptr; // None
}

} // namespace

QString autoRefusalKey(AutoRefusal refusal) {
    const RefusalNames* names = namesOf(refusal);
    return names ? QString::fromLatin1(names->key) : QString();
}

QString autoRefusalCode(AutoRefusal refusal) {
    const RefusalNames* names = namesOf(refusal);
    return names ? QString::fromLatin1(names->code) : QString();
}

ViewText executedText(const QString& action, bool night, const QString& mode, double level, bool success) {
    if (!success)
        return {QStringLiteral("Activity.NotApplied"), {}};
    if (action == QLatin1String("privacy"))
        return {QStringLiteral("Activity.Privacy"), {}};
    if (action == QLatin1String("phase")) {
        if (!night)
            return {QStringLiteral("Activity.Daybreak"), {}};
        return {mode == QLatin1String("open") ? QStringLiteral("Activity.NightOpen")
                                              : QStringLiteral("Activity.NightClosed"),
                {}};
    }
    return {QStringLiteral("Activity.Music"), QString::number(std::lround(level * 100))};
}

QString shown(const ViewText& text, const TextLookup& lookup) {
    const QString pattern = lookup(text.key);
    return text.argument.isEmpty() ? pattern : pattern.arg(text.argument);
}

QString shown(const Activity& activity, const TextLookup& lookup) {
    const QString time = QDateTime::fromMSecsSinceEpoch(activity.atMs).toString(QStringLiteral("HH:mm:ss"));
    const QString text = shown(activity.text, lookup);
    return time + QLatin1Char(' ') +
           (activity.hold ? lookup(QStringLiteral("Activity.Hold")).arg(text) : text);
}

void OperatorView::held(const QString& reason, bool musicSource, int64_t atMs) {
    holdCode_ = reason;
    holdReason_ = holdReasonText(reason, musicSource);
    record(atMs, holdReason_, true);
}

void OperatorView::recovered(const QString& reason) {
    holdCode_ = reason;
    holdReason_ = holdReasonText(reason, false);
}

void OperatorView::granted(int64_t atMs) {
    refusal_ = AutoRefusal::None;
    record(atMs, {QStringLiteral("Activity.Auto"), {}});
}

void OperatorView::follow(const AutoFacts& facts) {
    if (refusal_ != AutoRefusal::None && autoRefusal(facts) != refusal_)
        refusal_ = AutoRefusal::None;
}

void OperatorView::record(int64_t atMs, ViewText text, bool hold) {
    activities_.push_front({atMs, std::move(text), hold});
    if (activities_.size() > kKeptActivities)
        activities_.pop_back();
}

} // namespace ch
