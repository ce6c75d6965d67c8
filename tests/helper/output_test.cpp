#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/output.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;

TEST(Output, MessageLineCarriesTheSession) {
    struct Case {
        Json message;
        std::string line;
    };
    // The session argument wins over one in the message: "old" is replaced where it stands,
    // between type and port, while a missing session goes last. Text outside ASCII stays as it is,
    // and an empty array is treated like an empty object.
    const std::vector<Case> cases = {
        {{{"type", "heartbeat"}}, "{\"type\": \"heartbeat\", \"session\": \"s-1\"}\n"},
        {{{"type", "ready"}, {"session", "old"}, {"port", 80}},
         "{\"type\": \"ready\", \"session\": \"s-1\", \"port\": 80}\n"},
        {{{"type", "pairing"}, {"code", "Подключено"}},
         "{\"type\": \"pairing\", \"code\": \"Подключено\", \"session\": \"s-1\"}\n"},
        {Json::array(), "{\"session\": \"s-1\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::message_line(c.message, "s-1"), c.line);
    }
}

TEST(Output, JournalLineStartsWithEventAndAtAndEscapes) {
    struct Case {
        Json fields;
        std::string line;
    };
    // The event and time come from the arguments, so fields named "event" or "at" are dropped and
    // cannot replace them. The other fields keep the order they were given in, z before a, and
    // unlike message lines the text is escaped to ASCII.
    const std::vector<Case> cases = {
        {Json::object(), "{\"event\":\"e\",\"at\":5}\n"},
        {{{"z", 1}, {"a", "Да"}}, "{\"event\":\"e\",\"at\":5,\"z\":1,\"a\":\"\\u0414\\u0430\"}\n"},
        {{{"at", 1}, {"event", "other"}, {"id", "x"}}, "{\"event\":\"e\",\"at\":5,\"id\":\"x\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::journal_line("e", 5, c.fields), c.line);
    }
}

TEST(Output, JournalAppendsOneRecordPerCall) {
    helper_test::TempRoot root;
    const helper::Journal journal(root / "helper.jsonl");
    journal.journal("start", {{"pid", 1}});
    journal.journal("ack", {{"id", "Ж"}});
    const auto records = root.journal();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("event"), "start");
    EXPECT_EQ(records[1].at("id"), "Ж");
    // Parsing gives the same "Ж" for raw and escaped text, so only the file's own bytes can show
    // that it was escaped.
    EXPECT_NE(root.read("helper.jsonl").find("\\u0416"), std::string::npos);
}

// Every line of a journal file read as JSON; `unreadable` counts the others.
std::vector<Json> journal_records(const std::string& text, int& unreadable) {
    std::vector<Json> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        try {
            records.push_back(Json::parse(line));
        } catch (const Json::exception&) {
            // The count is added to and not reset, so a caller starts it at zero and can total
            // several files.
            ++unreadable;
        }
    }
    return records;
}

// Records from three threads at once into a journal with a small limit: each file stays within it, every
// line is whole, and the newest records are kept.
TEST(Output, JournalRotatesAtItsLimitKeepingOneOlderFile) {
    helper_test::TempRoot root;
    // The 600 flood records carry 24,000 bytes of x alone against 8,192 for both files together,
    // so rotation must happen several times and the oldest records are lost.
    constexpr std::uintmax_t kLimit = 4096;
    const helper::Journal journal(root / "helper.jsonl", kLimit);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&journal, t] {
            for (int i = 0; i < 200; ++i) {
                journal.journal("flood", {{"thread", t}, {"i", i}, {"text", std::string(40, 'x')}});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Written after the joins, so no flood record can follow it and it must be the last line of
    // the current file.
    journal.journal("end");
    int unreadable = 0;
    const auto older = journal_records(root.read("helper.jsonl.1"), unreadable);
    const auto current = journal_records(root.read("helper.jsonl"), unreadable);
    EXPECT_EQ(unreadable, 0);
    EXPECT_LE(std::filesystem::file_size(root / "helper.jsonl"), kLimit);
    EXPECT_LE(std::filesystem::file_size(root / "helper.jsonl.1"), kLimit);
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back().at("event"), "end") << "the newest record is kept";
    // The older file holds the records just before the current one's, each thread's in its order.
    std::map<int, int> last;
    // The older file has to come first, because the numbering is followed across the border
    // between the files: if a thread's last record there has i 57, its first in the current file
    // must have 58.
    for (const auto* records : {&older, &current}) {
        for (const auto& record : *records) {
            // The "end" record has no thread or i, and at() would throw on it.
            if (record.at("event") != "flood") {
                continue;
            }
            const int thread = record.at("thread").get<int>();
            const int i = record.at("i").get<int>();
            // A thread's first surviving record only sets the starting point, as rotation may have
            // dropped the ones before it.
            if (last.count(thread) > 0) {
                EXPECT_EQ(i, last[thread] + 1) << "thread " << thread;
            }
            last[thread] = i;
        }
    }
}

// A record that does not fit on the disk (here a file size limit) is cut off again, not left half.
TEST(Output, AJournalRecordThatDoesNotFitLeavesNoHalfLine) {
    helper_test::TempRoot root;
    const helper::Journal journal(root / "helper.jsonl");
    journal.journal("start", {{"pid", 1}});
    const auto size = std::filesystem::file_size(root / "helper.jsonl");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the journal can handle.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Room for 16 more bytes, while the record has over 100, so a write can get partly through
    // before it fails. Only the soft limit is lowered, which lets the process raise it again
    // afterwards.
    limited.rlim_cur = static_cast<rlim_t>(size + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    journal.journal("ledger-write-failed", {{"error", std::string(100, 'e')}});
    // The size is taken under the limit but compared after it is lifted, since the limit holds for
    // every file this process writes, a test log included.
    const auto after_failure = std::filesystem::file_size(root / "helper.jsonl");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(after_failure, size);

    // Half a record left behind would run together with this one and make an unreadable line.
    journal.journal("end");
    int unreadable = 0;
    const auto records = journal_records(root.read("helper.jsonl"), unreadable);
    EXPECT_EQ(unreadable, 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("event"), "end");
}

// Three threads emit at once (as the main loop, the heartbeat and the integration worker do): every line
// arrives whole, and each thread's lines keep their order.
TEST(Output, EmitFromThreeThreadsKeepsLinesWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    helper::Output output(fds[1], "session-x");
    std::string received;
    // The reader has to run beside the writers: 900 messages of over 3,000 bytes are far more than
    // a pipe holds, and without it the emits would block.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    constexpr int kPerThread = 300;
    const std::string padding(3000, 'p'); // longer than one atomic pipe write
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                output.emit({{"type", "t"}, {"thread", t}, {"seq", i}, {"pad", padding}});
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ::close(fds[1]);
    // The read loop ends once the write end is closed, and only after this join may the received
    // text be used without a lock.
    reader.join();
    ::close(fds[0]);

    std::map<int, int> next;
    std::size_t start = 0;
    int lines = 0;
    while (start < received.size()) {
        const auto end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const Json message = Json::parse(received.substr(start, end - start));
        start = end + 1;
        ++lines;
        EXPECT_EQ(message.at("session"), "session-x");
        const int thread = message.at("thread");
        // A new map entry starts at 0, so each thread must begin with seq 0 and go on without a
        // gap or a repeat.
        EXPECT_EQ(message.at("seq"), next[thread]++);
    }
    EXPECT_EQ(lines, 3 * kPerThread);
}

} // namespace
