// The plug-in's own changes to OBS, told apart from the operator's: the
// signal handlers that watch the operator read the flag and ignore what
// happens while it is set.
#pragma once

#include <atomic>

namespace ch {

// Set for the length of one scope.
class SelfChange {
public:
    explicit SelfChange(std::atomic<bool>& selfChange) : flag(selfChange) {
        flag.store(true, std::memory_order_release);
    }
    ~SelfChange() { flag.store(false, std::memory_order_release); }
    SelfChange(const SelfChange&) = delete;
    SelfChange& operator=(const SelfChange&) = delete;

private:
    std::atomic<bool>& flag;
};

} // namespace ch
