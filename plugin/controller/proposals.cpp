#include "proposals.hpp"

#include <QJsonValue>

namespace ch {

ProposalVerdict checkProposal(const QJsonObject& proposal, const ProposalContext& context) {
    const QJsonValue idValue = proposal.value(QStringLiteral("id"));
    const QString id = idValue.toString();
    if (id.isEmpty() || (context.completed && context.completed->contains(id)))
        return ProposalVerdict::Duplicate;
    if (context.queue)
        for (const QJsonObject& queued : *context.queue)
            if (queued.value(QStringLiteral("id")) == idValue)
                return ProposalVerdict::DuplicatePending;

    const QString action = proposal.value(QStringLiteral("action")).toString();
    const bool privacy = action == QLatin1String("privacy");
    if ((context.hold && !privacy) || (privacy && context.curtainOverride) ||
        readInteger(proposal.value(QStringLiteral("epoch")), -1) != context.epoch ||
        proposal.value(QStringLiteral("expires")).toDouble(0) < context.nowMs)
        return ProposalVerdict::Rejected;
    return ProposalVerdict::Queued;
}

} // namespace ch
