#include "worker_watch.hpp"

#include <utility>

namespace helper {

WorkerAlarm::WorkerAlarm(const WorkerWatch& watch, std::function<void(Json)> emit,
                         std::function<void(const std::string&, const Json&)> journal,
                         std::chrono::milliseconds limit, std::chrono::milliseconds repeat)
    : watch_(watch), emit_(std::move(emit)), journal_(std::move(journal)), limit_ms_(limit.count()),
      repeat_ms_(repeat.count()) {}

void WorkerAlarm::check(std::int64_t steady_now) {
    const std::int64_t busy = watch_.busy_for(steady_now);
    if (busy <= limit_ms_) {
        if (stuck_) {
            stuck_ = false;
            Json fields = Json::object();
            fields["stuckMs"] = steady_now - stuck_since_;
            journal_("helper-worker-resumed", fields);
        }
        return;
    }
    if (!stuck_) {
        stuck_ = true;
        stuck_since_ = steady_now - busy;
        Json fields = Json::object();
        fields["busyMs"] = busy;
        journal_(kHelperWorkerStuck, fields);
    } else if (steady_now - sent_ < repeat_ms_) {
        return;
    }
    sent_ = steady_now;
    Json hold = Json::object();
    hold["type"] = "backend-hold";
    hold["reason"] = kHelperWorkerStuck;
    emit_(std::move(hold));
}

} // namespace helper
