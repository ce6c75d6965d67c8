// The integration worker watched from outside it. Only the worker asks the plug-in for HOLD when the
// backend fails, so a worker blocked without bound (a credential-store tool that never returns, a flush on
// a stalled disk) would leave AUTO running with nothing behind it. The worker marks the start of each step
// that must end within a bound (a cycle, each request, each call of the credential store); the heartbeat
// thread checks on every beat (WorkerAlarm) and asks for HOLD while a step has run too long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "json/json_text.hpp"

namespace helper {

// A step of the worker that runs longer than this is stuck. The longest bounded steps: a request (the
// transport's 3 s time-out, and the state processed after it with its ledger and public-state writes), and
// a token saved and read back (twice the credential tool's time-out, then integration-config.json written).
inline constexpr std::chrono::milliseconds kWorkerStuckLimit{10000};
// While stuck, the request for HOLD is repeated this often (the plug-in's latch is idempotent in HOLD).
inline constexpr std::chrono::milliseconds kWorkerStuckRepeat{1000};

// The reason of the "backend-hold" that a stuck worker causes.
inline constexpr const char* kHelperWorkerStuck = "helper-worker-stuck";

class WorkerWatch {
public:
    // The worker begins a bounded step at `steady_now` (monotonic milliseconds).
    void busy(std::int64_t steady_now) { since_.store(steady_now, std::memory_order_relaxed); }
    // The worker waits between cycles.
    void idle() { since_.store(kIdle, std::memory_order_relaxed); }

    // How long the worker has been on its current step at `steady_now`; 0 while it waits.
    std::int64_t busy_for(std::int64_t steady_now) const {
        const std::int64_t since = since_.load(std::memory_order_relaxed);
        return since == kIdle || steady_now < since ? 0 : steady_now - since;
    }

private:
    static constexpr std::int64_t kIdle = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> since_{kIdle};
};

// Asks for HOLD ({"type": "backend-hold", "reason": "helper-worker-stuck"}) while the watched worker is
// stuck: at once when its step passes the limit, then every `repeat`. Journals "helper-worker-stuck"
// ("busyMs") when that begins and "helper-worker-resumed" ("stuckMs") when the step has ended. Called from
// one thread (the heartbeat's).
class WorkerAlarm {
public:
    WorkerAlarm(const WorkerWatch& watch, std::function<void(Json)> emit,
                std::function<void(const std::string&, const Json&)> journal,
                std::chrono::milliseconds limit = kWorkerStuckLimit,
                std::chrono::milliseconds repeat = kWorkerStuckRepeat);

    void check(std::int64_t steady_now);

private:
    const WorkerWatch& watch_;
    std::function<void(Json)> emit_;
    std::function<void(const std::string&, const Json&)> journal_;
    std::int64_t limit_ms_;
    std::int64_t repeat_ms_;
    bool stuck_ = false;
    std::int64_t stuck_since_ = 0; // when the stuck step began
    std::int64_t sent_ = 0;        // when HOLD was last asked for
};

} // namespace helper
