#include "music_fade.hpp"

#include <algorithm>
#include <cmath>

namespace ch {
namespace {

// Closer than this is the same level (a thousandth of a decibel).
constexpr double kSameDb = 0.001;

} // namespace

double volumeToDb(double volume) {
    if (!(volume > 0))
        return kFadeFloorDb;
    return std::max(kFadeFloorDb, 20.0 * std::log10(volume));
}

double dbToVolume(double db) {
    return std::pow(10.0, db / 20.0);
}

MusicFade::MusicFade(double from, double to, int64_t startMs)
    : fromVolume(from), toVolume(to), fromDb(volumeToDb(from)), toDb(volumeToDb(to)), lastDb(fromDb),
      start(startMs) {
    const double span = std::fabs(toDb - fromDb);
    duration = span < kSameDb ? 0 : (toDb < fromDb ? kFadeDownMs : kFadeUpMs);
    // A change far larger than a duck (from silence, say) keeps its time with
    // larger steps; a late step catches up by at most twice its share.
    const double share = duration == 0 ? span : span * kFadeStepMs / static_cast<double>(duration);
    maxStepDb = std::max(kFadeMaxStepDb, 2 * share);
}

double MusicFade::step(int64_t nowMs) {
    if (finished)
        return toVolume;
    if (duration == 0) {
        finished = true;
        ++taken;
        return toVolume;
    }
    ++taken;
    const double elapsed = static_cast<double>(nowMs - start + kFadeStepMs);
    const double share = std::clamp(elapsed / static_cast<double>(duration), 0.0, 1.0);
    const double wanted = fromDb + (toDb - fromDb) * share;
    const double moved = std::clamp(wanted - lastDb, -maxStepDb, maxStepDb);
    lastDb += moved;
    if (std::fabs(lastDb - toDb) < kSameDb) {
        finished = true;
        return toVolume;
    }
    return dbToVolume(lastDb);
}

} // namespace ch
