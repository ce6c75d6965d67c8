// The heartbeat thread: a "heartbeat" message every period (followed by what `after_beat` sends), and the
// end of the process as soon as the parent process (the plug-in) has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace helper {

class Output;

class Heartbeat {
public:
    Heartbeat(Output& output, pid_t parent, std::chrono::milliseconds period,
              std::function<void()> after_beat = {});
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    void start();

    // Ends the thread and waits for it (used on the orderly way out, when standard input has ended).
    void stop();

private:
    void run();

    Output& output_;
    const pid_t parent_;
    const std::chrono::milliseconds period_;
    const std::function<void()> after_beat_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace helper
