// The helper binary under a hostile world: a game backend (the simulator binary, set to misbehave) that
// breaks its contract, and local clients that abuse the helper's standard input and its overlay port. The
// helper must live through every case, say what went wrong in its journal, and go on working once the
// fault is gone.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "credentials/credential_store.hpp"
#include "helper_process.hpp"
#include "overlay_attack.hpp"
#include "simulator_process.hpp"
#include "temp_root.hpp"

namespace {

using namespace backend_test;
using helper_test::HelperProcess;
using helper_test::TempRoot;

constexpr const char* kAccount = "device-0c9d7a4e-hostile-test";
constexpr const char* kGame = "sim-game-1";

bool is(const Json& message, const std::string& type) {
    return message.is_object() && message.value("type", "") == type;
}

std::vector<Json> unavailable(const TempRoot& root, const Json& status) {
    std::vector<Json> found;
    for (const auto& record : root.journal("backend-unavailable")) {
        if (record.at("status") == status) {
            found.push_back(record);
        }
    }
    return found;
}

// A helper in integration mode, already paired with the simulator's first game: the device token is in the
// keyring and the game id in integration-config.json, so it polls the state from its first cycle.
struct PairedHelper {
    TempRoot root;
    TempRoot scratch;
    SimulatorProcess simulator;
    helper_test::RunningHelper running;

    explicit PairedHelper(std::vector<std::string> simulator_arguments = {"--paused"},
                          const Json& extra_configuration = Json::object())
        : simulator(scratch, std::move(simulator_arguments)) {
        const std::string token = simulator.post("issue-token").value("deviceToken", "");
        helper::platform_credential_store()->save_token(kAccount, token);
        Json configuration = {{"backendURL", simulator.url},
                              {"keychainAccount", kAccount},
                              {"gameId", kGame},
                              {"layout", "player-row-v1"}};
        for (auto it = extra_configuration.begin(); it != extra_configuration.end(); ++it) {
            configuration[it.key()] = it.value();
        }
        root.write_json("integration-config.json", configuration);
        running = helper_test::start_helper(root.path());
    }

    HelperProcess& helper() { return *running.process; }

    bool alive() { return !helper().wait_exit(0ms).has_value(); }

    // Waits until the simulator has answered `count` more state requests than now.
    bool state_requests_pass(int count, std::chrono::milliseconds timeout = 10s) {
        const int from = simulator.requests("state");
        return eventually([&] { return simulator.requests("state") >= from + count; }, timeout);
    }
};

TEST(HostileBackend, DeeplyNestedStatesAreRefusedAndTheHelperLivesOn) {
    PairedHelper world;
    ASSERT_TRUE(world.running.process);
    ASSERT_TRUE(world.state_requests_pass(1));
    // Each field below is copied into the overlay state or read as text by the projections; a million
    // nested arrays in any of them used to end the helper with a stack overflow.
    for (const char* field : {"/design/title", "/nightMode", "/players/0/displayName"}) {
        SCOPED_TRACE(field);
        world.simulator.post("clear-faults");
        ASSERT_FALSE(
            world.simulator
                .post("fault",
                      {{"route", "state"}, {"kind", "deep-nesting"}, {"at", field}, {"depth", 1000000}})
                .is_null());
        ASSERT_TRUE(world.state_requests_pass(3));
        ASSERT_TRUE(world.alive()) << "the helper ended: " << world.root.read("helper-stderr.log");
    }
    EXPECT_GE(unavailable(world.root, "transport_or_contract").size(), 6u);

    // The backend mends its answers: the helper follows the game again.
    world.simulator.post("clear-faults");
    world.helper().send({{"type", "authority"}, {"epoch", 3}, {"hold", false}});
    const auto proposal = world.helper().wait_for(
        [](const Json& m) {
            return is(m, "propose") && m.value("id", "").find(":3:phase") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(proposal);
    EXPECT_TRUE(world.alive());
}

TEST(HostileBackend, ACorruptLedgerIsSetAsideAndTheHelperStarts) {
    TempRoot root;
    TempRoot scratch;
    SimulatorProcess simulator(scratch, {"--paused"});
    helper::platform_credential_store()->save_token(kAccount,
                                                    simulator.post("issue-token").value("deviceToken", ""));
    root.write_json("integration-config.json",
                    {{"backendURL", simulator.url}, {"keychainAccount", kAccount}, {"gameId", kGame}});
    const std::string corrupt = "{\"sim-game-1:4:0:phase\": {\"gameId\": \"sim-ga";
    root.write("integration-ledger.json", corrupt);

    auto running = helper_test::start_helper(root.path());
    ASSERT_TRUE(running.process) << root.read("helper-stderr.log");
    HelperProcess& helper = *running.process;
    helper.send({{"type", "authority"}, {"epoch", 0}, {"hold", false}});
    ASSERT_TRUE(helper.wait_for_type("propose", 10s)) << root.read("helper-stderr.log");
    EXPECT_FALSE(helper.wait_exit(0ms));

    const auto aside = root.journal("ledger-set-aside");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(root.read(aside[0].at("file")), corrupt);
    EXPECT_TRUE(Json::parse(root.read("integration-ledger.json")).is_object());
}

TEST(HostileBackend, PlainHttpToAnotherHostIsRefusedBeforeTheTokenLeaves) {
    TempRoot root;
    helper::platform_credential_store()->save_token(kAccount, "token-that-must-stay-here");
    root.write_json("integration-config.json", {{"backendURL", "http://broadcast.corvidhall.test:8080"},
                                                {"keychainAccount", kAccount},
                                                {"gameId", kGame}});
    HelperProcess helper(helper_test::helper_arguments(root.path(), helper_test::kSession),
                         root / "helper-stderr.log");
    const auto status = helper.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_GT(*status, 0);
    const std::string errors = root.read("helper-stderr.log");
    EXPECT_NE(errors.find("insecure_backend_url: http://broadcast.corvidhall.test:8080"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("use https://"), std::string::npos) << errors;
    const auto refused = root.journal("backend-url-refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("reason"), "insecure_backend_url");
}

TEST(HostileBackend, EndOfInputDoesNotWaitForAStalledBackend) {
    PairedHelper world;
    ASSERT_TRUE(world.running.process);
    ASSERT_TRUE(world.state_requests_pass(1));
    world.simulator.post("fault", {{"route", "state"}, {"kind", "silence"}});
    ASSERT_TRUE(world.state_requests_pass(1));
    // A state request now waits for an answer that never comes (its time-out is 3 s).
    world.helper().close_input();
    EXPECT_EQ(world.helper().wait_exit(2s), std::optional<int>(0));
    world.simulator.post("clear-faults");
}

long peak_resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// A fixture line that only proposes the privacy cover with this id, padded with spaces to `bytes`.
std::string padded_fixture(const std::string& id, std::size_t bytes) {
    const std::string head = R"({"type":"fixture","updateState":false,"privacyOnly":true,"id":")" + id + "\"";
    return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

TEST(HostileClient, OverlongInputLinesAreDroppedWithoutGrowingMemory) {
    TempRoot root;
    auto running = helper_test::start_helper(root.path());
    ASSERT_TRUE(running.process);
    HelperProcess& helper = *running.process;
    ASSERT_TRUE(helper_test::sync_with(helper, "warm-up"));
    const long peak_before = peak_resident_kb(helper.pid());
    ASSERT_GT(peak_before, 0);

    ASSERT_EQ(padded_fixture("at-the-bound", 65536).size(), 65536u);
    ASSERT_TRUE(helper.send_raw(padded_fixture("at-the-bound", 65536) + "\n"));
    ASSERT_TRUE(helper.send_raw(padded_fixture("over-the-bound", 65537) + "\n"));
    // 32 MiB without a line feed, then one.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(helper.send_raw(chunk));
    }
    ASSERT_TRUE(helper.send_raw("\n"));
    std::vector<Json> skipped;
    ASSERT_TRUE(helper_test::sync_with(helper, "after-long-lines", &skipped));

    std::vector<std::string> proposed;
    for (const auto& message : skipped) {
        if (is(message, "propose")) {
            proposed.push_back(message.at("id"));
        }
    }
    EXPECT_EQ(proposed, std::vector<std::string>{"at-the-bound"});
    const long growth = peak_resident_kb(helper.pid()) - peak_before;
    EXPECT_LT(growth, 8 * 1024) << "the helper's peak memory grew by " << growth << " KiB";
}

TEST(HostileClient, DeeplyNestedInputLinesAreSkipped) {
    TempRoot root;
    auto running = helper_test::start_helper(root.path());
    ASSERT_TRUE(running.process);
    HelperProcess& helper = *running.process;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // An acknowledgement is journalled whole and a fixture's player is turned into text: both used to
    // recurse once per level.
    ASSERT_TRUE(helper.send_raw(R"({"type":"ack","id":"deep","success":true,"effects":)" + deep + "}\n"));
    ASSERT_TRUE(helper.send_raw(R"({"type":"fixture","player":)" + deep + ",\"volume\":0.5}\n"));
    ASSERT_TRUE(helper.send_raw(R"({"type":"authority","epoch":)" + deep + ",\"hold\":false}\n"));
    ASSERT_TRUE(helper_test::sync_with(helper, "after-deep-lines"));
    EXPECT_TRUE(root.journal("ack").empty());
    // A line within the bound is still handled.
    helper.send({{"type", "ack"}, {"id", "shallow"}, {"success", true}, {"effects", Json::object()}});
    ASSERT_TRUE(helper_test::sync_with(helper, "after-shallow-line"));
    const auto acks = root.journal("ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("id"), "shallow");
}

TEST(HostileClient, SlowAndIdleClientsNeitherStarveTheOverlayNorItsFiles) {
    overlay_attack::raise_descriptor_limit();
    TempRoot root;
    // The helper may open 256 files: without a bound of its own, the clients below would take them all and
    // its journal and public state could no longer be written.
    const std::string script = "ulimit -n 256 && exec \"$0\" \"$@\"";
    std::vector<std::string> arguments = {"/bin/sh", "-c", script};
    for (const auto& argument : helper_test::helper_arguments(root.path(), helper_test::kSession)) {
        arguments.push_back(argument);
    }
    HelperProcess helper(arguments, root / "helper-stderr.log");
    const auto ready = helper.wait_for_type("ready", 10s);
    ASSERT_TRUE(ready);
    const int port = ready->at("port");
    const std::string prefix = "/" + ready->at("capability").get<std::string>() + "/";

    // 1,000 connections that never send a byte and 8 clients that send their request a byte at a time.
    overlay_attack::Attack attack(port, 1000, 8, 250ms, prefix + "state");
    ASSERT_GE(attack.idle_opened(), 300) << "this test process could not open enough connections";
    std::this_thread::sleep_for(300ms);

    // A browser's request for the state is answered (scripts/run-benchmarks.sh prints how fast).
    httplib::Client browser("127.0.0.1", port);
    browser.set_connection_timeout(5);
    browser.set_read_timeout(5);
    const auto answer = browser.Get(prefix + "state");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(Json::parse(answer->body).contains("version"));

    // The helper's files are written as ever: the fixture's state and its journal record.
    helper.send({{"type", "fixture"}, {"player", "Под нагрузкой"}, {"volume", 0.5}, {"id", "under-attack"}});
    ASSERT_TRUE(helper.wait_for(
        [](const Json& m) { return is(m, "propose") && m.value("id", "") == "under-attack"; }, 10s));
    const auto proposals = root.journal("proposal");
    ASSERT_EQ(proposals.size(), 1u) << root.read("helper-stderr.log");
    EXPECT_EQ(proposals[0].at("id"), "under-attack");
    EXPECT_EQ(Json::parse(root.read("public-state.json")).at("player"), "Под нагрузкой");
    const auto updated = browser.Get(prefix + "state");
    ASSERT_TRUE(updated);
    EXPECT_EQ(Json::parse(updated->body).at("player"), "Под нагрузкой");

    // No request may take longer than its deadline: every idle connection is closed, and the slow
    // clients are cut off again and again.
    EXPECT_TRUE(eventually([&] { return attack.idle_closed() == attack.idle_opened(); }, 15s))
        << attack.idle_closed() << " of " << attack.idle_opened() << " idle connections closed";
    EXPECT_TRUE(eventually([&] { return attack.slow_cut_off() >= 16; }, 15s)) << attack.slow_cut_off();
    EXPECT_EQ(root.read("helper-stderr.log").find("failed"), std::string::npos)
        << root.read("helper-stderr.log");
}

} // namespace
