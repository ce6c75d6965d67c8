#include "heartbeat.hpp"

#include <cstdlib>
#include <utility>

#include <unistd.h>

#include "runtime/output.hpp"

namespace helper {

Heartbeat::Heartbeat(Output& output, pid_t parent, std::chrono::milliseconds period,
                     std::function<void()> after_beat)
    : output_(output), parent_(parent), period_(period), after_beat_(std::move(after_beat)) {}

Heartbeat::~Heartbeat() {
    stop();
}

void Heartbeat::start() {
    thread_ = std::thread([this] { run(); });
}

void Heartbeat::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Heartbeat::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (::getppid() != parent_) {
            // The plug-in has died and this process was re-parented: end at once, without any clean-up.
            std::_Exit(0);
        }
        // Released while sending, so stop can set the flag without waiting for the output or the
        // hook.
        guard.unlock();
        output_.emit({{"type", "heartbeat"}});
        if (after_beat_) {
            after_beat_();
        }
        guard.lock();
        // The predicate also catches a stop made while the lock was released.
        wake_.wait_for(guard, period_, [this] { return stopping_; });
    }
}

} // namespace helper
