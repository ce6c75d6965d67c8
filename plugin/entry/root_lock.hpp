// One OBS per root directory: the plug-in takes an exclusive lock on a file
// in the root before it touches anything there. A second OBS started on the
// same root (OBS's "launch anyway", or another profile pointed at the same
// folder) finds it taken and stays idle. The lock ends with the process, so
// a crashed OBS leaves nothing to clear by hand.
#pragma once

#include <QString>

namespace ch {

inline constexpr const char* kRootLockName = "obs-instance.lock";

class RootLock {
public:
    explicit RootLock(const QString& root);
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

    // This process holds the root.
    bool held() const { return fd >= 0; }
    // Another process holds it (as opposed to a lock file that could not be
    // opened at all).
    bool takenByOther() const { return busy; }

private:
    int fd = -1;
    bool busy = false;
};

} // namespace ch
