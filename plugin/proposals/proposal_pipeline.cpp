#include "proposal_pipeline.hpp"

#include "clock.hpp"
#include "night/night_controls.hpp"
#include "obs/self_change.hpp"
#include "ownership/native_ownership.hpp"
#include "sources/source_bindings.hpp"

#include <obs.hpp>

#include <algorithm>
#include <cmath>

namespace ch {
namespace {

constexpr double kReadBackTolerance = 0.0001;

// The music's volume as OBS reports it, null without a music source.
QJsonValue volumeOf(obs_source_t* music) {
    return music ? QJsonValue(static_cast<double>(obs_source_get_volume(music)))
                 : QJsonValue(QJsonValue::Null);
}

} // namespace

ProposalPipeline::ProposalPipeline(PipelineHost& owner, const Authority& decides, NativeOwnership& owned,
                                   NightControls& nightControls, std::atomic<bool>& ownChanges)
    : host(owner), authority(decides), ownership(owned), night(nightControls), selfChange(ownChanges) {}

ProposalContext ProposalPipeline::context() const {
    ProposalContext context;
    context.hold = authority.hold();
    context.epoch = authority.epoch();
    context.nowMs = static_cast<double>(clock.now());
    context.queue = &queue;
    context.curtainOverride = ownership.curtainOverride;
    context.completed = &ownership.completed;
    return context;
}

bool ProposalPipeline::arrive(Proposal proposal) {
    const QJsonObject id{{QStringLiteral("id"), proposal.id}};
    // The helper's times, read on the wall clock as it is now, move onto the
    // pipeline's clock (the same value unless the wall clock was stepped).
    if (const int64_t stepped = clock.stepped(); stepped != 0)
        proposal.moveTimes(-static_cast<double>(stepped));
    switch (checkProposal(proposal, context())) {
    case ProposalVerdict::Duplicate:
        host.log(QStringLiteral("duplicate"), id);
        return true;
    case ProposalVerdict::DuplicatePending:
        host.log(QStringLiteral("duplicate-pending"), id);
        return true;
    case ProposalVerdict::Rejected: {
        QJsonObject fields = id;
        fields.insert(QStringLiteral("hold"), authority.hold());
        host.log(QStringLiteral("proposal-rejected"), fields);
        return true;
    }
    case ProposalVerdict::Late: {
        // Expired before it arrived, under AUTO: the helper will not propose
        // it again in this epoch, so dropping it would leave AUTO on while
        // its change (a night's mutes, say) never happens.
        // Refused as every refused arrival is recorded (tools count these),
        // then the HOLD that says why.
        QJsonObject fields = id;
        fields.insert(QStringLiteral("hold"), authority.hold());
        fields.insert(QStringLiteral("late"), true);
        host.log(QStringLiteral("proposal-rejected"), fields);
        host.latch(QStringLiteral("proposal-late"));
        return false;
    }
    case ProposalVerdict::Queued:
        queue.push_back(std::move(proposal));
        host.log(QStringLiteral("queued"), id);
        break;
    }
    return false;
}

void ProposalPipeline::runDue() {
    std::vector<Proposal> working;
    working.swap(queue);
    for (const Proposal& entry : working) {
        if (entry.dueBy(static_cast<double>(clock.now())))
            execute(entry);
        else
            queue.push_back(entry);
    }
}

bool ProposalPipeline::dueProposalWaiting() const {
    const double now = static_cast<double>(clock.now());
    return std::any_of(queue.begin(), queue.end(),
                       [now](const Proposal& waiting) { return waiting.dueBy(now); });
}

void ProposalPipeline::releaseAcknowledgement(bool durable) {
    if (pendingAck.isEmpty() || !durable || ackAwaitsPicture)
        return;
    host.send(pendingAck);
    host.log(QStringLiteral("ack-durable"), pendingAck);
    pendingAck = QJsonObject();
    ackAwaitsPicture = false;
}

void ProposalPipeline::pictureNeverShowed(const QString& reason) {
    if (!acknowledgementAwaitsPicture())
        return;
    ackAwaitsPicture = false;
    pendingAck.insert(QStringLiteral("success"), false);
    QJsonObject effects = pendingAck.value(QStringLiteral("effects")).toObject();
    effects.insert(QStringLiteral("success"), false);
    effects.insert(QStringLiteral("onAir"), reason);
    pendingAck.insert(QStringLiteral("effects"), effects);
    host.log(
        QStringLiteral("cover-not-on-air"),
        {{QStringLiteral("id"), pendingAck.value(QStringLiteral("id"))}, {QStringLiteral("reason"), reason}});
}

void ProposalPipeline::rejectExecution(const QString& id) {
    host.log(QStringLiteral("execution-rejected"), {{QStringLiteral("id"), id}});
    ownership.save(night, authority.epoch(), true);
}

void ProposalPipeline::execute(const Proposal& proposal) {
    if (!passesChecks(proposal))
        return;
    OBSSourceAutoRelease music = musicSource();
    MusicPlan plan;
    if (!canApply(proposal, music, plan))
        return;
    // A change due while the music fades ends the fade where it is (a new
    // music change then fades on from there); it runs once that fade's
    // acknowledgement is durable, as behind any other.
    if (fade) {
        finishFade(QStringLiteral("superseded"));
        queue.push_back(proposal);
        return;
    }
    if (!readyToApply(proposal)) {
        queue.push_back(proposal);
        return;
    }
    if (proposal.music())
        startFade(proposal, plan, music);
    else
        applyNight(proposal, std::move(music));
}

bool ProposalPipeline::passesChecks(const Proposal& proposal) {
    const bool healthy = host.executionHealthy() && !ownership.failed;
    switch (checkExecution(proposal, context(), healthy)) {
    case ExecutionVerdict::Rejected:
        rejectExecution(proposal.id);
        return false;
    case ExecutionVerdict::Late:
        // The helper will not propose it again in this epoch: dropping it
        // quietly would leave AUTO on while its change never happens.
        rejectExecution(proposal.id);
        host.latch(QStringLiteral("proposal-late"));
        return false;
    case ExecutionVerdict::InvalidAction:
        host.log(QStringLiteral("invalid-action"), {{QStringLiteral("id"), proposal.id}});
        return false;
    case ExecutionVerdict::Execute:
        break;
    }
    return true;
}

bool ProposalPipeline::canApply(const Proposal& proposal, obs_source_t* music, MusicPlan& plan) {
    // The privacy cover needs no music (the checks let it through only while
    // the operator does not hold the curtain).
    if (!music && !proposal.privacy()) {
        // The helper will not propose it again: HOLD says so at once.
        host.log(QStringLiteral("source-missing"), {{QStringLiteral("id"), proposal.id}});
        host.latch(QStringLiteral("source-missing"));
        return false;
    }
    if (!proposal.music())
        return true;
    plan = planMusic(proposal, ownership.musicBaseline, ownership.musicUUID == sourceUuid(music));
    switch (plan.verdict) {
    case MusicPlan::Verdict::BaselineInvalid:
        host.latch(QStringLiteral("music-baseline-invalid"));
        return false;
    case MusicPlan::Verdict::InvalidVolume:
        host.log(QStringLiteral("invalid-volume"), {});
        return false;
    case MusicPlan::Verdict::Fade:
        break;
    }
    return true;
}

bool ProposalPipeline::readyToApply(const Proposal& proposal) {
    // A due proposal that had to wait keeps its place: the journal may become
    // idle between two proposals of one pass, and the later one must not
    // stage first.
    if (!pendingAck.isEmpty() || dueProposalWaiting() ||
        !ownership.stage(proposal, night, authority.epoch())) {
        if (ownership.waiting == proposal.id && staged.id != proposal.id)
            staged = {proposal.id, nowMs()};
        return false;
    }
    if (prepared.id != proposal.id)
        prepared = {proposal.id, nowMs()};
    return applyPausedUntilMs <= monotonicMs();
}

void ProposalPipeline::applyNight(const Proposal& proposal, OBSSourceAutoRelease music) {
    Outcome outcome;
    outcome.effects = proposal.privacy() ? night.protect() : night.apply(proposal.nightfall(), proposal.mode);
    outcome.success = outcome.effects.value(QStringLiteral("success")).toBool(false);
    const int64_t appliedAt = nowMs();
    outcome.actual = volumeOf(music);
    music = nullptr;
    complete(proposal, outcome,
             {0, {{QStringLiteral("applied"), static_cast<double>(appliedAt)}}, {}, false});
}

bool ProposalPipeline::writeStep(obs_source_t* music, double volume) {
    {
        SelfChange own(selfChange);
        obs_source_set_volume(music, static_cast<float>(volume));
    }
    return std::fabs(static_cast<double>(obs_source_get_volume(music)) - volume) < kReadBackTolerance;
}

bool ProposalPipeline::startFade(const Proposal& proposal, const MusicPlan& plan, obs_source_t* music) {
    const int64_t startedAt = monotonicMs();
    fade = RunningFade{proposal,
                       MusicFade(static_cast<double>(obs_source_get_volume(music)), plan.target, startedAt),
                       plan.level, nowMs(), true};
    // Executed from its first step: the same id arriving again is a duplicate.
    ownership.completed.insert(proposal.id);
    fade->written = fade->curve.step(startedAt);
    fade->readBack = writeStep(music, fade->written);
    if (fade->curve.done() || !fade->readBack) {
        finishFade({});
        return false;
    }
    host.log(QStringLiteral("fade-started"),
             {{QStringLiteral("id"), proposal.id},
              {QStringLiteral("from"), fade->curve.from()},
              {QStringLiteral("to"), fade->curve.target()},
              {QStringLiteral("ms"), static_cast<double>(fade->curve.durationMs())}});
    host.fadeStarted();
    return true;
}

void ProposalPipeline::stepFade() {
    if (!fade)
        return;
    // An operator's change waiting to be handled, a fault: nothing more is
    // written; the HOLD that follows stops the fade where it is.
    if (authority.hold() || !host.executionHealthy() || ownership.failed)
        return;
    OBSSourceAutoRelease music = musicSource();
    if (!music) {
        finishFade(QStringLiteral("source-missing"));
        return;
    }
    // The music is not where the last step left it: the operator's hand,
    // whose report may still wait in the queue (or never come: a change made
    // on another thread while the plug-in's own write was flagged). The fade
    // stops before it writes over the operator's value, which is adopted.
    if (std::fabs(static_cast<double>(obs_source_get_volume(music)) - fade->written) >= kReadBackTolerance) {
        const QString source = sourceUuid(music);
        music = nullptr;
        finishFade(QStringLiteral("operator"));
        host.operatorChanged(source, QStringLiteral("volume"));
        return;
    }
    const double step = fade->curve.step(monotonicMs());
    fade->readBack = writeStep(music, step);
    fade->written = step;
    if (fade->curve.done() || !fade->readBack)
        finishFade({});
}

void ProposalPipeline::clear() {
    if (fade)
        finishFade(QStringLiteral("hold"));
    queue.clear();
}

void ProposalPipeline::abandon() {
    fade.reset();
    queue.clear();
}

void ProposalPipeline::finishFade(const QString& stoppedBy) {
    RunningFade ended = std::move(*fade);
    fade.reset();
    OBSSourceAutoRelease music = musicSource();
    Outcome outcome;
    outcome.actual = volumeOf(music);
    const bool reached = outcome.actual.isDouble() &&
                         std::fabs(outcome.actual.toDouble() - ended.curve.target()) < kReadBackTolerance;
    // Stopped on purpose (a HOLD, a newer change), the fade did what it was
    // asked to until then: no failure to latch, but no success to report.
    outcome.success = stoppedBy.isEmpty() && ended.readBack && reached;
    Details details{ended.level,
                    {{QStringLiteral("applied"), static_cast<double>(ended.appliedAtMs)},
                     {QStringLiteral("faded"), static_cast<double>(nowMs())}},
                    {{QStringLiteral("from"), ended.curve.from()},
                     {QStringLiteral("to"), ended.curve.target()},
                     {QStringLiteral("ms"), static_cast<double>(ended.curve.durationMs())},
                     {QStringLiteral("steps"), ended.curve.steps()}},
                    !stoppedBy.isEmpty()};
    if (!stoppedBy.isEmpty())
        details.fade.insert(QStringLiteral("stoppedBy"), stoppedBy);
    complete(ended.proposal, outcome, details);
}

void ProposalPipeline::complete(const Proposal& proposal, const Outcome& outcome, const Details& details) {
    ownership.completed.insert(proposal.id);
    const QJsonObject ack = acknowledgement(proposal, outcome, authority.epoch());
    ownership.save(night, authority.epoch(), true);
    host.log(QStringLiteral("executed"), executedRecord(ack, proposal.id, details));
    pendingAck = ack;
    // A cover counts as put on once the program's picture shows it.
    ackAwaitsPicture = outcome.success && (proposal.privacy() || proposal.nightfall());
    if (details.stoppedOnPurpose)
        return; // the HOLD or the next change has its own line in the dock
    host.acted(executedText(actionName(proposal.action), proposal.night.value_or(false), proposal.mode,
                            details.level, outcome.success));
    if (!outcome.success)
        host.latch(QStringLiteral("effect-readback-failed"));
}

QJsonObject ProposalPipeline::executedRecord(const QJsonObject& ack, const QString& id,
                                             const Details& details) const {
    QJsonObject executed = ack;
    QJsonObject timing = details.timing;
    timing.insert(QStringLiteral("staged"), staged.id == id ? static_cast<double>(staged.atMs) : -1.0);
    timing.insert(QStringLiteral("prepared"), static_cast<double>(prepared.atMs));
    executed.insert(QStringLiteral("timing"), timing);
    if (!details.fade.isEmpty())
        executed.insert(QStringLiteral("fade"), details.fade);
    return executed;
}

} // namespace ch
