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

bool ProposalPipeline::arrive(const QJsonObject& message) {
    const QJsonObject id{{QStringLiteral("id"), message.value(QStringLiteral("id")).toString()}};
    // The helper's times, read on the wall clock as it is now, move onto the
    // pipeline's clock (the same value unless the wall clock was stepped).
    QJsonObject proposal = message;
    if (const int64_t stepped = clock.stepped(); stepped != 0)
        for (const QString& key : {QStringLiteral("due"), QStringLiteral("expires")}) {
            const QJsonValue value = proposal.value(key);
            if (value.isDouble())
                proposal.insert(key, value.toDouble() - static_cast<double>(stepped));
        }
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
        QJsonObject fields = id;
        fields.insert(QStringLiteral("arrived"), true);
        host.log(QStringLiteral("proposal-late"), fields);
        host.latch(QStringLiteral("proposal-late"));
        return false;
    }
    case ProposalVerdict::Queued:
        queue.push_back(proposal);
        host.log(QStringLiteral("queued"), id);
        break;
    }
    return false;
}

void ProposalPipeline::runDue() {
    std::vector<QJsonObject> working;
    working.swap(queue);
    for (const QJsonObject& entry : working) {
        if (entry.value(QStringLiteral("due")).toDouble(0) <= static_cast<double>(clock.now()))
            execute(entry);
        else
            queue.push_back(entry);
    }
}

bool ProposalPipeline::dueProposalWaiting() const {
    const double now = static_cast<double>(clock.now());
    return std::any_of(queue.begin(), queue.end(), [now](const QJsonObject& waiting) {
        return waiting.value(QStringLiteral("due")).toDouble(0) <= now;
    });
}

void ProposalPipeline::releaseAcknowledgement(bool durable) {
    if (pendingAck.isEmpty() || !durable)
        return;
    host.send(pendingAck);
    host.log(QStringLiteral("ack-durable"), pendingAck);
    pendingAck = QJsonObject();
}

void ProposalPipeline::rejectExecution(const QString& id) {
    host.log(QStringLiteral("execution-rejected"), {{QStringLiteral("id"), id}});
    ownership.save(night, authority.epoch(), true);
}

void ProposalPipeline::execute(const QJsonObject& proposal) {
    const QString id = proposal.value(QStringLiteral("id")).toString();
    const QString action = proposal.value(QStringLiteral("action")).toString();
    const bool privacy = action == QLatin1String("privacy");
    const bool privacyPass = privacy && !ownership.curtainOverride;
    const QJsonObject idField{{QStringLiteral("id"), id}};

    // Authority, health and freshness, then the action itself.
    const bool healthy = host.executionHealthy() && !ownership.failed;
    switch (checkExecution(proposal, context(), healthy)) {
    case ExecutionVerdict::Rejected:
        rejectExecution(id);
        return;
    case ExecutionVerdict::Late:
        // The helper will not propose it again in this epoch: dropping it
        // quietly would leave AUTO on while its change never happens.
        rejectExecution(id);
        host.latch(QStringLiteral("proposal-late"));
        return;
    case ExecutionVerdict::InvalidAction:
        host.log(QStringLiteral("invalid-action"), idField);
        return;
    case ExecutionVerdict::Execute:
        break;
    }

    OBSSourceAutoRelease music = musicSource();
    if (!music && !privacyPass) {
        // The helper will not propose it again: HOLD says so at once.
        host.log(QStringLiteral("source-missing"), idField);
        host.latch(QStringLiteral("source-missing"));
        return;
    }

    double target = -1;
    // A gain scales the operator's own volume, which may be above 1.0; a
    // plain volume is the helper's own and stays within 0..1.
    double ceiling = 1;
    if (action.isEmpty()) {
        if (proposal.contains(QStringLiteral("gain"))) {
            const double gain = proposal.value(QStringLiteral("gain")).toDouble(-1);
            if (proposal.contains(QStringLiteral("volume")) || gain < 0 || gain > 1 ||
                !ownership.musicBaseline || ownership.musicUUID != sourceUuid(music)) {
                host.latch(QStringLiteral("music-baseline-invalid"));
                return;
            }
            ceiling = std::max(1.0, static_cast<double>(*ownership.musicBaseline));
            target = gain * static_cast<double>(*ownership.musicBaseline);
        } else {
            target = proposal.value(QStringLiteral("volume")).toDouble(-1);
        }
        if (!(target >= 0 && target <= ceiling)) {
            host.log(QStringLiteral("invalid-volume"), {});
            return;
        }
    }

    // A change due while the music fades ends the fade where it is (a new
    // music change then fades on from there); it runs once that fade's
    // acknowledgement is durable, as behind any other.
    if (fade) {
        finishFade(QStringLiteral("superseded"));
        queue.push_back(proposal);
        return;
    }

    // Deferral: one acknowledgement at a time, in arrival order (a due
    // proposal that had to wait keeps its place: the journal may become idle
    // between two proposals of one pass, and the later one must not stage
    // first), and only once the planned change is on disk.
    if (!pendingAck.isEmpty() || dueProposalWaiting() ||
        !ownership.stage(proposal, night, authority.epoch())) {
        if (ownership.waiting == id && staged.id != id)
            staged = {id, nowMs()};
        queue.push_back(proposal);
        return;
    }
    if (prepared.id != id)
        prepared = {id, nowMs()};
    if (applyPausedUntilMs > monotonicMs()) {
        queue.push_back(proposal);
        return;
    }

    const double level = proposal.contains(QStringLiteral("gain"))
                             ? proposal.value(QStringLiteral("gain")).toDouble()
                             : target;
    if (action.isEmpty()) {
        startFade(proposal, target, level, music);
        return;
    }
    const QJsonObject effects = privacy ? night.protect()
                                        : night.apply(proposal.value(QStringLiteral("night")).toBool(),
                                                      proposal.value(QStringLiteral("mode")).toString());
    const int64_t appliedAt = nowMs();
    const QJsonValue actual =
        music ? QJsonValue(static_cast<double>(obs_source_get_volume(music))) : QJsonValue(QJsonValue::Null);
    music = nullptr;
    complete(proposal, effects, effects.value(QStringLiteral("success")).toBool(false), actual, level,
             {{QStringLiteral("applied"), static_cast<double>(appliedAt)}}, {}, false);
}

bool ProposalPipeline::writeStep(obs_source_t* music, double volume) {
    {
        SelfChange own(selfChange);
        obs_source_set_volume(music, static_cast<float>(volume));
    }
    return std::fabs(static_cast<double>(obs_source_get_volume(music)) - volume) < kReadBackTolerance;
}

bool ProposalPipeline::startFade(const QJsonObject& proposal, double target, double level,
                                 obs_source_t* music) {
    const int64_t startedAt = monotonicMs();
    fade =
        RunningFade{proposal, MusicFade(static_cast<double>(obs_source_get_volume(music)), target, startedAt),
                    level, nowMs(), true};
    // Executed from its first step: the same id arriving again is a duplicate.
    ownership.completed.insert(proposal.value(QStringLiteral("id")).toString());
    fade->readBack = writeStep(music, fade->curve.step(startedAt));
    if (fade->curve.done() || !fade->readBack) {
        finishFade({});
        return false;
    }
    host.log(QStringLiteral("fade-started"),
             {{QStringLiteral("id"), proposal.value(QStringLiteral("id"))},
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
    fade->readBack = writeStep(music, fade->curve.step(monotonicMs()));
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
    const QJsonValue actual =
        music ? QJsonValue(static_cast<double>(obs_source_get_volume(music))) : QJsonValue(QJsonValue::Null);
    const bool reached =
        actual.isDouble() && std::fabs(actual.toDouble() - ended.curve.target()) < kReadBackTolerance;
    QJsonObject timing{{QStringLiteral("applied"), static_cast<double>(ended.appliedAtMs)},
                       {QStringLiteral("faded"), static_cast<double>(nowMs())}};
    QJsonObject fadeFields{{QStringLiteral("from"), ended.curve.from()},
                           {QStringLiteral("to"), ended.curve.target()},
                           {QStringLiteral("ms"), static_cast<double>(ended.curve.durationMs())},
                           {QStringLiteral("steps"), ended.curve.steps()}};
    if (!stoppedBy.isEmpty())
        fadeFields.insert(QStringLiteral("stoppedBy"), stoppedBy);
    // Stopped on purpose (a HOLD, a newer change), the fade did what it was
    // asked to until then: no failure to latch, but no success to report.
    complete(ended.proposal, {}, stoppedBy.isEmpty() ? ended.readBack && reached : false, actual, ended.level,
             timing, fadeFields, !stoppedBy.isEmpty());
}

void ProposalPipeline::complete(const QJsonObject& proposal, const QJsonObject& effects, bool success,
                                const QJsonValue& actual, double level, QJsonObject timing,
                                const QJsonObject& fadeFields, bool stoppedOnPurpose) {
    const QString id = proposal.value(QStringLiteral("id")).toString();
    const QString action = proposal.value(QStringLiteral("action")).toString();
    const bool privacy = action == QLatin1String("privacy");
    ownership.completed.insert(id);

    const QJsonObject ack{{QStringLiteral("type"), QStringLiteral("ack")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("actual"), actual},
                          {QStringLiteral("epoch"), authority.epoch()},
                          {QStringLiteral("success"), success},
                          {QStringLiteral("effects"), effects}};
    ownership.save(night, authority.epoch(), true);
    QJsonObject executed = ack;
    timing.insert(QStringLiteral("staged"), staged.id == id ? static_cast<double>(staged.atMs) : -1.0);
    timing.insert(QStringLiteral("prepared"), static_cast<double>(prepared.atMs));
    executed.insert(QStringLiteral("timing"), timing);
    if (!fadeFields.isEmpty())
        executed.insert(QStringLiteral("fade"), fadeFields);
    host.log(QStringLiteral("executed"), executed);
    pendingAck = ack;
    if (stoppedOnPurpose)
        return; // the HOLD or the next change has its own line in the dock
    host.acted(executedText(privacy ? QStringLiteral("privacy") : action,
                            proposal.value(QStringLiteral("night")).toBool(),
                            proposal.value(QStringLiteral("mode")).toString(), level, success));
    if (!success)
        host.latch(QStringLiteral("effect-readback-failed"));
}

} // namespace ch
