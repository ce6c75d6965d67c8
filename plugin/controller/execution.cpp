// Where a proposal from the helper changes OBS: the tick's queue step and
// the execution of one due proposal.
#include "controller.hpp"

#include "json_values.hpp"
#include "proposals.hpp"
#include "obs/self_change.hpp"
#include "sources/source_bindings.hpp"

#include <obs.hpp>

#include <algorithm>
#include <cmath>

namespace ch {
namespace {

// OBS keeps volumes as float while targets are computed as double, so a read-back is rarely
// bit-equal. A target of 0.3 comes back as about 0.30000001, far inside this margin.
constexpr double kReadBackTolerance = 0.0001;

} // namespace

// The queue is swapped out first because execute may put a proposal back. Those land in the
// emptied queue, not in the vector being walked, and wait for the next call instead of being
// retried in this one. An entry without a numeric "due" reads as 0 and is therefore due at once.
void Controller::runDueProposals() {
    std::vector<QJsonObject> working;
    working.swap(queue);
    for (const QJsonObject& entry : working) {
        if (entry.value(QStringLiteral("due")).toDouble(0) <= static_cast<double>(nowMs()))
            execute(entry);
        else
            queue.push_back(entry);
    }
}

void Controller::rejectExecution(const QString& id) {
    log(QStringLiteral("execution-rejected"), {{QStringLiteral("id"), id}});
    ownership.save(nightControls, epoch, true);
}

// A proposal is either dropped, put back on the queue unchanged, or carried out and acknowledged
// through pendingAck. The checks run before anything is staged, and they run again on each retry,
// so a proposal that was deferred can still be refused later.
void Controller::execute(const QJsonObject& proposal) {
    const QString id = proposal.value(QStringLiteral("id")).toString();
    const QString action = proposal.value(QStringLiteral("action")).toString();
    const bool privacy = action == QLatin1String("privacy");
    const bool privacyPass = privacy && !ownership.curtainOverride;
    const QJsonObject idField{{QStringLiteral("id"), id}};

    // Authority, health and freshness, then the action itself.
    const bool healthy =
        operatorChanges.load() == 0 && !journalFaulted && !ownership.failed && online && !faulted;
    switch (checkExecution(proposal, proposalContext(), healthy)) {
    case ExecutionVerdict::Rejected:
        rejectExecution(id);
        return;
    case ExecutionVerdict::InvalidAction:
        log(QStringLiteral("invalid-action"), idField);
        return;
    case ExecutionVerdict::Execute:
        break;
    }
    const bool phase = action == QLatin1String("phase");

    // The privacy pass works on the curtain alone, so it goes ahead without a music source. The
    // acknowledgement then carries null as its actual volume.
    OBSSourceAutoRelease music = musicSource();
    if (!music && !privacyPass) {
        log(QStringLiteral("source-missing"), idField);
        return;
    }

    double target = -1;
    // A gain scales the operator's own volume, which may be above 1.0; a
    // plain volume is the helper's own and stays within 0..1.
    double ceiling = 1;
    if (action.isEmpty()) {
        // The baseline must belong to the very source being changed, or the gain would scale
        // another source's volume. With a baseline of 1.5, a gain of 0.5 gives a target of 0.75
        // under a ceiling of 1.5. With a baseline of 0.4 the ceiling stays 1.0 and the same gain
        // gives 0.2. A gain that is missing its number reads as -1 and latches.
        if (proposal.contains(QStringLiteral("gain"))) {
            const double gain = proposal.value(QStringLiteral("gain")).toDouble(-1);
            if (proposal.contains(QStringLiteral("volume")) || gain < 0 || gain > 1 ||
                !ownership.musicBaseline || ownership.musicUUID != sourceUuid(music)) {
                latch(QStringLiteral("music-baseline-invalid"));
                return;
            }
            ceiling = std::max(1.0, static_cast<double>(*ownership.musicBaseline));
            target = gain * static_cast<double>(*ownership.musicBaseline);
        } else {
            target = proposal.value(QStringLiteral("volume")).toDouble(-1);
        }
        // Written as a negated range so that NaN, which fails every comparison, is refused too. A
        // missing volume reads as -1 and ends here as well.
        if (!(target >= 0 && target <= ceiling)) {
            log(QStringLiteral("invalid-volume"));
            return;
        }
    }

    // Deferral: one acknowledgement at a time, and only once the planned
    // change is on disk.
    if (!pendingAck.isEmpty() || !ownership.stage(proposal, nightControls, epoch)) {
        // While an acknowledgement is pending the short circuit skips stage altogether, so no
        // second change is planned over one that is still unanswered.
        queue.push_back(proposal);
        return;
    }
    // The pause is tested after staging, so an injected pause falls between the plan reaching the
    // disk and the change reaching OBS.
    if (applyPausedUntilMs > nowMs()) {
        queue.push_back(proposal);
        return;
    }

    QJsonObject effects;
    bool success = false;
    if (privacyPass) {
        effects = nightControls.protect();
        success = effects.value(QStringLiteral("success")).toBool(false);
    } else if (phase) {
        effects = nightControls.apply(proposal.value(QStringLiteral("night")).toBool(),
                                      proposal.value(QStringLiteral("mode")).toString());
        success = effects.value(QStringLiteral("success")).toBool(false);
    } else {
        {
            // The inner block ends this scope right after the volume call, so it covers our own
            // change and nothing that follows.
            SelfChange own(selfChange);
            obs_source_set_volume(music, static_cast<float>(target));
        }
        success = std::fabs(static_cast<double>(obs_source_get_volume(music)) - target) < kReadBackTolerance;
    }

    const QJsonValue actual =
        music ? QJsonValue(static_cast<double>(obs_source_get_volume(music))) : QJsonValue(QJsonValue::Null);
    // The actual volume has been read by now, so the source reference is released before the
    // saving and latching below.
    music = nullptr;
    // The id is recorded whether or not the effect succeeded, and before the save that follows.
    ownership.completed.insert(id);

    const QJsonObject ack{{QStringLiteral("type"), QStringLiteral("ack")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("actual"), actual},
                          {QStringLiteral("epoch"), epoch},
                          {QStringLiteral("success"), success},
                          {QStringLiteral("effects"), effects}};
    ownership.save(nightControls, epoch, true);
    log(QStringLiteral("executed"), ack);
    // A failed effect is acknowledged too, with success false. From here until pendingAck is
    // emptied, further proposals that pass the checks go back on the queue.
    pendingAck = ack;
    if (!success)
        latch(QStringLiteral("effect-readback-failed"));
}

} // namespace ch
