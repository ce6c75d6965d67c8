// One JSON document kept durably in one file, written by a background
// thread so that the user-interface thread never waits for the disk.
#pragma once

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <unistd.h>

namespace ch {

class OwnershipJournal {
public:
    // Reads the file (on the calling thread) and starts the writer thread.
    // Throws std::system_error when the thread cannot be started.
    explicit OwnershipJournal(const QString& path);
    // Never waits for the disk: a write in progress finishes on its own.
    ~OwnershipJournal();
    OwnershipJournal(const OwnershipJournal&) = delete;
    OwnershipJournal& operator=(const OwnershipJournal&) = delete;

    // The document in the file at construction; empty when there was none
    // or it was unusable.
    const QJsonObject& initial() const { return initialDocument; }
    // The file existed and could not be used.
    bool corrupt() const { return corruptFile; }

    // Hands over the newest document; returns at once (latest wins).
    void write(const QJsonObject& document);
    // True until the newest document's write attempt is over.
    bool busy() const;
    // A write attempt has failed; never cleared.
    bool failed() const;

    // Moves the file to asPath (kept, never deleted) so that the next write
    // starts a new one, and forgets what was read at construction. False,
    // with nothing moved, while a write waits or runs, or when the rename
    // fails; true also when there was no file.
    bool setAside(const QString& asPath);

    // Called on the writer thread, with the journal's lock held, each time an
    // attempt is over and no newer document waits (the journal is idle, or
    // has failed). It must only hand work to another thread (for instance
    // post it to a Qt object) and must not call back into the journal. No
    // call begins after the journal's destructor has started.
    void setOnIdle(std::function<void()> onIdle);

    // Test hooks: wait before each attempt (clamped to 0..4000 ms), and let
    // the next attempt fail without touching the file.
    void delay(int32_t ms);
    void failNext();

    // Waits up to timeoutMs for every writer thread of every journal to end
    // (a module about to be unloaded must not leave one running its code).
    // True when none is left.
    static bool waitForWriters(int timeoutMs);
    static int liveWriters();

    struct Worker;

private:
    QJsonObject initialDocument;
    bool corruptFile = false;
    std::shared_ptr<Worker> worker;
};

// Writes bytes to a new file beside path, syncs it, renames it over path and
// syncs the directory, so that a finished write survives a power cut as well.
// False when any step fails, a failed sync included (the kernel may have
// dropped the data); the old file stays whole unless the rename was done.
// sync is durableSync, or a stand-in in tests.
using SyncFunction = int (*)(int fd);

// The two ways of syncing a descriptor: a full sync that also empties the
// drive's own cache where the platform has one (macOS's F_FULLFSYNC: its
// fsync leaves the data in the drive's cache, where a power cut loses it),
// and fsync.
struct SyncCalls {
    SyncFunction fullSync = nullptr; // none on this platform
    SyncFunction fsync = ::fsync;
};
// Syncs fd to the medium: the full sync, or fsync when the platform has none
// or the file system does not support it (ENOTSUP, EOPNOTSUPP, EINVAL,
// ENOTTY; as databases do on macOS). Any other error of the full sync fails.
// 0 on success.
int syncToMedium(int fd, const SyncCalls& calls);
// This platform's calls.
SyncCalls platformSyncCalls();
// syncToMedium with this platform's calls.
int durableSync(int fd);

bool writeFileDurably(const QString& path, const QByteArray& bytes, SyncFunction sync = durableSync);

} // namespace ch
