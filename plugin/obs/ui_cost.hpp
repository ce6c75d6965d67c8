// What the plug-in costs OBS's user-interface thread: every call OBS or Qt
// makes into the plug-in on that thread is timed on the monotonic clock
// (`UiCostScope`), summed per second of the run and kept as its longest
// single call per kind. A scene-collection save (OBS's own work, started by
// an ownership save) is counted apart and left out of the longest call of
// the kind around it. Touched on the user-interface thread only.
#pragma once

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <vector>

namespace ch {

enum class UiCall {
    Tick,           // the controller's 50 ms tick
    JournalSettled, // the journal's writer thread done: what waited for it
    DockRefresh,    // the dock's refresh
    Request,        // one command request (driver socket or dock button)
    OwnershipSave,  // the ownership document saved and staged
    SceneSave,      // obs_frontend_save: OBS writes the whole scene collection
};

class UiCost {
public:
    static constexpr std::size_t kKinds = 6;

    // Starts the figures again from now (monotonic nanoseconds).
    void reset(int64_t nowNs);
    // One finished call: its start, its whole duration, the part of it spent
    // in scene-collection saves made inside it, and whether it was called
    // from within another timed call (then its time is already counted in
    // the outer call's second).
    void add(UiCall call, int64_t startNs, int64_t durationNs, int64_t sceneSaveInsideNs, bool nested);

    // {"seconds", "totalMs", "perSecondMs": {"median", "p99", "max"}, "longestMs":
    // {kind: ms}, "calls": {kind: n}, "sceneSaves"} over the seconds since
    // the last reset up to nowNs.
    QJsonObject summary(int64_t nowNs) const;

    // For the scopes: how deep the calls are nested now, and the time of
    // every scene-collection save so far.
    int depth = 0;
    int64_t sceneSaveTotalNs = 0;

private:
    int64_t originNs = 0;
    bool started = false;
    // Nanoseconds of outermost calls in each second since originNs.
    std::vector<int64_t> perSecond;
    std::array<int64_t, kKinds> longestNs{};
    std::array<int64_t, kKinds> calls{};
};

// The process's one meter (the user-interface thread is one per process).
UiCost& uiCost();
int64_t uiCostNowNs();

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
    int64_t startNs;
    int64_t sceneSaveBeforeNs;
};

} // namespace ch
