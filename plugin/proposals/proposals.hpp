// The checks of a proposal, as plain data in and out: once when it arrives,
// and again when it is due, with the same authority and freshness rules; the
// music level a due music change fades to; the acknowledgement of one
// carried out.
#pragma once

#include "ownership/completed_ids.hpp"
#include "proposal.hpp"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace ch {

enum class ProposalVerdict {
    Duplicate,        // empty id, or already completed
    DuplicatePending, // the same id waits in the queue
    Rejected,         // HOLD, curtain override, another epoch, or no expiry time
    // Authorized, but its expiry time has already passed: it was kept
    // waiting on its way here (a slow disk under the helper, a stalled
    // user-interface thread), and what it was meant to change did not happen.
    Late,
    Queued,
};

struct ProposalContext {
    bool hold = true;
    int32_t epoch = 0;
    double nowMs = 0;
    bool curtainOverride = false;
    const CompletedIds* completed = nullptr;
    const std::vector<Proposal>* queue = nullptr;
};

// The checks in order; the first that applies decides.
ProposalVerdict checkProposal(const Proposal& proposal, const ProposalContext& context);

// Authority and freshness: not in HOLD (the privacy cover excepted), no
// privacy cover while the operator holds the curtain, the current epoch, not
// expired. The ids of the context are not read.
bool authorizedAndFresh(const Proposal& proposal, const ProposalContext& context);

enum class ExecutionVerdict {
    Execute,
    Rejected,      // not authorized any more, or the plug-in is not healthy
    Late,          // authorized and healthy, but expired while it waited here
    InvalidAction, // an unknown action, or a phase without a boolean "night"
};

// The checks of a due proposal. Healthy: no operator change waiting, the
// journal working, the helper online and not faulted.
ExecutionVerdict checkExecution(const Proposal& proposal, const ProposalContext& context, bool healthy);

// What a due music change sets: the volume it fades to and the level the
// operator's list shows (the gain, or the plain volume).
struct MusicPlan {
    enum class Verdict {
        Fade,
        // A gain with a volume beside it, a gain outside 0..1 or not a
        // number, or no baseline of the operator's for this music source.
        BaselineInvalid,
        // No volume (or one not a number), or one outside 0..1; a gain's
        // volume outside 0..the baseline.
        InvalidVolume,
    };
    Verdict verdict = Verdict::InvalidVolume;
    double target = -1;
    double level = 0;
};

// A gain scales the operator's own volume (baseline, when it belongs to the
// music source now bound), which may be above 1.0; a plain volume is the
// helper's own and stays within 0..1.
MusicPlan planMusic(const Proposal& proposal, std::optional<float> baseline, bool baselineOfThisMusic);

// How a proposal carried out (or stopped on the way) turned out.
struct Outcome {
    QJsonObject effects; // the night controls' report (empty for music)
    bool success = false;
    QJsonValue actual; // the music's volume after it, null without music
};

// {"type": "ack", "id", "actual", "epoch", "success", "effects"}: sent to the
// helper once durable, and the heart of the "executed" record.
QJsonObject acknowledgement(const Proposal& proposal, const Outcome& outcome, int32_t epoch);

} // namespace ch
