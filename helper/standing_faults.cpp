#include "standing_faults.hpp"

#include <algorithm>

#include "runtime/output.hpp"

namespace helper {

StandingFaults::StandingFaults(Output& output, const Journal& journal, std::chrono::milliseconds repeat)
    : output_(output), journal_(journal), repeat_(repeat) {}

void StandingFaults::raise(const std::string& reason, const std::string& part, const std::string& detail) {
    std::lock_guard<std::mutex> guard(lock_);
    // Reason and part together identify a fault, so a known pair with a new detail is neither
    // journalled nor sent.
    const bool known = std::any_of(messages_.begin(), messages_.end(), [&](const Json& message) {
        return message.at("reason") == reason && message.at("part") == part;
    });
    if (known) {
        return;
    }
    journal_.journal(reason, {{"part", part}, {"detail", detail}});
    messages_.push_back(Json{{"type", "backend-hold"}, {"reason", reason}, {"part", part}});
    send_locked();
}

void StandingFaults::repeat() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!messages_.empty() && Clock::now() - sent_ >= repeat_) {
        send_locked();
    }
}

// The caller holds lock_. Since the whole list goes out, a fault raised 900 ms after the last send
// restarts the period for the older ones too.
void StandingFaults::send_locked() {
    for (const Json& message : messages_) {
        output_.emit(message);
    }
    sent_ = Clock::now();
}

} // namespace helper
