/*
 * Judges a proposal twice and changes nothing itself. On arrival the id checks come first, then
 * authority, then expiry; when it is due, health and authority come first, then expiry, then the
 * action. Both passes share the same two helpers and read only the proposal and the context, so
 * the caller must build a current context for each check.
 */
#include "proposals.hpp"

#include <QJsonValue>

namespace ch {

namespace {

// HOLD stops everything but "privacy", while the curtain override stops "privacy" alone, in AUTO
// too. The epoch must match in every case.
bool authorized(const QJsonObject& proposal, const ProposalContext& context) {
    const bool privacy = proposal.value(QStringLiteral("action")).toString() == QLatin1String("privacy");
    return !((context.hold && !privacy) || (privacy && context.curtainOverride) ||
             readInteger(proposal.value(QStringLiteral("epoch")), -1) != context.epoch);
}

// The bound is inclusive: with expires 5000 a proposal is fresh at nowMs 5000 and expired at 5001.
// A missing or non-numeric expiry reads as 0.
bool fresh(const QJsonObject& proposal, const ProposalContext& context) {
    return proposal.value(QStringLiteral("expires")).toDouble(0) >= context.nowMs;
}

} // namespace

ProposalVerdict checkProposal(const QJsonObject& proposal, const ProposalContext& context) {
    const QJsonValue idValue = proposal.value(QStringLiteral("id"));
    const QString id = idValue.toString();
    // A missing or non-string id reads as empty and ends here, so the queue comparison below works
    // on non-empty strings.
    if (id.isEmpty() || (context.completed && context.completed->contains(id)))
        return ProposalVerdict::Duplicate;
    if (context.queue)
        for (const QJsonObject& queued : *context.queue)
            if (queued.value(QStringLiteral("id")) == idValue)
                return ProposalVerdict::DuplicatePending;

    if (!authorized(proposal, context))
        return ProposalVerdict::Rejected;
    if (fresh(proposal, context))
        return ProposalVerdict::Queued;
    // Only AUTO loses something to it (in HOLD only the privacy cover runs,
    // and the operator holds the curtain then).
    return !context.hold && proposal.value(QStringLiteral("expires")).isDouble() ? ProposalVerdict::Late
                                                                                 : ProposalVerdict::Rejected;
}

bool authorizedAndFresh(const QJsonObject& proposal, const ProposalContext& context) {
    return authorized(proposal, context) && fresh(proposal, context);
}

ExecutionVerdict checkExecution(const QJsonObject& proposal, const ProposalContext& context, bool healthy) {
    // Tested before expiry, so an expired proposal is Late only if nothing else bars it;
    // ProposalPipeline::execute latches on Late but not on Rejected.
    if (!healthy || !authorized(proposal, context))
        return ExecutionVerdict::Rejected;
    // Everything but its time still holds: the plug-in kept it waiting (a slow
    // journal) past the moment it was meant for.
    if (!fresh(proposal, context))
        return ExecutionVerdict::Late;
    const QString action = proposal.value(QStringLiteral("action")).toString();
    const bool phase = action == QLatin1String("phase");
    // An empty action passes as a volume or gain change, whose numbers execute checks later.
    if ((!action.isEmpty() && !phase && action != QLatin1String("privacy")) ||
        (phase && !proposal.value(QStringLiteral("night")).isBool()))
        return ExecutionVerdict::InvalidAction;
    return ExecutionVerdict::Execute;
}

} // namespace ch
