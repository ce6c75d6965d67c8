// The helper's own faults that disable a part of it for the rest of its run (a module that cannot be
// used). Each is journalled once and sent to the plug-in as a hold request with its reason when it is
// raised, then again at most once per repeat period for as long as the process runs: an AUTO pressed
// while a fault stands is taken back within that period, never left running with nothing behind it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "json/json_text.hpp"

namespace helper {

class Journal;
class Output;

class StandingFaults {
public:
    using Clock = std::chrono::steady_clock;

    StandingFaults(Output& output, const Journal& journal,
                   std::chrono::milliseconds repeat = std::chrono::milliseconds(1000));

    // Raises the fault `reason` of `part` (a module's file name) with what went wrong; a part raised
    // before is not raised twice.
    void raise(const std::string& reason, const std::string& part, const std::string& detail);

    // Sends the standing faults again when the repeat period has passed since they were last sent
    // (called on every heartbeat).
    void repeat();

private:
    void send_locked();

    Output& output_;
    const Journal& journal_;
    const std::chrono::milliseconds repeat_;
    std::mutex lock_;
    std::vector<Json> messages_;
    Clock::time_point sent_{};
};

} // namespace helper
