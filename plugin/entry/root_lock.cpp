/*
 * Opens or creates the lock file and tries to lock it without waiting; the open descriptor is the
 * lock, kept until the destructor closes it.
 */
#include "root_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ch {

RootLock::RootLock(const QString& root) {
    const QByteArray path = (root + QLatin1Char('/') + QLatin1String(kRootLockName)).toLocal8Bit();
    const int opened = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0)
        return;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        // Read before close, which may change errno.
        busy = errno == EWOULDBLOCK;
        ::close(opened);
        return;
    }
    fd = opened;
}

RootLock::~RootLock() {
    if (fd >= 0)
        ::close(fd);
}

} // namespace ch
