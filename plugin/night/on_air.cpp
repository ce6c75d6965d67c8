#include "on_air.hpp"

namespace ch {

QString onAirFault(NightCover cover, const OnAirFacts& facts) {
    if (facts.programIsCopy)
        return QStringLiteral("studio-mode-program-copy");
    if (cover == NightCover::None)
        return {};
    if (!facts.programIsBroadcastScene)
        return QStringLiteral("night-program-other-scene");
    if (cover == NightCover::Grayscale)
        return facts.grayscaleEnabled ? QString() : QStringLiteral("night-grayscale-off");
    if (!facts.curtainVisible)
        return QStringLiteral("night-curtain-hidden");
    if (!facts.curtainOnTop)
        return QStringLiteral("night-item-over-curtain");
    if (!facts.curtainReady)
        return QStringLiteral("night-curtain-changed");
    return {};
}

} // namespace ch
