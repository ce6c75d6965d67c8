#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "output.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;

TEST(Output, MessageLineCarriesTheSession) {
    struct Case {
        Json message;
        std::string line;
    };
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
    EXPECT_NE(root.read("helper.jsonl").find("\\u0416"), std::string::npos);
}

// Three threads emit at once (as the main loop, the heartbeat and the integration worker do): every line
// arrives whole, and each thread's lines keep their order.
TEST(Output, EmitFromThreeThreadsKeepsLinesWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    helper::Output output(fds[1], "session-x");
    std::string received;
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
        EXPECT_EQ(message.at("seq"), next[thread]++);
    }
    EXPECT_EQ(lines, 3 * kPerThread);
}

} // namespace
