// The ownership journal: loading, asynchronous latest-wins writing, the busy
// and failed flags, its test hooks, destruction, and durability under SIGKILL.
#include "build_paths.hpp"
#include "ownership/journal.hpp"
#include "build_paths.hpp"

#include "journal_writer_pad.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using ch::OwnershipJournal;
using Clock = std::chrono::steady_clock;

namespace {

// QJsonObject keeps its keys sorted, so equal documents give equal bytes and can be compared with
// the file directly.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// No value means that the file cannot be opened, which the callers can tell from an empty file.
std::optional<QByteArray> fileText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// The last check after the deadline counts a condition that came true during the final sleep.
bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Each test has a directory of its own. Destroying a journal does not wait for its writer thread,
// so TearDown does, before the fixture's directory is removed under it.
class Journal : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(OwnershipJournal::waitForWriters(6000)) << "a writer thread outlived";
    }

    QString path() const { return dir.filePath(QStringLiteral("native-ownership.json")); }
    // The file is closed on return, so a journal created afterwards sees all the bytes.
    void put(const QByteArray& bytes) const {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QTemporaryDir dir;
};

// --- loading ----------------------------------------------------------------

TEST_F(Journal, MissingFileIsAFirstStartAndNothingIsWrittenUnasked) {
    {
        OwnershipJournal journal(path());
        EXPECT_TRUE(journal.initial().isEmpty());
        EXPECT_FALSE(journal.corrupt());
        EXPECT_FALSE(journal.busy());
    }
    // Without this wait, a write still under way could create the file only after the check below.
    ASSERT_TRUE(OwnershipJournal::waitForWriters(2000));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(Journal, LoadsOnlyAJsonObjectOfAtMostOneMebibyte) {
    // {"p":"aaa…"} padded to an exact size.
    const auto objectOfSize = [](qsizetype size) {
        QByteArray text = "{\"p\":\"";
        // The opening text takes 6 bytes and the closing quote and brace take 2, so a size of
        // 1048576 leaves 1048568 letters.
        text += QByteArray(size - text.size() - 2, 'a');
        text += "\"}";
        return text;
    };
    struct Case {
        const char* name;
        QByteArray content;
        bool corrupt;
    };
    const Case cases[] = {
        {"exactly 1 MiB", objectOfSize(1048576), false},
        {"one byte more", objectOfSize(1048577), true},
        {"an array", "[1,2]", true},
        {"not JSON", "{\"schema\":1", true},
        {"empty file", "", true},
        {"an object", "{\"schema\":1}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.content);
        OwnershipJournal journal(path());
        EXPECT_EQ(journal.corrupt(), c.corrupt);
        // None of the valid cases is an empty object, so here an empty initial() goes with a
        // corrupt file and with nothing else.
        EXPECT_EQ(journal.initial().isEmpty(), c.corrupt);
        if (!c.corrupt) {
            // The valid contents are written in compact form already, so loading and printing them
            // must give the same bytes.
            EXPECT_EQ(compact(journal.initial()), c.content);
        }
    }
}

TEST_F(Journal, CorruptFileStaysUntilTheFirstWriteReplacesIt) {
    put("not json");
    OwnershipJournal journal(path());
    ASSERT_TRUE(journal.corrupt());
    EXPECT_EQ(fileText(path()), QByteArray("not json"));
    journal.write({{"schema", 1}});
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 2000));
    EXPECT_EQ(fileText(path()), QByteArray("{\"schema\":1}"));
}

// --- writing ----------------------------------------------------------------

TEST_F(Journal, WritesCompactJsonWithoutAFinalNewline) {
    OwnershipJournal journal(path());
    // The attempt waits a little, so that it cannot be over before busy() is
    // asked (on a fast disk a whole write took less than the test's next line).
    journal.delay(100);
    const QJsonObject doc{{"schema", 1},
                          {"completed", QJsonArray{"a", "b"}},
                          {"restore", QJsonObject{{"mutes", QJsonObject()}}}};
    journal.write(doc);
    EXPECT_TRUE(journal.busy()) << "busy from the moment write returns";
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 2000));
    EXPECT_FALSE(journal.failed());
    EXPECT_EQ(fileText(path()), QByteArray(R"({"completed":["a","b"],"restore":{"mutes":{}},"schema":1})"));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() == 1)
        << "no temporary file left";
}

TEST_F(Journal, DelayedWritesAreBusyThroughoutAndLandInOrder) {
    OwnershipJournal journal(path());
    // The delay precedes each attempt: a lands after about 2 s, and b, handed over at 100 ms,
    // starts its own delay only then and lands after about 4 s. The bound of 3900 ms below leaves
    // a little slack.
    journal.delay(2000);
    const auto start = Clock::now();
    journal.write({{"doc", "a"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    journal.write({{"doc", "b"}});

    std::vector<QByteArray> seen;
    while (journal.busy() && Clock::now() - start < std::chrono::seconds(8)) {
        // Collects each distinct content once, in the order of appearance. A file that does not
        // exist yet reads as empty and is skipped.
        const QByteArray now = fileText(path()).value_or(QByteArray());
        if (!now.isEmpty() && (seen.empty() || seen.back() != now))
            seen.push_back(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3900)) << "busy ended before the second write";
    EXPECT_FALSE(journal.busy());
    // b may already be on disk in the last moments of its attempt (busy ends
    // only after the directory sync), but never before a.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), QByteArray(R"({"doc":"a"})")) << "a first, while b waited";
    EXPECT_LE(seen.size(), 2u);
    if (seen.size() == 2) {
        EXPECT_EQ(seen.back(), QByteArray(R"({"doc":"b"})"));
    }
    EXPECT_EQ(fileText(path()), QByteArray(R"({"doc":"b"})"));
}

TEST_F(Journal, DocumentsHandedDuringADelayCoalesceToTheNewest) {
    OwnershipJournal journal(path());
    journal.delay(300);
    journal.write({{"doc", "x"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // x is taken and waits
    // x is already with the writer, so these three compete for the one waiting place: b replaces
    // a, and c replaces b.
    for (const char* name : {"a", "b", "c"})
        journal.write({{"doc", name}});

    std::vector<QByteArray> seen;
    while (journal.busy()) {
        const QByteArray now = fileText(path()).value_or(QByteArray());
        if (!now.isEmpty() && (seen.empty() || seen.back() != now))
            seen.push_back(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The journal may become idle between the last sample and the loop's test, so the final
    // content is read once more. If it had been seen already, the duplicate is dropped.
    seen.push_back(fileText(path()).value_or(QByteArray()));
    if (seen.size() > 1 && seen[seen.size() - 1] == seen[seen.size() - 2])
        seen.pop_back();
    EXPECT_EQ(seen, (std::vector<QByteArray>{R"({"doc":"x"})", R"({"doc":"c"})"}));
}

TEST_F(Journal, DelayIsClampedToZeroAndFourSeconds) {
    OwnershipJournal journal(path());
    journal.delay(-5);
    journal.write({{"doc", 1}});
    EXPECT_TRUE(pollUntil([&] { return !journal.busy(); }, 1000)) << "a negative delay waits nothing";

    // 10000 has to act as 4000: an unclamped delay would outlast the 7000 ms of polling, and the
    // 3900 ms bound rules out a shorter one.
    journal.delay(10000);
    const auto start = Clock::now();
    journal.write({{"doc", 2}});
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 7000)) << "the delay is at most 4 s";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3900));
    EXPECT_EQ(fileText(path()), QByteArray(R"({"doc":2})"));
}

TEST_F(Journal, AFailedAttemptLeavesTheFileAndStaysFailed) {
    OwnershipJournal journal(path());
    journal.write({{"doc", "kept"}});
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 2000));

    // Applies to the next attempt only; the document "later" below gets through without any reset.
    journal.failNext();
    journal.write({{"doc", "lost"}});
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 2000));
    EXPECT_TRUE(journal.failed());
    EXPECT_EQ(fileText(path()), QByteArray(R"({"doc":"kept"})"));

    // Later documents are still written, but the failure is never cleared.
    journal.write({{"doc", "later"}});
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 2000));
    EXPECT_TRUE(journal.failed());
    EXPECT_EQ(fileText(path()), QByteArray(R"({"doc":"later"})"));
}

TEST_F(Journal, AnUnwritablePlaceFailsTheAttempt) {
    // The parent directory does not exist, and the journal does not create it, so the attempt
    // fails without a test hook.
    OwnershipJournal journal(dir.filePath(QStringLiteral("missing-dir/native-ownership.json")));
    journal.write({{"doc", 1}});
    ASSERT_TRUE(pollUntil([&] { return !journal.busy(); }, 2000));
    EXPECT_TRUE(journal.failed());
}

// Takes the place of a sync and fails the way fsync does, with -1 and errno set.
int failingSync(int) {
    errno = EIO;
    return -1;
}

// Must be 0 when a write starts, because the count decides which sync fails.
int syncCalls = 0;
// The file's sync succeeds, the directory's fails.
int failingSecondSync(int fd) {
    if (++syncCalls == 2) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// The calls a sync made, in order: "full" (the full sync) and "fsync".
std::vector<std::string> syncLog;
int refusedFullSync(int) {
    syncLog.emplace_back("full");
    errno = ENOTSUP;
    return -1;
}
int failingFullSync(int) {
    syncLog.emplace_back("full");
    errno = EIO;
    return -1;
}
int acceptedFullSync(int fd) {
    syncLog.emplace_back("full");
    return ::fsync(fd);
}
int loggedFsync(int fd) {
    syncLog.emplace_back("fsync");
    return ::fsync(fd);
}
int failingFsync(int) {
    syncLog.emplace_back("fsync");
    errno = EIO;
    return -1;
}

// Where the platform has a full sync (macOS's F_FULLFSYNC) it is the one
// made; fsync only when the file system refuses it or there is none, and a
// failure of both is the sync's failure.
TEST_F(Journal, TheSyncReachesTheMediumWhereThePlatformCan) {
    const struct {
        const char* what;
        ch::SyncCalls calls;
        std::vector<std::string> made;
        int result;
    } cases[] = {
        {"no full sync on this platform", {nullptr, loggedFsync}, {"fsync"}, 0},
        {"full sync taken", {acceptedFullSync, loggedFsync}, {"full"}, 0},
        {"full sync refused by the file system", {refusedFullSync, loggedFsync}, {"full", "fsync"}, 0},
        {"both fail", {refusedFullSync, failingFsync}, {"full", "fsync"}, -1},
        {"full sync fails (EIO): no fsync hides it", {failingFullSync, loggedFsync}, {"full"}, -1},
    };
    put(R"({"doc":"old"})");
    for (const auto& c : cases) {
        syncLog.clear();
        const int fd = ::open(path().toUtf8().constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ch::syncToMedium(fd, c.calls), c.result) << c.what;
        ::close(fd);
        EXPECT_EQ(syncLog, c.made) << c.what;
    }
#if defined(__APPLE__) || defined(CH_CHECK_MACOS_BRANCH)
    EXPECT_NE(ch::platformSyncCalls().fullSync, nullptr);
#else
    EXPECT_EQ(ch::platformSyncCalls().fullSync, nullptr) << "Linux's fsync reaches the medium";
#endif
    EXPECT_EQ(ch::platformSyncCalls().fsync, &::fsync);
}

TEST_F(Journal, AFailedSyncIsAFailedWrite) {
    put(R"({"doc":"old"})");
    // The data may never reach the disk: the old file stays, and no
    // temporary file is left beside it.
    EXPECT_FALSE(ch::writeFileDurably(path(), R"({"doc":"new"})", failingSync));
    EXPECT_EQ(fileText(path()), QByteArray(R"({"doc":"old"})"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("native-ownership.json")});

    // The rename happened but may not survive a power cut: still a failure.
    syncCalls = 0;
    EXPECT_FALSE(ch::writeFileDurably(path(), R"({"doc":"renamed"})", failingSecondSync));
    // One sync for the file before the rename and one for the directory after it. The second fails
    // here, so the write returns false although the new name is already in place.
    EXPECT_EQ(syncCalls, 2);

    // A plain write succeeds afterwards, so neither failure left anything behind that blocks the
    // next one.
    EXPECT_TRUE(ch::writeFileDurably(path(), R"({"doc":"whole"})"));
    EXPECT_EQ(fileText(path()), QByteArray(R"({"doc":"whole"})"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("native-ownership.json")});
}

// A failed attempt is marked failed before the journal stops being busy, so
// a reader that asks busy first and failed second never takes a failed write
// for a durable one, even while it spins as the attempt ends.
TEST_F(Journal, AFailedAttemptIsFailedBeforeItIsNoLongerBusy) {
    // The window between the two flags is tiny, so the race is tried 200 times with a fresh
    // journal.
    for (int round = 0; round < 200; ++round) {
        OwnershipJournal journal(path());
        journal.failNext();
        journal.write({{"doc", round}});
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            // busy has to be read first. In the opposite order the attempt could end between the
            // two reads and give "not failed, not busy" for a journal that behaves correctly.
            const bool busy = journal.busy();
            const bool failed = journal.failed();
            ASSERT_FALSE(!busy && !failed) << "round " << round << ": a failed write looked durable";
            if (!busy || Clock::now() > deadline)
                break;
        }
        EXPECT_TRUE(journal.failed());
    }
}

// --- destruction ------------------------------------------------------------

TEST_F(Journal, ReportsIdleOnceNoNewerDocumentWaitsAndNeverAfterDestruction) {
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> pendingAtCall{false};
    };
    // The callbacks hold this by shared pointer, so a report that came after the journal's
    // destruction would still be counted and not touch freed memory.
    auto seen = std::make_shared<Seen>();
    auto journal = std::make_unique<OwnershipJournal>(path());
    journal->delay(150);
    journal->setOnIdle([seen] { ++seen->calls; });
    // Three documents are handed over within the first delay of 150 ms. A report is due only once
    // none is waiting, so all three lead to a single call.
    journal->write(QJsonObject{{"n", 1}});
    journal->write(QJsonObject{{"n", 2}});
    journal->write(QJsonObject{{"n", 3}});
    ASSERT_TRUE(pollUntil([&] { return seen->calls.load() >= 1; }, 3000));
    // Reported only when idle: the newest document is on disk by then.
    EXPECT_FALSE(journal->busy());
    EXPECT_EQ(fileText(path()).value_or(""), compact({{"n", 3}}));
    // 400 ms is longer than two delays of 150 ms, time enough for a surplus report to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(seen->calls.load(), 1) << "one report for the coalesced writes";

    // A failed attempt is reported too, already failed.
    journal->delay(0);
    journal->failNext();
    // -1 means not called yet, 0 called without the failed flag, and 1 called with it.
    auto failedAtCall = std::make_shared<std::atomic<int>>(-1);
    // The callback gets a plain pointer, which stays valid because the callback is replaced before
    // the journal is destroyed.
    OwnershipJournal* raw = journal.get();
    journal->setOnIdle([failedAtCall, raw] { failedAtCall->store(raw->failed() ? 1 : 0); });
    journal->write(QJsonObject{{"n", 4}});
    ASSERT_TRUE(pollUntil([&] { return failedAtCall->load() != -1; }, 3000));
    EXPECT_EQ(failedAtCall->load(), 1);

    // Destroyed while a write waits: no report afterwards.
    journal->delay(300);
    journal->setOnIdle([seen] { ++seen->calls; });
    journal->write(QJsonObject{{"n", 5}});
    // Destroyed at once, within the delay of 300 ms; the sleep of 600 ms then covers the moment at
    // which the write would have been reported.
    journal.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(seen->calls.load(), 1);
}

TEST_F(Journal, DestructionDuringADelayWritesNothingAndDoesNotWait) {
    const auto start = Clock::now();
    {
        OwnershipJournal journal(path());
        journal.delay(1000);
        journal.write({{"doc", "never"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Waiting out the delay would take at least 1000 ms, while the sleep accounts for only 50.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << "the destructor waited out the delay";
    ASSERT_TRUE(OwnershipJournal::waitForWriters(2000));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(Journal, DestructionDuringAWriteLeavesAWholeOldOrNewFile) {
    const QByteArray old = compact({{"doc", "old"}});
    // About 900 KB makes the write last long enough for the destruction to fall into it in some
    // rounds.
    const QJsonObject big{{"doc", "new"}, {"pad", QString(900000, QChar(u'x'))}};
    const QByteArray fresh = compact(big);
    // The fixed seed repeats the same sequence of pauses in each run, although thread timing still
    // varies.
    std::mt19937 random(7);
    int sawNew = 0;
    for (int round = 0; round < 30; ++round) {
        put(old);
        {
            OwnershipJournal journal(path());
            journal.write(big);
            // Between 0 and 2999 microseconds, so the destruction falls before, during or after
            // the write.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        // The destructor returns while a write may still be going on, so the file is final only
        // after this.
        ASSERT_TRUE(OwnershipJournal::waitForWriters(5000));
        const QByteArray now = fileText(path()).value_or(QByteArray());
        ASSERT_TRUE(now == old || now == fresh) << "round " << round << ": " << now.size() << " bytes";
        sawNew += now == fresh;
    }
    RecordProperty("rounds-with-new-file", sawNew);
    // A write already under way when the journal is destroyed is finished,
    // not abandoned: some of the rounds must show it.
    EXPECT_GT(sawNew, 0);
}

// --- durability under SIGKILL -------------------------------------------------

struct WriterReport {
    // The number of the document that the writer found at its start, or "none". Empty until
    // reported, which is how the test knows that the writer is running.
    QByteArray initial;
    // The number of the last document reported as handed to the journal, or -1 if there was none.
    int handed = -1;
    // The number of the last document reported as durable; the file must never be older than this.
    int durable = -1;
};

// Takes all that is available and then parses whole lines of a word and a value. An unfinished
// line stays in the buffer for the next call: "durable 7\nhan" sets durable to 7 and keeps "han".
// The descriptor must be non-blocking, or the first loop would wait for the writer to end.
void readReports(int fd, QByteArray& buffer, WriterReport& report) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        buffer.append(chunk, static_cast<int>(n));
    int end;
    while ((end = buffer.indexOf('\n')) >= 0) {
        const QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 2)
            continue;
        if (words[0] == "initial")
            report.initial = words[1];
        else if (words[0] == "handed")
            report.handed = words[1].toInt();
        else if (words[0] == "durable")
            report.durable = words[1].toInt();
    }
}

TEST_F(Journal, FileIsAlwaysAWholeRecentDocumentAfterSigkill) {
    std::mt19937 random(20261215);
    const char* const writer = build_paths::get("CH_JOURNAL_WRITER");
    int lastOnDisk = -1;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const QByteArray file = path().toLocal8Bit();
            ::execl(writer, writer, file.constData(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);

        WriterReport report;
        QByteArray buffer;
        const auto readFor = [&](auto until) {
            while (!until()) {
                pollfd p{out[0], POLLIN, 0};
                ::poll(&p, 1, 2);
                readReports(out[0], buffer, report);
            }
        };
        // The kill lands at a random moment after the writer has started.
        const auto startedBy = Clock::now() + std::chrono::seconds(10);
        readFor([&] { return !report.initial.isEmpty() || Clock::now() > startedBy; });
        ASSERT_FALSE(report.initial.isEmpty()) << "the writer did not start";
        const auto killAt = Clock::now() + std::chrono::milliseconds(random() % 150);
        readFor([&] { return Clock::now() >= killAt; });
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        readReports(out[0], buffer, report);
        ::close(out[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

        // The previous round's last document is what this writer found.
        if (lastOnDisk < 0) {
            EXPECT_EQ(report.initial, QByteArray("none"));
        } else {
            EXPECT_EQ(report.initial, QByteArray::number(lastOnDisk));
        }

        const std::optional<QByteArray> text = fileText(path());
        if (!text) {
            EXPECT_LT(report.durable, 0) << "a durable document vanished";
            continue;
        }
        const QJsonObject doc = QJsonDocument::fromJson(*text).object();
        ASSERT_FALSE(doc.isEmpty()) << "torn or empty file of " << text->size() << " bytes";
        const int n = doc.value("n").toInt(-1);
        EXPECT_EQ(doc.value("pad").toString(), journalWriterPad(n))
            << "document " << n << " is not one handed over";
        EXPECT_GE(n, report.durable) << "older than the last durable document";
        EXPECT_GE(n, lastOnDisk) << "went back in time";
        if (report.handed >= 0) {
            EXPECT_LE(n, report.handed);
        }
        lastOnDisk = n;
    }
    EXPECT_GT(lastOnDisk, 0) << "nothing was ever written";
}

} // namespace
