#include "journal.hpp"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace ch {
namespace {

constexpr qint64 kMaxFileBytes = 1024 * 1024;
constexpr int32_t kMaxDelayMs = 4000;

// Writer threads that have not ended yet, across all journals.
std::mutex writersLock;
std::condition_variable writersDone;
int writers = 0;

void syncDirectoryOf(const QString& path) {
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

struct OwnershipJournal::Worker {
    QString path;
    QJsonObject document;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool pending = false;
    std::atomic<bool> writing{false};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> failNextWrite{false};
    std::atomic<int32_t> delayMs{0};

    void run();
    // Waits out the delay; false when the journal is being destroyed.
    bool waitDelay(std::unique_lock<std::mutex>& lock);
    void attempt(const QJsonObject& copy);
};

bool writeFileDurably(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // An uncommitted save file is discarded: the old file stays whole.
    if (file.write(bytes) != bytes.size())
        return false;
    if (!file.commit())
        return false;
    // The save file syncs its data before the rename; the rename itself is
    // durable only once the directory is synced too.
    syncDirectoryOf(path);
    return true;
}

bool OwnershipJournal::Worker::waitDelay(std::unique_lock<std::mutex>& lock) {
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
    const bool ok = !failNextWrite.exchange(false) && writeFileDurably(path, text);
    if (!ok)
        writeFailed.store(true);
}

void OwnershipJournal::Worker::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        wake.wait(lock, [this] { return stop || pending; });
        if (stop)
            break;
        QJsonObject copy = document;
        pending = false;
        writing.store(true);
        if (!waitDelay(lock)) {
            writing.store(false);
            break;
        }
        lock.unlock();
        attempt(copy);
        copy = QJsonObject();
        lock.lock();
        writing.store(false);
    }
}

OwnershipJournal::OwnershipJournal(const QString& path) : worker(std::make_shared<Worker>()) {
    worker->path = path;
    QFile file(path);
    if (file.exists()) {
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
        std::lock_guard<std::mutex> guard(writersLock);
        ++writers;
    }
    try {
        std::thread([shared = worker]() mutable {
            shared->run();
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
    }
    worker->wake.notify_all();
}

void OwnershipJournal::write(const QJsonObject& document) {
    {
        std::lock_guard<std::mutex> guard(worker->mutex);
        worker->document = document;
        worker->pending = true;
    }
    worker->wake.notify_all();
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
