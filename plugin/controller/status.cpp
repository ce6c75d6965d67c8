#include "status.hpp"

namespace ch {

QJsonObject buildStatus(const StatusFacts& facts) {
    return {
        {QStringLiteral("hold"), facts.hold},
        {QStringLiteral("epoch"), facts.epoch},
        {QStringLiteral("online"), facts.online},
        {QStringLiteral("pid"), static_cast<double>(facts.pid)},
        {QStringLiteral("attempts"), facts.attempts},
        {QStringLiteral("pending"), facts.pending},
        {QStringLiteral("volume"), facts.volume.value_or(-1.0)},
        {QStringLiteral("musicUUID"), facts.musicUUID},
        {QStringLiteral("port"), facts.port},
        {QStringLiteral("capability"), facts.capability},
        {QStringLiteral("recording"), facts.recording},
        {QStringLiteral("effects"), facts.effects},
        {QStringLiteral("completed"), facts.completed},
        {QStringLiteral("curtainOverride"), facts.curtainOverride},
        {QStringLiteral("musicBaseline"),
         facts.musicBaseline ? static_cast<double>(*facts.musicBaseline) : -1.0},
        {QStringLiteral("ownership"), facts.ownership},
        {QStringLiteral("mode"), facts.hold ? QStringLiteral("HOLD") : QStringLiteral("AUTO")},
        {QStringLiteral("holdReason"), facts.holdReason},
        {QStringLiteral("holdReasonText"), facts.holdReasonText},
        {QStringLiteral("autoRefused"), facts.autoRefused},
        {QStringLiteral("game"), facts.game},
        {QStringLiteral("night"), facts.night},
        {QStringLiteral("controlsMissing"), facts.controlsMissing},
        {QStringLiteral("activity"), facts.activity},
        {QStringLiteral("report"), facts.report},
    };
}

} // namespace ch
