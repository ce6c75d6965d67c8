#include "remote_status.hpp"

namespace ch {

OperatorInput operatorInputOf(const QString& requestType) {
    if (requestType == QLatin1String("GetStatus"))
        return OperatorInput::Status;
    if (requestType == QLatin1String("Hold"))
        return OperatorInput::Hold;
    if (requestType == QLatin1String("Resume"))
        return OperatorInput::Auto;
    return OperatorInput::Unknown;
}

QString nightCoverName(NightCover cover) {
    switch (cover) {
    case NightCover::None:
        return QStringLiteral("day");
    case NightCover::Curtain:
        return QStringLiteral("closed");
    case NightCover::Grayscale:
        return QStringLiteral("open");
    }
    return QStringLiteral("day");
}

QJsonObject remoteStatus(const RemoteFacts& facts) {
    return QJsonObject{
        {QStringLiteral("mode"), facts.hold ? QStringLiteral("HOLD") : QStringLiteral("AUTO")},
        {QStringLiteral("holdReason"), facts.hold ? facts.holdReason : QString()},
        {QStringLiteral("holdReasonText"), facts.hold ? facts.holdReasonText : QString()},
        {QStringLiteral("online"), facts.online},
        {QStringLiteral("paired"), facts.paired},
        {QStringLiteral("game"), facts.game},
        {QStringLiteral("night"), nightCoverName(facts.night)},
        {QStringLiteral("lastAction"), facts.lastAction},
    };
}

} // namespace ch
