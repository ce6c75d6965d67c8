// The controller's two clocks. Wall-clock milliseconds since the Unix epoch
// are what crosses to the helper and into files (the helper's "due" and
// "expires" times are on that clock); every interval the plug-in measures
// itself (heartbeat, restart pauses, the kill grace, waiting proposals) is
// taken on the monotonic clock, which an NTP step or an operator's change
// of the system time does not move.
#pragma once

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ch {

namespace clock_internal {
// Added to the wall clock: tests step it as NTP would.
inline std::atomic<int64_t> wallStepMs{0};
} // namespace clock_internal

inline int64_t nowMs() {
    return QDateTime::currentMSecsSinceEpoch() + clock_internal::wallStepMs.load(std::memory_order_relaxed);
}

// Milliseconds on the monotonic clock (an arbitrary origin).
inline int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time with every step of the wall clock since the first reading
// taken out: it runs on with the monotonic clock. Times the helper sent on
// the wall clock are translated onto it when they arrive, so a step after
// that moves no due or expiry time. Slow slewing is followed in steps of
// kStepMs.
class SteppedWallClock {
public:
    static constexpr int64_t kStepMs = 100;
    static constexpr int64_t kTightMs = 5;

    int64_t now() {
        const int64_t before = monotonicMs();
        const int64_t wall = nowMs();
        // A reading interrupted between the two clocks would look like a
        // step: only a tight one may move the correction.
        if (monotonicMs() - before <= kTightMs) {
            const int64_t drift = wall - before;
            if (!anchored) {
                anchor = drift;
                anchored = true;
            }
            if (drift - anchor - correction > kStepMs || anchor + correction - drift > kStepMs)
                correction = drift - anchor;
        }
        return wall - correction;
    }
    // What to subtract from a wall-clock time read just now to put it on
    // this clock (0 unless the wall clock was stepped).
    int64_t stepped() {
        now();
        return correction;
    }

private:
    int64_t anchor = 0;
    int64_t correction = 0;
    bool anchored = false;
};

// Moves the wall clock by the milliseconds given, as a clock step would.
inline void stepWallClockForTesting(int64_t milliseconds) {
    clock_internal::wallStepMs.fetch_add(milliseconds, std::memory_order_relaxed);
}

} // namespace ch
