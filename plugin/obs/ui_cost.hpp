// What the plug-in costs OBS's user-interface thread: every call OBS or Qt
// makes into the plug-in on that thread is timed on the monotonic clock
// (`UiCostScope`), summed per second of the run and kept as its longest
// single call per kind. A scene-collection save (OBS's own work, started by
// an ownership save) is counted apart and left out of the longest call of
// the kind around it. The same figures on the thread's CPU clock tell the
// plug-in's own work from the time the thread waited for a core while
// other threads ran. Touched on the user-interface thread only.
#pragma once

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <deque>

namespace ch {

enum class UiCall {
    Tick,           // the controller's 50 ms tick
    JournalSettled, // the journal's writer thread done: what waited for it
    DockRefresh,    // the dock's refresh
    Request,        // one command request (driver socket or dock button)
    OwnershipSave,  // the ownership document saved and staged
    SceneSave,      // obs_frontend_save: OBS writes the whole scene collection
    FadeStep,       // one step of a music fade
};

// A stretch of the thread's time, on the monotonic clock and on the
// thread's CPU clock.
struct UiSpan {
    int64_t wallNs = 0;
    int64_t cpuNs = 0;
};

class UiCost {
public:
    static constexpr std::size_t kKinds = 7;
    // The seconds whose time is kept one by one (for the median and p99):
    // the last six hours. The total and the longest second cover the whole
    // run, so that OBS left running for weeks does not grow the meter.
    static constexpr std::size_t kKeptSeconds = 6 * 3600;

    // Starts the figures again from now (monotonic nanoseconds).
    void reset(int64_t nowNs);
    // One finished call: its start, its whole duration, the part of it spent
    // in scene-collection saves made inside it, and whether it was called
    // from within another timed call (then its time is already counted in
    // the outer call's second).
    void add(UiCall call, int64_t startNs, UiSpan duration, UiSpan sceneSaveInside, bool nested);

    // How many seconds' times are held now (at most kKeptSeconds).
    std::size_t heldSeconds() const { return wall.perSecond.size(); }

    // {"seconds", "totalMs", "perSecondMs": {"median", "p99", "max"}, "longestMs":
    // {kind: ms}, "ownMs": {kind: ms}, "calls": {kind: n}, "sceneSaves", "cpu":
    // {"totalMs", "perSecondMs", "longestMs", "ownMs"}} over the seconds since
    // the last reset up to nowNs.
    QJsonObject summary(int64_t nowNs) const;

    // For the scopes: how deep the calls are nested now, and the time of
    // every scene-collection save so far.
    int depth = 0;
    UiSpan sceneSaveTotal;

private:
    // One clock's figures.
    struct Figures {
        // Nanoseconds of outermost calls in each of the last seconds,
        // starting with second firstSecond since originNs.
        std::deque<int64_t> perSecond;
        std::size_t firstSecond = 0;
        int64_t totalNs = 0;
        int64_t busiestSecondNs = 0;
        std::array<int64_t, kKinds> longestNs{};
        // Each kind's time over the run, without the scene-collection saves
        // inside it; a call nested in another counts in both kinds.
        std::array<int64_t, kKinds> ownNs{};
    };
    static void count(Figures& figures, std::size_t kind, std::size_t second, bool inWindow, bool counted,
                      int64_t whole, int64_t own);
    static QJsonObject figuresSince(const Figures& figures, std::size_t wholeSeconds);

    int64_t originNs = 0;
    bool started = false;
    Figures wall;
    Figures cpu;
    std::array<int64_t, kKinds> calls{};
};

// The process's one meter (the user-interface thread is one per process).
UiCost& uiCost();
int64_t uiCostNowNs();
// The calling thread's CPU time so far, in nanoseconds.
int64_t uiCostThreadCpuNs();

// Times the call it lives in. Nested scopes count toward the longest call
// of their own kind; only the outermost adds to the per-second time, so
// nothing is counted twice.
class UiCostScope {
public:
    explicit UiCostScope(UiCall call, UiCost& cost = uiCost());
    ~UiCostScope();
    UiCostScope(const UiCostScope&) = delete;
    UiCostScope& operator=(const UiCostScope&) = delete;

private:
    UiCost& cost;
    UiCall call;
    UiSpan start;
    UiSpan sceneSaveBefore;
};

} // namespace ch
