// The arrival checks of a "propose" message, as plain data in and out.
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
    Rejected,         // HOLD, curtain override, another epoch, or expired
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

} // namespace ch
