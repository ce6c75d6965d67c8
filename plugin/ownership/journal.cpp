#include "journal.hpp"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ch {
namespace {

constexpr qint64 kMaxFileBytes = 1024 * 1024;
constexpr int32_t kMaxDelayMs = 4000;

// Writer threads that have not ended yet, across all journals.
std::mutex writersLock;
std::condition_variable writersDone;
// Guarded by writersLock.
int writers = 0;

// The writer thread's name, as a debugger, top or a benchmark (through
// /proc) shows it among OBS's threads.
void nameWriterThread() {
#if defined(__APPLE__)
    // macOS can name only the calling thread, so run has to call this itself.
    pthread_setname_np("ch-journal");
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), "ch-journal");
#endif
}

// Writes every byte, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// A unique file beside target, closed and removed unless it was renamed.
class TemporaryBeside {
public:
    // mkostemp replaces the X's inside name, which then holds the real path for the rename and the
    // unlink. Staying in the target's directory keeps the rename within one file system, where it
    // replaces the target atomically.
    explicit TemporaryBeside(const QByteArray& target) : name(target + ".XXXXXX") {
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        // Kept apart from fd, which close resets to -1 while the file still needs removing.
        created = fd >= 0;
    }
    ~TemporaryBeside() {
        if (fd >= 0)
            ::close(fd);
        if (created && !renamed)
            ::unlink(name.constData());
    }
    TemporaryBeside(const TemporaryBeside&) = delete;
    TemporaryBeside& operator=(const TemporaryBeside&) = delete;

    bool open() const { return fd >= 0; }
    int descriptor() const { return fd; }
    // Closes the descriptor; false when close reports an error.
    bool close() {
        const int result = ::close(fd);
        // Reset even when close fails, so that the destructor cannot close a number that another
        // thread has since been given.
        fd = -1;
        return result == 0;
    }
    bool renameTo(const QByteArray& target) {
        renamed = ::rename(name.constData(), target.constData()) == 0;
        return renamed;
    }

private:
    QByteArray name;
    int fd = -1;
    bool created = false;
    bool renamed = false;
};

} // namespace

// The state shared by a journal and its thread. path is set before the thread starts and stays
// fixed; mutex guards document, stop and pending as well as onIdle.
struct OwnershipJournal::Worker {
    QString path;
    QJsonObject document;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool pending = false;
    // Changed only with mutex held, so busy never sees a gap between pending and writing.
    std::atomic<bool> writing{false};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> failNextWrite{false};
    std::atomic<int32_t> delayMs{0};
    std::function<void()> onIdle; // guarded by mutex

    void run();
    // Waits out the delay; false when the journal is being destroyed.
    bool waitDelay(std::unique_lock<std::mutex>& lock);
    void attempt(const QJsonObject& copy);
};

int syncToMedium(int fd, const SyncCalls& calls) {
    if (!calls.fullSync)
        return calls.fsync(fd);
    if (calls.fullSync(fd) == 0)
        return 0;
    // Only a file system that does not do the full sync falls back to
    // fsync; any other error (EIO: the data may be lost) is the write's
    // failure, which a successful fsync after it would hide.
    const int refused = errno;
    if (refused != ENOTSUP && refused != EOPNOTSUPP && refused != EINVAL && refused != ENOTTY)
        return -1;
    return calls.fsync(fd);
}

SyncCalls platformSyncCalls() {
    SyncCalls calls;
#if defined(__APPLE__) || defined(CH_CHECK_MACOS_BRANCH)
    calls.fullSync = [](int fd) { return ::fcntl(fd, F_FULLFSYNC); };
#endif
    return calls;
}

int durableSync(int fd) {
    static const SyncCalls calls = platformSyncCalls();
    return syncToMedium(fd, calls);
}

bool writeFileDurably(const QString& path, const QByteArray& bytes, SyncFunction sync) {
    const QByteArray target = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    TemporaryBeside file(target);
    if (!file.open())
        return false;
    // The file keeps the permissions it had; a new one is readable by all,
    // as any file the user makes.
    struct stat existing {};
    // mkostemp creates the file with mode 0600, so the mode is set before the rename. The mask
    // drops the file type: 0100640 becomes 0640.
    const mode_t mode = ::stat(target.constData(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(file.descriptor(), mode) != 0 ||
        !writeAll(file.descriptor(), bytes.constData(), bytes.size()))
        return false;
    // A failed sync means the kernel may have dropped the data: the attempt
    // has failed, whatever a later read of the page cache would show.
    if (sync(file.descriptor()) != 0 || !file.close() || !file.renameTo(target))
        return false;
    // The rename is durable only once the directory is synced too.
    const int dir = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on, false means that the new content is in place but may not survive a power cut.
    if (dir < 0)
        return false;
    const bool synced = sync(dir) == 0;
    ::close(dir);
    return synced;
}

bool OwnershipJournal::Worker::waitDelay(std::unique_lock<std::mutex>& lock) {
    // A fixed deadline keeps the notifications from write, and spurious wakeups, from prolonging
    // the delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs.load());
    for (;;) {
        if (stop)
            return false;
        if (wake.wait_until(lock, deadline) == std::cv_status::timeout)
            return !stop;
    }
}

void OwnershipJournal::Worker::attempt(const QJsonObject& copy) {
    const QByteArray text = QJsonDocument(copy).toJson(QJsonDocument::Compact);
    // exchange uses up the request, so just one attempt fails, and && then skips the file
    // altogether.
    const bool ok = !failNextWrite.exchange(false) && writeFileDurably(path, text);
    if (!ok)
        writeFailed.store(true);
}

void OwnershipJournal::Worker::run() {
    nameWriterThread();
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        wake.wait(lock, [this] { return stop || pending; });
        // stop wins over pending: a document still waiting when the journal is destroyed is not
        // written. A caller that needs it on disk must first see busy return false.
        if (stop)
            break;
        // Copied before the delay, so a document arriving during the wait does not replace this
        // one; it sets pending again and gets the next round.
        QJsonObject copy = document;
        pending = false;
        writing.store(true);
        if (!waitDelay(lock)) {
            writing.store(false);
            break;
        }
        // Released for the disk work, so that write and busy do not wait for it.
        lock.unlock();
        attempt(copy);
        copy = QJsonObject();
        lock.lock();
        writing.store(false);
        // With a newer document pending the loop goes round again, and the call comes after the
        // last attempt instead.
        if (!pending && !stop && onIdle)
            onIdle();
    }
}

OwnershipJournal::OwnershipJournal(const QString& path) : worker(std::make_shared<Worker>()) {
    worker->path = path;
    QFile file(path);
    if (file.exists()) {
        // An unreadable or oversized file counts as corrupt without being parsed; a missing one
        // leaves an empty document and no error.
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) {
            corruptFile = true;
        } else {
            QJsonParseError error{};
            const QJsonDocument parsed = QJsonDocument::fromJson(file.readAll(), &error);
            if (error.error != QJsonParseError::NoError || !parsed.isObject())
                corruptFile = true;
            else
                initialDocument = parsed.object();
        }
    }

    {
        // Counted before the thread exists, or waitForWriters could find zero while one is
        // starting.
        std::lock_guard<std::mutex> guard(writersLock);
        ++writers;
    }
    try {
        std::thread([shared = worker]() mutable {
            shared->run();
            // Drops the thread's share of the Worker before the count falls, so that its
            // destruction here is over once waitForWriters returns true.
            shared.reset();
            std::lock_guard<std::mutex> guard(writersLock);
            --writers;
            writersDone.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> guard(writersLock);
        --writers;
        throw;
    }
}

OwnershipJournal::~OwnershipJournal() {
    {
        std::lock_guard<std::mutex> guard(worker->mutex);
        worker->stop = true;
        // run calls onIdle under this same mutex, so a call already running ends first and no
        // later one can begin.
        worker->onIdle = nullptr;
    }
    worker->wake.notify_all();
}

void OwnershipJournal::write(const QJsonObject& document) {
    {
        std::lock_guard<std::mutex> guard(worker->mutex);
        // If B and then C arrive while A is being written, C overwrites B here and only A and C
        // reach the disk.
        worker->document = document;
        worker->pending = true;
    }
    worker->wake.notify_all();
}

bool OwnershipJournal::setAside(const QString& asPath) {
    // Held through the rename, so that no write can be handed over and no attempt can begin
    // meanwhile.
    std::lock_guard<std::mutex> guard(worker->mutex);
    if (worker->pending || worker->writing.load())
        return false;
    const QByteArray from = QFile::encodeName(worker->path);
    const QByteArray to = QFile::encodeName(asPath);
    if (::rename(from.constData(), to.constData()) != 0 && errno != ENOENT)
        return false;
    const QByteArray directory = QFile::encodeName(QFileInfo(worker->path).absolutePath());
    // A failure to open or sync the directory does not change the result, as the file has already
    // moved.
    if (const int dir = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        durableSync(dir);
        ::close(dir);
    }
    initialDocument = QJsonObject();
    corruptFile = false;
    return true;
}

void OwnershipJournal::setOnIdle(std::function<void()> onIdle) {
    std::lock_guard<std::mutex> guard(worker->mutex);
    worker->onIdle = std::move(onIdle);
}

bool OwnershipJournal::busy() const {
    std::lock_guard<std::mutex> guard(worker->mutex);
    return worker->pending || worker->writing.load();
}

bool OwnershipJournal::failed() const {
    return worker->writeFailed.load();
}

void OwnershipJournal::delay(int32_t ms) {
    worker->delayMs.store(std::clamp<int32_t>(ms, 0, kMaxDelayMs));
}

void OwnershipJournal::failNext() {
    worker->failNextWrite.store(true);
}

bool OwnershipJournal::waitForWriters(int timeoutMs) {
    std::unique_lock<std::mutex> lock(writersLock);
    return writersDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return writers == 0; });
}

int OwnershipJournal::liveWriters() {
    std::lock_guard<std::mutex> guard(writersLock);
    return writers;
}

} // namespace ch
