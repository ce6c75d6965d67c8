#include "on_air.hpp"

namespace ch {

QString onAirFault(NightCover cover, const OnAirFacts& facts) {
    if (facts.programIsCopy)
        return QStringLiteral("studio-mode-program-copy");
    if (cover == NightCover::None)
        return {};
    if (!facts.programIsBroadcastScene)
        return QStringLiteral("night-program-other-scene");
    // A hidden curtain or a grayscale turned off is the operator's own hand on
    // a watched setting, which holds with its own reason ("operator-cover",
    // "operator-filter"): the operator has taken it over.
    if (cover != NightCover::Curtain || !facts.curtainVisible)
        return {};
    if (!facts.curtainOnTop)
        return QStringLiteral("night-item-over-curtain");
    if (!facts.curtainReady)
        return QStringLiteral("night-curtain-changed");
    return {};
}

bool operatorHoldsCover(NightCover cover, const OnAirFacts& facts) {
    return (cover == NightCover::Curtain && !facts.curtainVisible) ||
           (cover == NightCover::Grayscale && !facts.grayscaleOn);
}

QString pictureFault(const OnAirFacts& facts, bool offAir, bool unread) {
    if (unread)
        return QStringLiteral("night-picture-unread");
    if (!offAir)
        return {};
    if (facts.otherChannelDraws)
        return QStringLiteral("night-output-channel");
    return QStringLiteral("night-not-on-air");
}

} // namespace ch
