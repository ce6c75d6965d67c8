/*
 * Mounts a tmpfs through the system's mount command, fills it with a single file and frees it by
 * deleting that file.
 */
#include "small_disk.hpp"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace test_support {

SmallDisk::SmallDisk(const QString& directory, const char* size) : path(directory) {
    // A command that cannot be started gives a negative result, so it counts as not mounted, like
    // a mount that is refused.
    mounted = QProcess::execute(QStringLiteral("mount"),
                                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                 QStringLiteral("size=") + QLatin1String(size), QStringLiteral("tmpfs"),
                                 path}) == 0;
}

SmallDisk::~SmallDisk() {
    // The -l option detaches the folder even while files in it are still open.
    if (mounted)
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), path});
}

bool SmallDisk::fill() {
    QFile filler(path + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    // Unbuffered: a chunk that no longer fits is written in part, the next one fails.
    const QByteArray chunk(64 * 1024, 'f');
    while (filler.write(chunk) > 0) {
    }
    // The loop ends on any failed write, so the error kind decides the result.
    return filler.error() == QFileDevice::ResourceError || filler.error() == QFileDevice::WriteError;
}

void SmallDisk::free() {
    QFile::remove(path + QStringLiteral("/filler"));
}

} // namespace test_support
