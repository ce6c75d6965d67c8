// The helper binary in integration mode following the simulator binary over HTTPS: this test plays the
// plug-in's side of the line protocol (authority, acknowledgements) and reads the receipts back from the
// simulator.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "helper_process.hpp"
#include "simulator_process.hpp"
#include "temp_root.hpp"

namespace {

using namespace backend_test;
using helper_test::HelperProcess;
using helper_test::TempRoot;

struct Simulator : SimulatorProcess {
    using SimulatorProcess::SimulatorProcess;

    bool post(const std::string& control, const Json& body = Json::object()) const {
        return !SimulatorProcess::post(control, body).is_null();
    }
};

bool is(const Json& message, const std::string& type) {
    return message.is_object() && message.value("type", "") == type;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The next "propose" whose id ends with `suffix`.
std::optional<Json> proposal(HelperProcess& helper, const std::string& suffix,
                             std::chrono::milliseconds timeout = 10s) {
    return helper.wait_for(
        [&](const Json& m) { return is(m, "propose") && ends_with(m.value("id", ""), suffix); }, timeout);
}

Json night_effects() {
    return {{"audio",
             Json::array({Json{{"uuid", "mic-1"}, {"name", "Room mic"}, {"muted", true}, {"volume", 1.0}}})},
            {"filterPresent", true},
            {"cover", false},
            {"success", true}};
}

// Each file of a directory with what changes when it is written: its inode (a file replaced through a
// temporary one gets a new one), size and modification time.
std::map<std::string, std::string> file_stamps(const std::filesystem::path& directory) {
    std::map<std::string, std::string> stamps;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            stamps[entry.path().filename().string()] =
                std::to_string(status.st_ino) + "/" + std::to_string(status.st_size) + "/" +
                std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
        }
    }
    return stamps;
}

TEST(HelperWithSimulator, PairsFollowsTheGameAndReportsReceipts) {
    TempRoot root;
    TempRoot scratch;
    const Simulator simulator(scratch,
                              {"--port", "0", "--scheme", "https", "--cert-dir", (scratch / "certs").string(),
                               "--auto-approve-after", "2", "--paused"});
    ASSERT_EQ(simulator.url.rfind("https://127.0.0.1:", 0), 0u) << simulator.url;
    const Json configuration = {{"backendURL", simulator.url},
                                {"keychainAccount", "device-5d1f0c6e-e2e0-4b7a-9a55-0c4f2a9e7b11"},
                                {"backendCAFile", simulator.ca_file.string()},
                                {"layout", "player-row-v1"}};
    root.write_json("integration-config.json", configuration);

    auto running = helper_test::start_helper(root.path());
    ASSERT_TRUE(running.process);
    HelperProcess& helper = *running.process;

    const auto code = helper.wait_for_type("pairing", 10s);
    ASSERT_TRUE(code);
    EXPECT_NE(code->at("code"), "Подключено");
    const auto connected = helper.wait_for_type("pairing", 10s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->at("code"), "Подключено");
    Json expected_configuration = configuration;
    expected_configuration["gameId"] = "sim-game-1";
    EXPECT_EQ(Json::parse(root.read("integration-config.json")), expected_configuration);

    // AUTO: the day's phase and music come, stamped with this epoch.
    helper.send({{"type", "authority"}, {"epoch", 0}, {"hold", false}});
    const auto phase = proposal(helper, ":0:phase");
    ASSERT_TRUE(phase);
    EXPECT_EQ(phase->at("night"), false);
    const auto music = proposal(helper, ":0:music");
    ASSERT_TRUE(music);
    EXPECT_EQ(music->at("gain"), 1.0);
    EXPECT_EQ(music->at("expires").get<std::int64_t>() - music->at("due").get<std::int64_t>(), 2000);

    helper.send({{"type", "ack"},
                 {"id", phase->at("id")},
                 {"success", true},
                 {"actual", 0.8},
                 {"epoch", 0},
                 {"effects", night_effects()}});
    helper.send({{"type", "ack"},
                 {"id", music->at("id")},
                 {"success", true},
                 {"actual", 0.8},
                 {"epoch", 0},
                 {"effects", Json::object()}});
    ASSERT_TRUE(eventually([&] { return !simulator.receipt(music->at("id")).is_null(); }, 10s));
    const Json phase_receipt = simulator.receipt(phase->at("id"));
    EXPECT_EQ(phase_receipt.at("status"), "applied");
    EXPECT_EQ(phase_receipt.at("actualVolume"), 0.8);
    EXPECT_EQ(phase_receipt.at("effects").at("audio"),
              Json::array({Json{{"uuid", "mic-1"}, {"muted", true}, {"volume", 1.0}}}));
    EXPECT_EQ(simulator.receipt(music->at("id")).at("effects"), nullptr);

    // A speech: the music drops to a quarter.
    ASSERT_TRUE(simulator.post("advance"));
    const auto speech = proposal(helper, ":0:music");
    ASSERT_TRUE(speech);
    EXPECT_EQ(speech->at("gain"), 0.25);

    // Through the day to the closed night: privacy cover, then the night phase. Unacknowledged commands end
    // as "unknown" receipts.
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(simulator.post("advance"));
    }
    const auto privacy = proposal(helper, ":0:privacy");
    ASSERT_TRUE(privacy);
    const auto night = proposal(helper, ":0:phase");
    ASSERT_TRUE(night);
    EXPECT_EQ(night->at("night"), true);
    EXPECT_EQ(night->at("mode"), "closed");
    ASSERT_TRUE(eventually([&] { return !simulator.receipt(speech->at("id")).is_null(); }, 10s));
    EXPECT_EQ(simulator.receipt(speech->at("id")).at("status"), "unknown");

    // The overlay follows: the state route and public-state.json show the night.
    const Json stored = Json::parse(root.read("public-state.json"));
    EXPECT_EQ(stored.at("phase"), "Night");
    EXPECT_EQ(stored.at("players").size(), 10u);
    // The backend's pictures, relative to its address, pass the image filter as addresses under it.
    EXPECT_EQ(stored.at("players").at(0).at("avatarUrl"), simulator.url + "/media/avatar-1.svg");
    EXPECT_EQ(stored.at("logoUrl"), simulator.url + "/media/logo.svg");
    EXPECT_EQ(stored.at("stale"), false);

    // HOLD: nothing but the privacy cover is proposed, under the new epoch.
    helper.send({{"type", "authority"}, {"epoch", 1}, {"hold", true}});
    const auto held = helper.wait_for(
        [](const Json& m) { return is(m, "propose") && m.value("id", "").find(":1:") != std::string::npos; },
        10s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->at("action"), "privacy");

    // The token reached no file, and the journal has the road of the commands.
    const Json tokens = simulator.get("tokens");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(files_containing(root.path().string(), tokens[0].get<std::string>()).empty());
    EXPECT_EQ(root.journal("device-paired").size(), 1u);
    EXPECT_FALSE(root.journal("backend-state-intent").empty());
    EXPECT_GE(root.journal("backend-receipt-confirmed").size(), 3u);

    // A game that stands still writes nothing: once every command is settled and reported, polling
    // cycles change no file of the root (a rewrite would show as a new inode, size or time).
    ASSERT_TRUE(eventually(
        [&] {
            const Json ledger = Json::parse(root.read("integration-ledger.json"));
            for (const auto& entry : ledger) {
                if (entry.value("status", "") == "pending" || !entry.value("received", false)) {
                    return false;
                }
            }
            return true;
        },
        15s));
    // Looked at twice a cycle for five cycles: a file written every cycle changes about five times; one
    // change is allowed for what a loaded machine may truly change (a slow answer marks the state stale).
    std::map<std::string, int> changes;
    auto last = file_stamps(root.path());
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_for(250ms);
        const auto now = file_stamps(root.path());
        for (const auto& [name, stamp] : now) {
            changes[name] += last.count(name) == 0 || last.at(name) != stamp ? 1 : 0;
        }
        last = now;
    }
    for (const auto& [name, count] : changes) {
        EXPECT_LE(count, 1) << name << " written " << count << " times in five polling cycles";
    }

    // The device loses its authorisation: HOLD is asked for.
    ASSERT_TRUE(simulator.post("revoke"));
    EXPECT_TRUE(helper.wait_for_type("backend-hold", 10s));

    helper.close_input();
    EXPECT_EQ(helper.wait_exit(10s), std::optional<int>(0));
}

TEST(HelperWithSimulator, FifteenSecondsWithoutAStateAskForHoldEveryCycle) {
    TempRoot root;
    TempRoot scratch;
    const Simulator simulator(scratch, {"--auto-approve-after", "1", "--paused"});
    ASSERT_EQ(simulator.url.rfind("http://127.0.0.1:", 0), 0u) << simulator.url;
    root.write_json("integration-config.json",
                    {{"backendURL", simulator.url}, {"keychainAccount", "device-silence-test"}});
    auto running = helper_test::start_helper(root.path());
    ASSERT_TRUE(running.process);
    HelperProcess& helper = *running.process;
    ASSERT_TRUE(
        helper.wait_for([](const Json& m) { return is(m, "pairing") && m.at("code") == "Подключено"; }, 10s));
    ASSERT_TRUE(eventually([&] { return simulator.get("stats").value("state", 0) >= 1; }, 10s));

    ASSERT_TRUE(simulator.post("fault", {{"route", "state"}, {"kind", "non-json"}}));
    const auto failing_since = std::chrono::steady_clock::now();
    std::vector<Json> skipped;
    ASSERT_TRUE(helper.wait_for_type("backend-hold", 25s, &skipped));
    const auto first_hold = std::chrono::steady_clock::now() - failing_since;
    EXPECT_GE(first_hold, 14s) << "HOLD came before the contact limit";
    // Then once every cycle (0.5 s plus the request).
    EXPECT_TRUE(helper.wait_for_type("backend-hold", 2s));
    EXPECT_TRUE(helper.wait_for_type("backend-hold", 2s));
    EXPECT_EQ(Json::parse(root.read("public-state.json")).at("stale"), true);
    bool journalled = false;
    for (const auto& record : root.journal("backend-unavailable")) {
        journalled = journalled || record.at("status") == "transport_or_contract";
    }
    EXPECT_TRUE(journalled);
}

// A helper paired with the simulator over plain http on the loopback address.
struct PairedHelper {
    TempRoot root;
    TempRoot scratch;
    Simulator simulator;
    helper_test::RunningHelper running;

    explicit PairedHelper(std::vector<std::string> simulator_arguments)
        : simulator(scratch, std::move(simulator_arguments)) {
        root.write_json("integration-config.json",
                        {{"backendURL", simulator.url}, {"keychainAccount", "device-contact-test"}});
        running = helper_test::start_helper(root.path());
    }

    HelperProcess& helper() { return *running.process; }
};

bool held_for(const Json& message, const char* reason) {
    return is(message, "backend-hold") && message.value("reason", "") == reason;
}

// Stale states are no contact. A backend whose whole clock runs 5 s ahead of the helper's is in step (its
// age of a state is its own two times); one whose acceptance clock runs ahead of its answering clock sends
// states the helper publishes as stale and proposes nothing from, and after the contact limit the helper
// asks for HOLD naming the backend's clock. Once the clocks agree the game goes on.
TEST(HelperWithSimulator, StaleStatesAreNoContactAndTheHoldNamesTheBackendsClock) {
    PairedHelper paired({"--auto-approve-after", "1", "--paused", "--clock-offset-ms", "5000"});
    ASSERT_TRUE(paired.running.process);
    HelperProcess& helper = paired.helper();
    ASSERT_TRUE(
        helper.wait_for([](const Json& m) { return is(m, "pairing") && m.at("code") == "Подключено"; }, 10s));
    helper.send({{"type", "authority"}, {"epoch", 0}, {"hold", false}});
    ASSERT_TRUE(proposal(helper, ":0:phase")) << "the whole clock ahead keeps the states fresh";

    // The clock that accepts the states runs 7 s ahead of the one that answers (the simulator re-confirms an
    // unchanged state every 5 s: every state is then at least 2 s in the future of its answer).
    ASSERT_TRUE(paired.simulator.post("clock", {{"acceptanceOffsetMs", 7000}}));
    const Json advanced = paired.simulator.SimulatorProcess::post("advance");
    ASSERT_TRUE(advanced.is_object());
    const std::string version = ":" + std::to_string(advanced.at("broadcastVersion").get<int>()) + ":";
    // A new state stamped so is not followed: HOLD at once.
    std::vector<Json> skipped;
    const auto hold = helper.wait_for_type("backend-hold", 5s, &skipped);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->value("reason", ""), "backend-clock-off") << hold->dump();
    for (const Json& message : skipped) {
        EXPECT_FALSE(is(message, "propose") && message.value("id", "").find(version) != std::string::npos)
            << "proposed from a stale state: " << message.dump();
    }
    EXPECT_EQ(Json::parse(paired.root.read("public-state.json")).at("stale"), true);
    // Then, once the contact limit has passed without a fresh state, every cycle.
    const auto again = helper.wait_for_type("backend-hold", 20s);
    ASSERT_TRUE(again) << "HOLD at the contact limit while the states stay stale";
    EXPECT_EQ(again->value("reason", ""), "backend-clock-off");
    const auto repeated = helper.wait_for_type("backend-hold", 3s);
    ASSERT_TRUE(repeated) << "HOLD every cycle while the states stay stale";
    EXPECT_EQ(repeated->value("reason", ""), "backend-clock-off");

    ASSERT_TRUE(paired.simulator.post("clock", {{"acceptanceOffsetMs", 0}}));
    EXPECT_TRUE(helper.wait_for(
        [&](const Json& m) {
            return is(m, "propose") && m.value("id", "").find(version) != std::string::npos;
        },
        10s));
}

// The game service may stamp a state when it accepts it and never again, or re-confirm it while it stays
// unchanged: both are safe. Here the accepting clock is moved 20 s back under an unchanged state that was
// read fresh (as a state stamped once looks 20 s later): it stays contact, proposes nothing new and asks for
// no HOLD, and the overlay is not told it is out of date. A new version that comes 20 s after its
// acceptance has lost its time: HOLD at once, "backend-state-late", and the plug-in hears the game is no
// longer followed. Fresh states again are followed again.
TEST(HelperWithSimulator, AnUnchangedStateAgesWithoutHoldAndANewOneThatComesLateHoldsAtOnce) {
    PairedHelper paired({"--auto-approve-after", "1", "--paused", "--accepted-at", "real"});
    ASSERT_TRUE(paired.running.process);
    HelperProcess& helper = paired.helper();
    ASSERT_TRUE(
        helper.wait_for([](const Json& m) { return is(m, "pairing") && m.at("code") == "Подключено"; }, 10s));
    helper.send({{"type", "authority"}, {"epoch", 0}, {"hold", false}});
    ASSERT_TRUE(proposal(helper, ":0:phase"));
    ASSERT_TRUE(helper.wait_for([](const Json& m) { return is(m, "game") && m.at("followed") == true; }, 5s));

    ASSERT_TRUE(paired.simulator.post("clock", {{"acceptanceOffsetMs", -20000}}));
    std::vector<Json> aged;
    EXPECT_FALSE(helper.wait_for([](const Json& m) { return is(m, "backend-hold"); }, 4s, &aged))
        << "HOLD for a state that only grew old";
    int followed = 0;
    for (const Json& message : aged) {
        followed += is(message, "game") && message.at("followed") == true ? 1 : 0;
        EXPECT_FALSE(is(message, "propose")) << message.dump();
    }
    EXPECT_GE(followed, 4) << "every fresh read of the old state is still contact";
    EXPECT_EQ(Json::parse(paired.root.read("public-state.json")).at("stale"), false);

    const Json advanced = paired.simulator.SimulatorProcess::post("advance");
    ASSERT_TRUE(advanced.is_object());
    const std::string version = ":" + std::to_string(advanced.at("broadcastVersion").get<int>()) + ":";
    std::vector<Json> late;
    const auto hold = helper.wait_for_type("backend-hold", 3s, &late);
    ASSERT_TRUE(hold) << "no HOLD at once for a new state that came 20 s late";
    EXPECT_EQ(hold->value("reason", ""), "backend-state-late");
    const auto lost = helper.wait_for_type("game", 2s, &late);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->at("followed"), false);
    for (const Json& message : late) {
        EXPECT_FALSE(is(message, "propose") && message.value("id", "").find(version) != std::string::npos)
            << "proposed from a late state: " << message.dump();
    }
    EXPECT_EQ(Json::parse(paired.root.read("public-state.json")).at("stale"), true);

    ASSERT_TRUE(paired.simulator.post("clock", {{"acceptanceOffsetMs", 0}}));
    EXPECT_TRUE(proposal(helper, version + "0:phase")) << "the new state, fresh now, is followed";
    EXPECT_TRUE(helper.wait_for([](const Json& m) { return is(m, "game") && m.at("followed") == true; }, 5s));
}

// A whole game in each of the game service's ways of stamping its states, stepped as a club plays it: the
// first speech, the closed night and the end of the game each last 17 s (past the 15 s freshness bound),
// the other steps a moment. No HOLD is asked for, the overlay never shows its data out of date, every
// state's phase is proposed and the plug-in hears the game followed throughout.
void plays_a_whole_game_without_a_false_hold(const char* accepted_at) {
    PairedHelper paired({"--auto-approve-after", "1", "--paused", "--accepted-at", accepted_at});
    ASSERT_TRUE(paired.running.process);
    HelperProcess& helper = paired.helper();
    ASSERT_TRUE(
        helper.wait_for([](const Json& m) { return is(m, "pairing") && m.at("code") == "Подключено"; }, 10s));
    helper.send({{"type", "authority"}, {"epoch", 0}, {"hold", false}});

    std::vector<Json> seen;
    bool stale = false;
    const auto follow_for = [&](std::chrono::milliseconds how_long) {
        const auto until = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < until) {
            helper.wait_for([](const Json&) { return false; }, 250ms, &seen);
            const Json published = Json::parse(paired.root.read("public-state.json"), nullptr, false);
            stale = stale || (published.is_object() && published.value("version", 0) > 0 &&
                              published.value("stale", false));
        }
    };
    follow_for(1500ms);
    std::set<int> versions{1};
    std::string phase = paired.simulator.get("state").value("phase", "");
    while (phase != "GameOver") {
        const Json advanced = paired.simulator.SimulatorProcess::post("advance");
        ASSERT_TRUE(advanced.is_object());
        versions.insert(advanced.at("broadcastVersion").get<int>());
        const Json state = paired.simulator.get("state");
        phase = state.value("phase", "");
        const bool first_speech = !state.at("speaker").is_null() && state.at("speaker").at("seatNumber") == 1;
        const bool closed_night = phase == "Night" && state.value("nightMode", "") == "closed";
        follow_for(first_speech || closed_night || phase == "GameOver" ? 17s : 1500ms);
    }

    std::set<int> proposed;
    for (const Json& message : seen) {
        EXPECT_FALSE(is(message, "backend-hold")) << message.dump();
        EXPECT_FALSE(is(message, "game") && message.at("followed") == false) << message.dump();
        const std::string id = message.value("id", "");
        if (is(message, "propose") && ends_with(id, ":0:phase")) {
            proposed.insert(std::stoi(id.substr(id.find(':') + 1)));
        }
    }
    EXPECT_FALSE(stale) << "the overlay was told its data were out of date";
    EXPECT_EQ(proposed, versions);
}

TEST(HelperWithSimulator, AWholeGameOfStatesStampedOnceRunsWithoutAFalseHold) {
    plays_a_whole_game_without_a_false_hold("real");
}

TEST(HelperWithSimulator, AWholeGameOfReconfirmedStatesRunsWithoutAFalseHold) {
    plays_a_whole_game_without_a_false_hold("reconfirmed");
}

// A backend that does not answer within the transport's 3 s (its answers take 3.3 s) is out of reach, not
// refusing the device: after the contact limit the helper asks for HOLD saying so.
TEST(HelperWithSimulator, AnswersCutByTheTimeOutAskForHoldAsUnreachable) {
    PairedHelper paired({"--auto-approve-after", "1", "--paused"});
    ASSERT_TRUE(paired.running.process);
    HelperProcess& helper = paired.helper();
    ASSERT_TRUE(
        helper.wait_for([](const Json& m) { return is(m, "pairing") && m.at("code") == "Подключено"; }, 10s));
    ASSERT_TRUE(eventually([&] { return paired.simulator.requests("state") >= 1; }, 10s));

    ASSERT_TRUE(paired.simulator.post("fault", {{"route", "state"}, {"kind", "slow"}, {"delayMs", 3300}}));
    const auto hold = helper.wait_for_type("backend-hold", 30s);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->value("reason", ""), "backend-unreachable") << hold->dump();
    bool journalled = false;
    for (const auto& record : paired.root.journal("backend-unavailable")) {
        journalled = journalled || record.at("status") == "transport_or_contract";
    }
    EXPECT_TRUE(journalled);
    EXPECT_EQ(Json::parse(paired.root.read("public-state.json")).at("stale"), true);
}

// Pairing waits for a person: with every poll answered, an operator who approves long after the code
// appeared (past the 15 s contact limit) meets no request for HOLD.
TEST(HelperWithSimulator, PairingAtAPersonsPaceAsksForNoHold) {
    PairedHelper paired({"--auto-approve-after", "0", "--paused"});
    ASSERT_TRUE(paired.running.process);
    HelperProcess& helper = paired.helper();
    const auto code = helper.wait_for_type("pairing", 10s);
    ASSERT_TRUE(code);
    const int polls = paired.simulator.requests("poll");
    std::vector<Json> skipped;
    EXPECT_FALSE(helper.wait_for_type("backend-hold", 17s, &skipped)) << "HOLD while the polls were answered";
    EXPECT_GE(paired.simulator.requests("poll") - polls, 20) << "the pairing was polled all along";
    for (const Json& message : skipped) {
        EXPECT_FALSE(is(message, "game")) << "a pairing is no followed game: " << message.dump();
    }

    ASSERT_TRUE(paired.simulator.post("approve"));
    const auto connected = helper.wait_for_type("pairing", 10s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->at("code"), "Подключено");
    const auto followed = helper.wait_for_type("game", 5s);
    ASSERT_TRUE(followed) << "the paired game's first state";
    EXPECT_EQ(followed->at("followed"), true);
}

// A worker blocked without bound (here in reading integration-config.json, which became a FIFO that nobody
// writes, as a stalled disk would hold it) cannot ask for HOLD itself: the watchdog on the heartbeat thread
// does, once the step has run 10 s, and again every second, until the worker moves again.
TEST(HelperWithSimulator, AWorkerStuckInAStalledReadIsReportedByTheWatchdog) {
    PairedHelper paired({"--auto-approve-after", "0", "--paused"});
    ASSERT_TRUE(paired.running.process);
    HelperProcess& helper = paired.helper();
    ASSERT_TRUE(helper.wait_for_type("pairing", 10s));

    const auto config = paired.root / "integration-config.json";
    const std::string content = paired.root.read("integration-config.json");
    ASSERT_TRUE(std::filesystem::remove(config));
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    ASSERT_TRUE(paired.simulator.post("approve")); // the worker stores the token, then rereads the file

    std::vector<Json> skipped;
    const auto stuck =
        helper.wait_for([](const Json& m) { return held_for(m, "helper-worker-stuck"); }, 25s, &skipped);
    ASSERT_TRUE(stuck);
    for (const Json& message : skipped) {
        EXPECT_FALSE(is(message, "pairing") && message.at("code") == "Подключено");
    }
    EXPECT_TRUE(helper.wait_for([](const Json& m) { return held_for(m, "helper-worker-stuck"); }, 3s))
        << "again while it stays stuck";
    const auto records = paired.root.journal("helper-worker-stuck");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_GT(records[0].at("busyMs").get<std::int64_t>(), 10000);

    // The disk answers again: the worker reads the file, writes it back whole and goes on.
    std::thread writer([&] {
        std::ofstream fifo(config, std::ios::binary);
        fifo << content;
    });
    const auto connected =
        helper.wait_for([](const Json& m) { return is(m, "pairing") && m.at("code") == "Подключено"; }, 10s);
    writer.join();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(eventually([&] { return paired.root.journal("helper-worker-resumed").size() == 1; }, 5s));
    EXPECT_EQ(Json::parse(paired.root.read("integration-config.json")).at("gameId"), "sim-game-1");
}

TEST(HelperWithSimulator, IncompleteIntegrationSettingsEndTheHelper) {
    for (const char* missing : {"backendURL", "keychainAccount"}) {
        TempRoot root;
        Json configuration = {{"backendURL", "http://127.0.0.1:9"}, {"keychainAccount", "device-x"}};
        configuration.erase(missing);
        root.write_json("integration-config.json", configuration);
        HelperProcess helper(helper_test::helper_arguments(root.path(), helper_test::kSession),
                             root / "helper-stderr.log");
        const auto status = helper.wait_exit(10s);
        ASSERT_TRUE(status) << missing;
        EXPECT_GT(*status, 0) << missing;
        EXPECT_NE(root.read("helper-stderr.log").find("missing_"), std::string::npos) << missing;
    }
}

} // namespace
