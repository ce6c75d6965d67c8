// The checks of a "propose" message, as plain data in and out: once when it
// arrives, and again when it is due, with the same authority and freshness
// rules.
#pragma once

#include "json_values.hpp"
#include "ownership/completed_ids.hpp"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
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
    const std::vector<QJsonObject>* queue = nullptr;
};

// The checks in order; the first that applies decides.
ProposalVerdict checkProposal(const QJsonObject& proposal, const ProposalContext& context);

// Authority and freshness: not in HOLD (the privacy cover excepted), no
// privacy cover while the operator holds the curtain, the current epoch, not
// expired. The ids of the context are not read.
bool authorizedAndFresh(const QJsonObject& proposal, const ProposalContext& context);

enum class ExecutionVerdict {
    Execute,
    Rejected,      // not authorized any more, or the plug-in is not healthy
    Late,          // authorized and healthy, but expired while it waited here
    InvalidAction, // an unknown action, or a phase without a boolean "night"
};

// The checks of a due proposal. Healthy: no operator change waiting, the
// journal working, the helper online and not faulted.
ExecutionVerdict checkExecution(const QJsonObject& proposal, const ProposalContext& context, bool healthy);

} // namespace ch
