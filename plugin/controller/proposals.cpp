#include "proposals.hpp"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace ch {

int32_t readInteger(const QJsonValue& value, int32_t fallback) {
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max())
        return fallback;
    return static_cast<int32_t>(number);
}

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
