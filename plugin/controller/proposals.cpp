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

    return authorizedAndFresh(proposal, context) ? ProposalVerdict::Queued : ProposalVerdict::Rejected;
}

bool authorizedAndFresh(const QJsonObject& proposal, const ProposalContext& context) {
    const bool privacy = proposal.value(QStringLiteral("action")).toString() == QLatin1String("privacy");
    return !((context.hold && !privacy) || (privacy && context.curtainOverride) ||
             readInteger(proposal.value(QStringLiteral("epoch")), -1) != context.epoch ||
             proposal.value(QStringLiteral("expires")).toDouble(0) < context.nowMs);
}

ExecutionVerdict checkExecution(const QJsonObject& proposal, const ProposalContext& context, bool healthy) {
    if (!healthy || !authorizedAndFresh(proposal, context))
        return ExecutionVerdict::Rejected;
    const QString action = proposal.value(QStringLiteral("action")).toString();
    const bool phase = action == QLatin1String("phase");
    if ((!action.isEmpty() && !phase && action != QLatin1String("privacy")) ||
        (phase && !proposal.value(QStringLiteral("night")).isBool()))
        return ExecutionVerdict::InvalidAction;
    return ExecutionVerdict::Execute;
}

} // namespace ch
