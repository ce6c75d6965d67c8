// The helper binary over its pipes: announcement, heartbeats, authority and acknowledgements, skipped
// input, the start in each mode, and both ways of ending.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;
using namespace helper_test;

TEST(HelperProcess, AnnouncesReadyAndHeartbeatsWithTheSession) {
    TempRoot root;
    HelperProcess process(helper_arguments(root.path(), kSession), root / "helper-stderr.log");
    std::vector<Json> lines;
    int heartbeats_after_ready = 0;
    bool ready_seen = false;
    while (heartbeats_after_ready < 3) {
        const auto line = process.read_line(10s);
        ASSERT_TRUE(line) << "the helper went silent";
        const Json message = Json::parse(*line);
        lines.push_back(message);
        EXPECT_EQ(message.at("session"), kSession) << *line;
        if (message.at("type") == "ready") {
            EXPECT_FALSE(ready_seen) << "ready is sent once";
            ready_seen = true;
            EXPECT_TRUE(message.at("port").is_number_integer());
            EXPECT_GT(message.at("port").get<int>(), 0);
            EXPECT_EQ(message.at("capability").get<std::string>().size(), 32u);
            EXPECT_EQ(
                message.at("capability")
                    .get<std::string>()
                    .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
            // The wire form uses spaced separators.
            EXPECT_NE(line->find("\"type\": \"ready\", "), std::string::npos) << *line;
        } else {
            EXPECT_EQ(message.at("type"), "heartbeat");
            EXPECT_EQ(*line, "{\"type\": \"heartbeat\", \"session\": \"" + std::string(kSession) + "\"}");
            heartbeats_after_ready += ready_seen ? 1 : 0;
        }
    }
    const auto starts = root.journal("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].at("pid"), process.pid());
    EXPECT_EQ(starts[0].at("parent"), ::getpid());
    EXPECT_EQ(starts[0].begin().key(), "event");
    EXPECT_EQ(std::next(starts[0].begin()).key(), "at");
}

TEST(HelperProcess, CapabilityIsNewOnEveryStart) {
    TempRoot first_root;
    TempRoot second_root;
    const auto first = start_helper(first_root.path());
    const auto second = start_helper(second_root.path());
    ASSERT_TRUE(first.process && second.process);
    EXPECT_NE(first.capability(), second.capability());
}

TEST(HelperProcess, AuthoritySetsEpochAndHoldOfLaterProposals) {
    struct Case {
        std::string authority; // a line sent before the fixture; empty: none
        int epoch;
        bool hold;
    };
    const std::vector<Case> cases = {
        {"", -1, true},
        {R"({"type":"authority","epoch":7,"hold":false})", 7, false},
        {R"({"type":"authority","epoch":3,"hold":true})", 3, true},
        {R"({"type":"authority","epoch":5})", 5, false},
        {R"({"type":"authority","hold":true})", -1, true},
        {R"({"type":"authority","epoch":"8","hold":1})", -1, false},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const auto helper = start_helper(root.path());
        ASSERT_TRUE(helper.process);
        if (!c.authority.empty()) {
            helper.process->send_raw(c.authority + "\n");
        }
        helper.process->send({{"type", "fixture"}, {"updateState", false}, {"volume", 0.5}, {"id", "v"}});
        const auto proposal = helper.process->wait_for_type("propose", 10s);
        ASSERT_TRUE(proposal) << c.authority;
        EXPECT_EQ(proposal->at("epoch"), c.epoch) << c.authority;
        const auto records = root.journal("proposal");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].dump(), Json({{"event", "proposal"},
                                           {"at", records[0].at("at")},
                                           {"id", "v"},
                                           {"epoch", c.epoch},
                                           {"hold", c.hold}})
                                         .dump())
            << c.authority;
    }
}

TEST(HelperProcess, AckIsJournalledWithAllFieldsButType) {
    TempRoot root;
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    helper.process->send_raw(
        R"({"id":"g:4:1:music","type":"ack","success":true,"actual":0.25,"epoch":1,"effects":{"cover":"Ночь"}})"
        "\n");
    helper.process->send_raw(R"({"type":"ack","id":"x","actual":null,"success":false})"
                             "\n");
    ASSERT_TRUE(sync_with(*helper.process, "after-acks"));
    const auto acks = root.journal("ack");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].dump(), Json({{"event", "ack"},
                                    {"at", acks[0].at("at")},
                                    {"id", "g:4:1:music"},
                                    {"success", true},
                                    {"actual", 0.25},
                                    {"epoch", 1},
                                    {"effects", {{"cover", "Ночь"}}}})
                                  .dump());
    EXPECT_TRUE(acks[1].at("actual").is_null());
    EXPECT_NE(root.read("helper.jsonl").find("\\u041d\\u043e\\u0447\\u044c"), std::string::npos)
        << "non-ASCII is escaped in the journal";
}

TEST(HelperProcess, SkipsLinesThatAreNotJsonObjectsAndUnknownTypes) {
    TempRoot root;
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    const std::vector<std::string> skipped_lines = {
        "not json",
        "[1,2,3]",
        "\"fixture\"",
        "{\"type\":\"fixture\",\"privacyOnly\":true,\"id\":\"bad-utf8-\xff\xfe\"}",
        "\xc3\x28\xa0\xa1",
        "{\"type\":\"fixture\",\"privacyOnly\":true,\"id\":\"lone-surrogate\\ud800\"}",
        "{\"type\":\"fixture\",\"privacyOnly\":true,\"id\":\"cut",
        R"({"type":"propose","id":"echo"})",
        R"({"type":5,"id":"numeric-type"})",
        R"({"privacyOnly":true,"id":"no-type"})",
        "",
    };
    for (const auto& line : skipped_lines) {
        ASSERT_TRUE(helper.process->send_raw(line + "\n"));
    }
    std::vector<Json> before_sync;
    ASSERT_TRUE(sync_with(*helper.process, "still-alive", &before_sync)) << "the helper did not survive";
    for (const auto& message : before_sync) {
        EXPECT_EQ(message.at("type"), "heartbeat") << message.dump();
    }
    EXPECT_TRUE(root.journal("ack").empty());
    EXPECT_EQ(root.journal("proposal").size(), 1u);
    // A line ending in a carriage return still parses.
    ASSERT_TRUE(helper.process->send_raw("{\"type\":\"fixture\",\"updateState\":false,\"privacyOnly\":true,"
                                         "\"id\":\"crlf\"}\r\n"));
    EXPECT_TRUE(helper.process->wait_for(
        [](const Json& m) { return m.value("type", "") == "propose" && m.value("id", "") == "crlf"; }, 10s));
}

TEST(HelperProcess, EndOfInputEndsWithStatusZero) {
    TempRoot root;
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    helper.process->close_input();
    EXPECT_EQ(helper.process->wait_exit(10s), std::optional<int>(0));
}

TEST(HelperProcess, EndOfInputRightAfterStartEndsWithStatusZero) {
    TempRoot root;
    HelperProcess process(helper_arguments(root.path(), kSession), root / "helper-stderr.log");
    process.close_input();
    EXPECT_EQ(process.wait_exit(10s), std::optional<int>(0));
}

// The helper is started by an intermediate process that is then killed while the helper's standard input
// stays open; the test process adopts the orphan (child subreaper) so it can collect its exit status.
TEST(HelperProcess, ParentDeathEndsTheHelperWithStatusZero) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempRoot root;
    int to_helper[2];
    int from_helper[2];
    int report[2];
    ASSERT_EQ(::pipe2(to_helper, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_helper, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const auto arguments = helper_arguments(root.path(), kSession);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(to_helper[0], STDIN_FILENO);
            ::dup2(from_helper[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        (void)!::write(report[1], &child, sizeof child);
        for (;;) {
            ::pause();
        }
    }
    ::close(to_helper[0]);
    ::close(from_helper[1]);
    ::close(report[1]);
    pid_t helper_pid = -1;
    ASSERT_EQ(::read(report[0], &helper_pid, sizeof helper_pid), static_cast<ssize_t>(sizeof helper_pid));
    ::close(report[0]);

    // Wait until the helper has recorded its parent and announced itself.
    std::string received;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        char chunk[1024];
        const ssize_t n = ::read(from_helper[0], chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        received.append(chunk, static_cast<std::size_t>(n));
        ready = received.find("\"ready\"") != std::string::npos;
    }
    ASSERT_TRUE(ready);

    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    // One heartbeat period (250 ms) plus a margin for scheduling and sanitizer builds.
    const auto status = wait_pid(helper_pid, 1000ms);
    if (!status) {
        ::kill(helper_pid, SIGKILL);
        wait_pid(helper_pid, 5s);
    }
    ::close(to_helper[1]);
    ::close(from_helper[0]);
    EXPECT_EQ(status, std::optional<int>(0)) << "the helper outlived its parent";
}

TEST(HelperProcess, IntegrationModeIgnoresFixturesAndShowsTheConnectingState) {
    TempRoot root;
    // The bootstrap's configuration: empty bindings keep the integration worker idle.
    root.write_json("integration-config.json", {{"backendURL", "https://backend.test"},
                                                {"keychainAccount", "device-process-test"},
                                                {"bindings", Json::object()}});
    root.write_json("public-state.json", {{"version", 12}, {"player", "stored"}});
    const std::string stored_file = root.read("public-state.json");
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);

    helper.process->send(
        {{"type", "fixture"}, {"player", "ignored"}, {"volume", 0.5}, {"privacyOnly", true}});
    helper.process->send({{"type", "ack"}, {"id", "marker"}});
    ASSERT_TRUE(eventually([&] { return !root.journal("ack").empty(); }, 10s));
    // The fixture was handled before the ack was journalled: had it proposed, the line would be here.
    while (const auto line = helper.process->read_line(0ms)) {
        EXPECT_EQ(Json::parse(*line).at("type"), "heartbeat") << *line;
    }
    EXPECT_TRUE(root.journal("proposal").empty());
    EXPECT_EQ(root.read("public-state.json"), stored_file);
}

// A session without a Secret Service (no keyring running, a desktop without one): the device token can be
// neither read nor kept. The helper says so and stays up asking for HOLD with that reason every second,
// rather than exiting into restarts that end with nothing said but that it stopped.
TEST(HelperProcess, WithoutACredentialStoreItAsksForHoldAndStaysUp) {
    TempRoot root;
    root.write("package/index.html", "<!doctype html>\n");
    root.write_json("integration-config.json", {{"backendURL", "https://backend.test"},
                                                {"keychainAccount", "device-no-keyring"},
                                                {"bindings", Json::object()}});
    // A session bus that is not there.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = bus ? bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    HelperProcess process(helper_arguments(root.path(), kSession), root / "helper-stderr.log");
    if (bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    ASSERT_TRUE(process.wait_for_type("ready", 10s));
    const auto is_hold = [](const Json& message) { return message.value("type", "") == "backend-hold"; };
    for (int asked = 0; asked < 2; ++asked) {
        const auto hold = process.wait_for(is_hold, 5s);
        ASSERT_TRUE(hold) << "no hold request";
        EXPECT_EQ(hold->value("reason", ""), "helper-credential-store-unavailable");
    }
    EXPECT_EQ(root.journal("helper-credential-store-unavailable").size(), 1u);
    EXPECT_NE(root.read("helper-stderr.log").find("credential_read_failed"), std::string::npos);
    process.close_input();
    EXPECT_EQ(process.wait_exit(10s), std::optional<int>(0)) << "stays up until its input ends";
}

TEST(HelperProcess, PlayerRowStartReplacesStateInMemoryOnly) {
    TempRoot root;
    root.write_json("probe-config.json", {{"layout", "player-row-v1"}});
    root.write_json("public-state.json", {{"version", 12}, {"gameId", "real-game"}});
    const std::string stored_file = root.read("public-state.json");
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    helper.process->close_input();
    ASSERT_EQ(helper.process->wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(root.read("public-state.json"), stored_file);
}

TEST(HelperProcess, StartFailuresEndWithNonZeroStatusAndAnError) {
    struct Case {
        std::string name;
        std::string file;
        std::string content;
        std::vector<std::string> arguments; // empty: the usual ones
    };
    const std::vector<Case> cases = {
        {"unparsable integration config", "integration-config.json", "{\"backendURL\":", {}},
        {"probe config not an object", "probe-config.json", "[]", {}},
        {"unparsable public state", "public-state.json", "{\"version\":", {}},
        {"missing session", "", "", {helper_binary(), "--root", "/tmp"}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        if (!c.file.empty()) {
            root.write(c.file, c.content);
        }
        HelperProcess process(c.arguments.empty() ? helper_arguments(root.path(), kSession) : c.arguments,
                              root / "helper-stderr.log");
        const auto status = process.wait_exit(10s);
        ASSERT_TRUE(status) << c.name;
        EXPECT_GT(*status, 0) << c.name;
        EXPECT_FALSE(root.read("helper-stderr.log").empty()) << c.name;
        EXPECT_FALSE(process.wait_for_type("ready", 1s)) << c.name;
    }
}

} // namespace
