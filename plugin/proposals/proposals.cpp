#include "proposals.hpp"

#include <algorithm>

namespace ch {

namespace {

bool authorized(const Proposal& proposal, const ProposalContext& context) {
    const bool privacy = proposal.privacy();
    return !((context.hold && !privacy) || (privacy && context.curtainOverride) ||
             proposal.epoch != context.epoch);
}

bool fresh(const Proposal& proposal, const ProposalContext& context) {
    return proposal.expires.value_or(0) >= context.nowMs;
}

} // namespace

ProposalVerdict checkProposal(const Proposal& proposal, const ProposalContext& context) {
    if (proposal.id.isEmpty() || (context.completed && context.completed->contains(proposal.id)))
        return ProposalVerdict::Duplicate;
    if (context.queue)
        for (const Proposal& queued : *context.queue)
            if (queued.id == proposal.id)
                return ProposalVerdict::DuplicatePending;

    if (!authorized(proposal, context))
        return ProposalVerdict::Rejected;
    if (fresh(proposal, context))
        return ProposalVerdict::Queued;
    // Only AUTO loses something to it (in HOLD only the privacy cover runs,
    // and the operator holds the curtain then).
    return !context.hold && proposal.expires ? ProposalVerdict::Late : ProposalVerdict::Rejected;
}

bool authorizedAndFresh(const Proposal& proposal, const ProposalContext& context) {
    return authorized(proposal, context) && fresh(proposal, context);
}

ExecutionVerdict checkExecution(const Proposal& proposal, const ProposalContext& context, bool healthy) {
    if (!healthy || !authorized(proposal, context))
        return ExecutionVerdict::Rejected;
    // Everything but its time still holds: the plug-in kept it waiting (a slow
    // journal) past the moment it was meant for.
    if (!fresh(proposal, context))
        return ExecutionVerdict::Late;
    if (proposal.action == ProposalAction::Unknown || (proposal.phase() && !proposal.night))
        return ExecutionVerdict::InvalidAction;
    return ExecutionVerdict::Execute;
}

MusicPlan planMusic(const Proposal& proposal, std::optional<float> baseline, bool baselineOfThisMusic) {
    MusicPlan plan;
    double ceiling = 1;
    if (proposal.gain) {
        const double gain = *proposal.gain;
        if (proposal.volume || !(gain >= 0 && gain <= 1) || !baseline || !baselineOfThisMusic) {
            plan.verdict = MusicPlan::Verdict::BaselineInvalid;
            return plan;
        }
        ceiling = std::max(1.0, static_cast<double>(*baseline));
        plan.target = gain * static_cast<double>(*baseline);
        plan.level = gain;
    } else {
        plan.target = proposal.volume.value_or(-1);
        plan.level = plan.target;
    }
    plan.verdict = plan.target >= 0 && plan.target <= ceiling ? MusicPlan::Verdict::Fade
                                                              : MusicPlan::Verdict::InvalidVolume;
    return plan;
}

QJsonObject acknowledgement(const Proposal& proposal, const Outcome& outcome, int32_t epoch) {
    return {{QStringLiteral("type"), QStringLiteral("ack")}, {QStringLiteral("id"), proposal.id},
            {QStringLiteral("actual"), outcome.actual},      {QStringLiteral("epoch"), epoch},
            {QStringLiteral("success"), outcome.success},    {QStringLiteral("effects"), outcome.effects}};
}

} // namespace ch
