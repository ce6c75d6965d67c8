// IntegrationClient in process against the simulator: the bindings rule, pairing and the rewritten
// configuration, errors per status, the contact rule and stopping. Cycles and the contact limit are
// shortened here; the helper binary runs with the real ones (helper_backend_test.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "integration/integration_client.hpp"
#include "simulator.hpp"
#include "runtime/worker_watch.hpp"
#include "temp_root.hpp"

namespace {

using namespace backend_test;
using helper::IntegrationClient;

constexpr const char* kAccount = "device-3f1c2b8a-0000-4000-8000-000000000001";

struct ClientFixture {
    helper_test::TempRoot root;
    Recorder recorder;
    MemoryStore store;
    simulator::BackendSimulator backend;
    std::unique_ptr<IntegrationClient> client;

    explicit ClientFixture(int auto_approve_after = 2) : backend(options(auto_approve_after)) {
        backend.start();
    }

    static simulator::Options options(int auto_approve_after) {
        simulator::Options options;
        options.paused = true;
        options.auto_approve_after = auto_approve_after;
        return options;
    }

    Json configuration(Json extra = Json::object()) const {
        Json configuration = {{"backendURL", backend.url() + "/"}, {"keychainAccount", kAccount}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            configuration[it.key()] = it.value();
        }
        return configuration;
    }

    void start(Json configuration, std::chrono::milliseconds contact_limit = 15000ms) {
        root.write_json("integration-config.json", configuration);
        client = std::make_unique<IntegrationClient>(IntegrationClient::Context{
            root.path(), configuration, recorder.emit(), recorder.publish(), recorder.journal(), store,
            IntegrationClient::Timing{50ms, contact_limit, 100ms, 400ms}});
    }

    // Acknowledges every proposal made so far as applied.
    void acknowledge_proposals() {
        for (const auto& proposal : recorder.messages("propose")) {
            client->acknowledge(Json{{"type", "ack"},
                                     {"id", proposal.at("id")},
                                     {"success", true},
                                     {"actual", 1},
                                     {"epoch", proposal.at("epoch")},
                                     {"effects", Json::object()}});
        }
    }

    std::vector<Json> receipt_failures(int status) const {
        std::vector<Json> found;
        for (const auto& record : unavailable(status)) {
            if (record.value("request", "") == "receipts") {
                found.push_back(record);
            }
        }
        return found;
    }

    std::vector<std::string> codes() const {
        std::vector<std::string> codes;
        for (const auto& message : recorder.messages("pairing")) {
            codes.push_back(message.at("code"));
        }
        return codes;
    }

    bool connected() const {
        const auto all = codes();
        return !all.empty() && all.back() == "Подключено";
    }

    std::vector<Json> unavailable(const Json& status) const {
        std::vector<Json> found;
        for (const auto& record : recorder.records("backend-unavailable")) {
            if (record.at("status") == status) {
                found.push_back(record);
            }
        }
        return found;
    }
};

TEST(IntegrationClient, BindingsDecideWhetherTheWorkerRuns) {
    struct Case {
        std::string name;
        Json extra;
        bool runs;
    };
    const Json complete = {{"sceneUUID", "s"}, {"musicUUID", "m"}, {"audioUUIDs", Json::array({"a"})}};
    auto without = [&](const char* key, Json value) {
        Json bindings = complete;
        bindings[key] = std::move(value);
        return Json{{"bindings", bindings}};
    };
    const std::vector<Case> cases = {
        {"no bindings key", Json::object(), true},
        {"complete bindings", Json{{"bindings", complete}}, true},
        {"empty bindings (the bootstrap's)", Json{{"bindings", Json::object()}}, false},
        {"empty scene", without("sceneUUID", ""), false},
        {"empty music", without("musicUUID", ""), false},
        {"no audio", without("audioUUIDs", Json::array()), false},
        {"bindings not an object", Json{{"bindings", nullptr}}, false},
    };
    for (const auto& c : cases) {
        ClientFixture f;
        f.start(f.configuration(c.extra));
        EXPECT_EQ(f.client->worker_started(), c.runs) << c.name;
        if (c.runs) {
            EXPECT_TRUE(eventually([&] { return f.connected(); }, 5s)) << c.name;
            EXPECT_TRUE(f.recorder.records("operator-source-setup-required").empty()) << c.name;
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(f.recorder.records("operator-source-setup-required").size(), 1u) << c.name;
            EXPECT_TRUE(f.backend.request_counts().empty()) << c.name << ": the backend was contacted";
            EXPECT_TRUE(f.recorder.messages().empty()) << c.name;
        }
    }
}

TEST(IntegrationClient, MissingSettingsFailCreation) {
    ClientFixture f;
    for (const char* key : {"backendURL", "keychainAccount"}) {
        Json configuration = f.configuration();
        configuration.erase(key);
        EXPECT_THROW(f.start(configuration), std::runtime_error) << key;
    }
}

TEST(IntegrationClient, PairingStoresTheTokenAndRewritesTheConfigurationKeepingEveryKey) {
    ClientFixture f;
    const Json extra = {{"layout", "player-row-v1"}, {"nightMode", "open"}, {"operatorNote", "Зал 2"}};
    const Json configuration = f.configuration(extra);
    f.start(configuration);
    ASSERT_TRUE(eventually([&] { return f.connected(); }, 5s));

    const auto codes = f.codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_NE(codes[0], "Подключено");
    EXPECT_FALSE(codes[0].empty());

    const auto tokens = f.backend.issued_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(f.store.token(kAccount), std::optional<std::string>(tokens[0]));

    Json expected = configuration;
    expected["gameId"] = "sim-game-1";
    EXPECT_EQ(Json::parse(f.root.read("integration-config.json")), expected);
    EXPECT_FALSE(std::filesystem::exists(f.root / "integration-config.tmp"));
    const auto paired = f.recorder.records("device-paired");
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].at("gameId"), "sim-game-1");

    // Then the state is polled and proposed from; the token is in no file and in nothing emitted or
    // journalled.
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["state"] >= 2; }, 5s));
    f.client->stop();
    EXPECT_FALSE(f.recorder.published().empty());
    EXPECT_TRUE(files_containing(f.root.path().string(), tokens[0]).empty());
    for (const auto& message : f.recorder.messages()) {
        EXPECT_EQ(message.dump().find(tokens[0]), std::string::npos) << message.dump();
    }
    for (const auto& record : f.recorder.records()) {
        EXPECT_EQ(record.dump().find(tokens[0]), std::string::npos) << record.dump();
    }
}

TEST(IntegrationClient, StoredTokenWithoutGameIdPairsAgainAndOverwritesIt) {
    ClientFixture f;
    f.store.save_token(kAccount, "token-of-an-earlier-pairing");
    f.start(f.configuration());
    ASSERT_TRUE(eventually([&] { return f.connected(); }, 5s));
    EXPECT_EQ(f.store.token(kAccount), std::optional<std::string>(f.backend.issued_tokens().at(0)));
}

TEST(IntegrationClient, StoredTokenAndGameIdPollAtOnce) {
    ClientFixture f;
    f.store.save_token(kAccount, f.backend.issue_token());
    f.start(f.configuration(Json{{"gameId", "sim-game-1"}}));
    ASSERT_TRUE(eventually([&] { return !f.recorder.published().empty(); }, 5s));
    EXPECT_EQ(f.recorder.published()[0].at("gameId"), "sim-game-1");
    EXPECT_TRUE(f.recorder.messages("pairing").empty());
    // Under the initial HOLD a day proposes nothing; AUTO brings the day's phase and music.
    EXPECT_TRUE(f.recorder.messages("propose").empty());
    f.client->authority(Json{{"type", "authority"}, {"epoch", 4}, {"hold", false}});
    ASSERT_TRUE(eventually([&] { return f.recorder.messages("propose").size() >= 2; }, 5s));
    EXPECT_EQ(f.recorder.messages("propose")[0].at("epoch"), 4);
    EXPECT_EQ(f.backend.request_counts().count("pairings"), 0u);
}

// A ledger that cannot be written is the helper's own fault, not the backend's: HOLD is asked for at the
// next cycle with its reason, every cycle, until a write succeeds; then the command is proposed.
TEST(IntegrationClient, AFailedLedgerWriteAsksForHoldWithItsReasonUntilItSucceeds) {
    ClientFixture f;
    f.store.save_token(kAccount, f.backend.issue_token());
    const auto ledger = f.root.path() / "integration-ledger.json";
    f.start(f.configuration(Json{{"gameId", "sim-game-1"}}));
    ASSERT_TRUE(eventually([&] { return !f.recorder.published().empty(); }, 5s));
    ASSERT_TRUE(std::filesystem::create_directory(ledger));
    f.client->authority(Json{{"type", "authority"}, {"epoch", 4}, {"hold", false}});
    ASSERT_TRUE(eventually([&] { return f.recorder.messages("backend-hold").size() >= 3; }, 5s));
    for (const Json& hold : f.recorder.messages("backend-hold")) {
        EXPECT_EQ(hold.value("reason", ""), "helper-write-failed");
    }
    EXPECT_TRUE(f.recorder.messages("propose").empty());
    EXPECT_FALSE(f.recorder.records("ledger-write-failed").empty());
    EXPECT_TRUE(f.unavailable("transport_or_contract").empty()) << "not blamed on the backend";

    std::filesystem::remove(ledger);
    ASSERT_TRUE(eventually([&] { return f.recorder.messages("propose").size() >= 2; }, 5s));
    const auto holds = f.recorder.messages("backend-hold").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.recorder.messages("backend-hold").size(), holds) << "the requests for HOLD end";
}

TEST(IntegrationClient, A404WhilePairingStartsANewPairingWithANewCode) {
    ClientFixture f(0); // approval only on command
    f.start(f.configuration());
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["poll"] >= 2; }, 5s));
    f.backend.expire_pairings();
    ASSERT_TRUE(eventually([&] { return f.codes().size() >= 2; }, 5s));
    EXPECT_FALSE(f.unavailable(404).empty());
    f.backend.approve_pairings();
    ASSERT_TRUE(eventually([&] { return f.connected(); }, 5s));
    const auto codes = f.codes();
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_NE(codes[0], codes[1]);
    EXPECT_EQ(f.backend.request_counts()["pairings"], 2);
}

TEST(IntegrationClient, AnOversizedPairingCodeIsRefusedAndJournalled) {
    ClientFixture f;
    simulator::Fault huge;
    huge.route = "pairings";
    huge.kind = "long-text";
    huge.at = "/code";
    huge.bytes = 200000;
    huge.count = 2;
    f.backend.add_fault(huge);
    f.start(f.configuration());
    ASSERT_TRUE(eventually([&] { return f.connected(); }, 5s));

    const auto refused = f.recorder.records("pairing-code-refused");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].at("reason"), "pairing_code_too_long");
    EXPECT_EQ(refused[0].at("bytes"), 200000);
    EXPECT_GE(f.unavailable("transport_or_contract").size(), 2u);
    // Only the short code of the third pairing reached the plug-in, then the approval.
    const auto codes = f.codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_LE(codes[0].size(), helper::kMaxPairingCodeBytes);
    EXPECT_EQ(f.backend.request_counts()["pairings"], 3);
}

TEST(IntegrationClient, RefusedStateRequestsAskForHoldAtOnce) {
    struct Case {
        int status;
        bool hold;
    };
    for (const auto& c : std::vector<Case>{{401, true}, {403, true}, {500, false}, {404, false}}) {
        ClientFixture f;
        f.store.save_token(kAccount, f.backend.issue_token());
        simulator::Fault fault;
        fault.route = "state";
        fault.status = c.status;
        f.backend.add_fault(fault);
        f.start(f.configuration(Json{{"gameId", "sim-game-1"}}));
        ASSERT_TRUE(eventually([&] { return f.unavailable(c.status).size() >= 3; }, 5s)) << c.status;
        f.client->stop();
        EXPECT_EQ(f.recorder.messages("backend-hold").size() >= 3, c.hold) << c.status;
        EXPECT_EQ(f.recorder.messages("backend-hold").empty(), !c.hold) << c.status;
        EXPECT_TRUE(f.recorder.messages("pairing").empty())
            << c.status << ": a paired worker never pairs again";
    }
}

TEST(IntegrationClient, RefusedReceiptsAreRetriedLaterAndNeverAskForHold) {
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        ClientFixture f;
        f.store.save_token(kAccount, f.backend.issue_token());
        simulator::Fault refuse;
        refuse.route = "receipts";
        refuse.status = status;
        f.backend.add_fault(refuse);
        f.start(f.configuration(Json{{"gameId", "sim-game-1"}}));
        f.client->authority(Json{{"type", "authority"}, {"epoch", 2}, {"hold", false}});
        ASSERT_TRUE(eventually([&] { return f.recorder.messages("propose").size() >= 2; }, 5s));
        f.acknowledge_proposals();

        ASSERT_TRUE(eventually([&] { return f.receipt_failures(status).size() >= 3; }, 5s));
        const int states_before = f.backend.request_counts()["state"];
        const int receipts_before = f.backend.request_counts()["receipts"];
        std::this_thread::sleep_for(1000ms);
        // The state is polled every cycle (about 20 in this second); the refused receipts wait, up to
        // 400 ms here, between tries.
        EXPECT_GE(f.backend.request_counts()["state"] - states_before, 8);
        EXPECT_LE(f.backend.request_counts()["receipts"] - receipts_before, 4);
        EXPECT_TRUE(f.recorder.messages("backend-hold").empty()) << "a receipt asked for HOLD";
        EXPECT_TRUE(f.unavailable(status).size() == f.receipt_failures(status).size())
            << "every failure journalled was a receipt's";

        // Authorised again: the receipts go out, in their order.
        f.backend.clear_faults();
        ASSERT_TRUE(eventually([&] { return f.backend.receipts().size() == 2; }, 5s));
        EXPECT_EQ(f.backend.receipts()[0].at("commandId"), f.recorder.messages("propose")[0].at("id"));
        EXPECT_TRUE(f.recorder.messages("backend-hold").empty());
    }
}

TEST(IntegrationClient, RetryAfterPausesTheStateRequests) {
    ClientFixture f;
    f.store.save_token(kAccount, f.backend.issue_token());
    simulator::Fault busy;
    busy.route = "state";
    busy.status = 503;
    busy.retry_after_s = 2;
    busy.count = 1;
    f.backend.add_fault(busy);
    f.start(f.configuration(Json{{"gameId", "sim-game-1"}}));
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["state"] >= 1; }, 5s));
    const auto refused_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(f.backend.request_counts()["state"], 1) << "a state request within the pause";
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["state"] >= 2; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 1900ms);
    // The simulator counts a request as it arrives; its answer is published a moment later.
    EXPECT_TRUE(eventually([&] { return !f.recorder.published().empty(); }, 5s));
}

TEST(IntegrationClient, NoStateForLongerThanTheContactLimitAsksForHoldEveryCycle) {
    ClientFixture f;
    f.store.save_token(kAccount, f.backend.issue_token());
    f.start(f.configuration(Json{{"gameId", "sim-game-1"}}), 1000ms);
    ASSERT_TRUE(eventually([&] { return !f.recorder.published().empty(); }, 5s));

    simulator::Fault garbage;
    garbage.route = "state";
    garbage.kind = "non-json";
    f.backend.add_fault(garbage);
    const auto failing_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return f.recorder.messages("backend-hold").size() >= 3; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - failing_since, 900ms) << "no HOLD before the limit";
    EXPECT_GE(f.unavailable("transport_or_contract").size(), 3u);
    // The overlay was told that its state is out of date.
    EXPECT_EQ(f.recorder.published().back().at("stale"), true);

    // A state again: the requests for HOLD stop.
    f.backend.clear_faults();
    ASSERT_TRUE(eventually([&] { return f.recorder.published().back().at("stale") == false; }, 5s));
    std::this_thread::sleep_for(200ms);
    const auto holds = f.recorder.messages("backend-hold").size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(f.recorder.messages("backend-hold").size(), holds);
}

TEST(IntegrationClient, StatesThatCannotBeProcessedAreNoContact) {
    struct Case {
        std::string name;
        std::function<void(simulator::BackendSimulator&)> break_it;
    };
    auto drop = [](const char* field) {
        return [field](simulator::BackendSimulator& backend) {
            simulator::Fault fault;
            fault.route = "state";
            fault.kind = "drop-field";
            fault.at = field;
            backend.add_fault(fault);
        };
    };
    const std::vector<Case> cases = {
        {"no timer", drop("/timer")},
        {"a player without fouls", drop("/players/0/fouls")},
        {"no broadcastVersion", drop("/broadcastVersion")},
        {"an older state",
         [](simulator::BackendSimulator& backend) {
             Json older = backend.current_state();
             older["broadcastVersion"] = older.at("broadcastVersion").get<std::int64_t>() - 1;
             older.erase("serverNowMs");
             older.erase("acceptedAtMs");
             backend.set_fixed_state(older);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFixture f;
        f.store.save_token(kAccount, f.backend.issue_token());
        f.backend.advance();
        f.start(f.configuration(Json{{"gameId", "sim-game-1"}}), 1000ms);
        ASSERT_TRUE(eventually([&] { return !f.recorder.published().empty(); }, 5s));

        // Well-formed JSON every time, answered quickly: but no state the helper can use.
        c.break_it(f.backend);
        const auto broken_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return f.recorder.messages("backend-hold").size() >= 2; }, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - broken_since, 900ms) << "no HOLD before the limit";
        EXPECT_EQ(f.recorder.published().back().at("stale"), true) << "the overlay shows old data as current";
    }
}

// Pairing waits for a person: every answered pairing poll is contact, so an operator who approves long after
// the code appeared meets no HOLD. A pairing whose requests go unanswered asks for HOLD after the limit, with
// that reason; once they are answered again, the requests stop.
TEST(IntegrationClient, APairingAnsweredAtAPersonsPaceIsContactAndOnlyItsFailuresAskForHold) {
    ClientFixture f(0); // approval only on command
    f.start(f.configuration(), 500ms);
    // Forty polls at 50 ms: well over three times the contact limit.
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["poll"] >= 40; }, 10s));
    EXPECT_TRUE(f.recorder.messages("backend-hold").empty());

    simulator::Fault down;
    down.route = "poll";
    down.status = 502;
    f.backend.add_fault(down);
    ASSERT_TRUE(eventually([&] { return f.recorder.messages("backend-hold").size() >= 2; }, 5s));
    for (const Json& hold : f.recorder.messages("backend-hold")) {
        EXPECT_EQ(hold, (Json{{"type", "backend-hold"}, {"reason", "backend-unreachable"}}));
    }

    f.backend.clear_faults();
    const int polls = f.backend.request_counts()["poll"];
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["poll"] >= polls + 2; }, 5s));
    const auto holds = f.recorder.messages("backend-hold").size();
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["poll"] >= polls + 30; }, 10s));
    EXPECT_EQ(f.recorder.messages("backend-hold").size(), holds) << "answered polls are contact again";
    f.backend.approve_pairings();
    ASSERT_TRUE(eventually([&] { return f.connected(); }, 5s));
    EXPECT_EQ(f.codes().size(), 2u);
}

// When there has been no contact for longer than the limit, HOLD is asked for with the reason of the last
// failure: no usable answer, or stale states by the backend's clocks. A refusal keeps its bare request, and
// a backend whose whole clock runs ahead of the helper's is in contact (only its own two times are
// compared). The simulator re-confirms an unchanged state every 5 s, so its own age of a state runs from 0
// to 5 s: an acceptance clock 7 s ahead makes every state stale.
TEST(IntegrationClient, TheContactRulesHoldNamesWhyTheBackendWasOutOfContact) {
    struct Case {
        std::string name;
        std::function<void(simulator::BackendSimulator&)> break_it;
        Json hold; // null: no HOLD at all
    };
    auto fault = [](int status, const char* kind) {
        return [status, kind](simulator::BackendSimulator& backend) {
            simulator::Fault f;
            f.route = "state";
            f.status = status;
            f.kind = kind;
            backend.add_fault(f);
        };
    };
    auto clocks = [](std::int64_t offset, std::int64_t acceptance) {
        return [offset, acceptance](simulator::BackendSimulator& backend) {
            backend.set_clocks(simulator::Clocks{offset, acceptance});
        };
    };
    const Json unreachable = {{"type", "backend-hold"}, {"reason", "backend-unreachable"}};
    const Json clock_off = {{"type", "backend-hold"}, {"reason", "backend-clock-off"}};
    const Json late = {{"type", "backend-hold"}, {"reason", "backend-state-late"}};
    const std::vector<Case> cases = {
        {"answers that are not JSON", fault(0, "non-json"), unreachable},
        {"an error status", fault(503, ""), unreachable},
        {"no server any more", [](simulator::BackendSimulator& backend) { backend.stop(); }, unreachable},
        {"acceptance 7 s ahead of the answer", clocks(0, 7000), clock_off},
        {"acceptance 20 s behind the answer", clocks(0, -20000), late},
        {"refused", fault(401, ""), Json{{"type", "backend-hold"}}},
        {"the backend's whole clock 5 s ahead", clocks(5000, 0), Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFixture f;
        f.store.save_token(kAccount, f.backend.issue_token());
        f.start(f.configuration(Json{{"gameId", "sim-game-1"}}), 500ms);
        ASSERT_TRUE(eventually([&] { return !f.recorder.published().empty(); }, 5s));
        ASSERT_EQ(f.recorder.published().back().at("stale"), false);
        f.client->authority(Json{{"type", "authority"}, {"epoch", 1}, {"hold", false}});
        ASSERT_TRUE(eventually([&] { return f.recorder.messages("propose").size() >= 2; }, 5s));

        c.break_it(f.backend);
        const int states = f.backend.request_counts()["state"];
        f.backend.advance(); // a new day's state under the same epoch: new commands, if it were fresh
        if (c.hold.is_null()) {
            // Forty cycles of 50 ms: far past the limit.
            ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["state"] >= states + 40; }, 10s));
            EXPECT_TRUE(f.recorder.messages("backend-hold").empty());
            EXPECT_EQ(f.recorder.messages("propose").size(), 4u) << "the new state's phase and music";
            continue;
        }
        ASSERT_TRUE(eventually([&] { return f.recorder.messages("backend-hold").size() >= 3; }, 8s));
        for (const Json& hold : f.recorder.messages("backend-hold")) {
            EXPECT_EQ(hold, c.hold);
        }
        // Past the limit the overlay is told that its state is out of date (a refusal asks at once).
        EXPECT_TRUE(eventually([&] { return f.recorder.published().back().at("stale") == true; }, 5s));
        EXPECT_EQ(f.recorder.messages("propose").size(), 2u) << "nothing proposed from what was not fresh";
    }
}

// A state that came back too slowly is stale by the link: with a monotonic clock that runs 3.5 s at every
// reading, each request seems to take longer than the freshness bound, and the contact rule names the link.
TEST(IntegrationClient, StatesThatCameTooSlowlyAskForHoldForTheLink) {
    ClientFixture f;
    f.store.save_token(kAccount, f.backend.issue_token());
    const Json configuration = f.configuration(Json{{"gameId", "sim-game-1"}});
    f.root.write_json("integration-config.json", configuration);
    auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
    f.client = std::make_unique<IntegrationClient>(IntegrationClient::Context{
        f.root.path(), configuration, f.recorder.emit(), f.recorder.publish(), f.recorder.journal(), f.store,
        IntegrationClient::Timing{50ms, 15000ms, 100ms, 400ms},
        [readings] { return readings->fetch_add(3500) + 3500; }, nullptr});
    f.client->authority(Json{{"type", "authority"}, {"epoch", 1}, {"hold", false}});
    ASSERT_TRUE(eventually([&] { return f.recorder.messages("backend-hold").size() >= 2; }, 5s));
    for (const Json& hold : f.recorder.messages("backend-hold")) {
        EXPECT_EQ(hold, (Json{{"type", "backend-hold"}, {"reason", "backend-link-slow"}}));
    }
    EXPECT_TRUE(f.recorder.messages("propose").empty());
    EXPECT_EQ(f.recorder.published().back().at("stale"), true);
}

// The worker marks each bounded step for the watchdog outside it: the start of a cycle and the credential
// store's call. A store that never returns leaves its mark standing. (The monotonic clock here
// moves 1 s at every reading of the worker's, so that each mark is a time of its own.)
TEST(IntegrationClient, TheWorkerMarksTheCredentialStoresCallForTheWatchdog) {
    struct BlockingStore : MemoryStore {
        std::atomic<std::int64_t>* clock = nullptr;
        std::mutex lock;
        std::condition_variable wake;
        std::int64_t entered_at = -1; // the clock's reading when the worker came in
        bool released = false;
        void save_token(const std::string& account, const std::string& token) override {
            std::unique_lock<std::mutex> guard(lock);
            entered_at = clock->load();
            wake.notify_all();
            wake.wait(guard, [this] { return released; });
            MemoryStore::save_token(account, token);
        }
    };
    helper_test::TempRoot root;
    Recorder recorder;
    BlockingStore store;
    std::atomic<std::int64_t> clock{0};
    store.clock = &clock;
    simulator::BackendSimulator backend(ClientFixture::options(1)); // approved at the first poll
    backend.start();
    helper::WorkerWatch watch;
    const Json configuration = {{"backendURL", backend.url()}, {"keychainAccount", kAccount}};
    root.write_json("integration-config.json", configuration);
    IntegrationClient client(IntegrationClient::Context{
        root.path(), configuration, recorder.emit(), recorder.publish(), recorder.journal(), store,
        // The contact rule beside the worker reads this clock too: not during this test.
        IntegrationClient::Timing{50ms, 15000ms, 100ms, 400ms, std::chrono::hours(1)},
        [&clock] { return clock += 1000; }, &watch});

    std::int64_t entered_at = -1;
    {
        std::unique_lock<std::mutex> guard(store.lock);
        ASSERT_TRUE(store.wake.wait_for(guard, 10s, [&] { return store.entered_at >= 0; }));
        entered_at = store.entered_at;
    }
    // The mark is the store's call, not the poll before it; a minute later the step is a minute old.
    EXPECT_EQ(watch.busy_for(entered_at), 0);
    EXPECT_EQ(watch.busy_for(entered_at + 60000), 60000);
    {
        std::lock_guard<std::mutex> guard(store.lock);
        store.released = true;
    }
    store.wake.notify_all();
    ASSERT_TRUE(eventually(
        [&] {
            const auto pairing = recorder.messages("pairing");
            return !pairing.empty() && pairing.back().at("code") == "Подключено";
        },
        5s));
    client.stop();
}

// The configuration of a computer already paired with the simulator's first game (its device token in
// `store`), written to `root`.
Json paired_configuration(helper_test::TempRoot& root, MemoryStore& store,
                          simulator::BackendSimulator& backend) {
    store.save_token(kAccount, backend.issue_token());
    const Json configuration = {
        {"backendURL", backend.url()}, {"keychainAccount", kAccount}, {"gameId", "sim-game-1"}};
    root.write_json("integration-config.json", configuration);
    return configuration;
}

// Every receipt answered normally, but only after `delay`.
simulator::Fault slow_receipts(std::chrono::milliseconds delay) {
    simulator::Fault slow;
    slow.route = "receipts";
    slow.kind = "slow";
    slow.delay_ms = static_cast<int>(delay.count());
    return slow;
}

// When the game's states reach the simulator, as seen from outside the client: the longest gap between two
// state requests while it watches, and the time of the last one.
class StateRequestWatch {
public:
    explicit StateRequestWatch(simulator::BackendSimulator& backend) : backend_(backend) {
        thread_ = std::thread([this] { run(); });
    }
    ~StateRequestWatch() {
        stopping_ = true;
        thread_.join();
    }
    std::chrono::milliseconds longest_gap() const { return std::chrono::milliseconds(longest_ms_.load()); }
    std::chrono::steady_clock::time_point last_request() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
    }

private:
    void run() {
        int seen = backend_.request_counts()["state"];
        auto at = std::chrono::steady_clock::now();
        last_ = at.time_since_epoch().count();
        while (!stopping_) {
            std::this_thread::sleep_for(10ms);
            const int count = backend_.request_counts()["state"];
            const auto now = std::chrono::steady_clock::now();
            if (count != seen) {
                seen = count;
                at = now;
                last_ = now.time_since_epoch().count();
            }
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
            if (gap > longest_ms_) {
                longest_ms_ = gap;
            }
        }
    }

    simulator::BackendSimulator& backend_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> longest_ms_{0};
    std::atomic<std::chrono::steady_clock::duration::rep> last_{0};
    std::thread thread_;
};

// A minute of receipts answered 503 while the game goes on leaves a backlog; answered slowly afterwards
// (800 ms each), the backlog takes its share of each cycle only, and the state is read every cycle
// meanwhile: never anywhere near the contact limit without a state, and no HOLD.
TEST(IntegrationClient, AReceiptBacklogAnsweredSlowlyNeverKeepsTheStatePollWaiting) {
    helper_test::TempRoot root;
    Recorder recorder;
    MemoryStore store;
    simulator::Options options;
    options.time_scale = 4; // the script's game in about 70 s
    simulator::BackendSimulator backend(options);
    backend.start();
    const Json configuration = paired_configuration(root, store, backend);
    simulator::Fault outage;
    outage.route = "receipts";
    outage.status = 503;
    backend.add_fault(outage);
    IntegrationClient client(IntegrationClient::Context{
        root.path(), configuration, recorder.emit(), recorder.publish(), recorder.journal(), store,
        IntegrationClient::Timing{500ms, 15000ms, 100ms, 400ms}});
    client.authority(Json{{"type", "authority"}, {"epoch", 1}, {"hold", false}});

    std::this_thread::sleep_for(60s);
    const std::size_t proposed = recorder.messages("propose").size();
    ASSERT_GE(proposed, 20u) << "the game went on";
    ASSERT_TRUE(backend.receipts().empty());

    backend.clear_faults();
    backend.add_fault(slow_receipts(800ms));
    StateRequestWatch watch(backend);
    // The old way, every receipt in one cycle, would have read no state for over 24 s.
    ASSERT_TRUE(eventually([&] { return backend.receipts().size() >= proposed; }, 90s))
        << backend.receipts().size() << " of " << proposed << " receipts";
    EXPECT_LT(watch.longest_gap(), 5000ms) << "a state poll waited behind the receipts";
    EXPECT_TRUE(recorder.messages("backend-hold").empty());
    client.stop();
}

// The contact rule is judged beside the worker: a cycle that runs past the limit in a slow receipt (2.8 s,
// within the transport's time-out) asks for HOLD at the limit, while the receipt is still on its way, not
// once the cycle ends.
TEST(IntegrationClient, TheContactLimitHoldsInsideACycleThatOutlastsIt) {
    helper_test::TempRoot root;
    Recorder recorder;
    MemoryStore store;
    simulator::BackendSimulator backend(ClientFixture::options(1));
    backend.start();
    const Json configuration = paired_configuration(root, store, backend);
    backend.add_fault(slow_receipts(2800ms));
    StateRequestWatch watch(backend);
    // Each HOLD with how long after the last state request it came.
    std::mutex lock;
    std::vector<std::chrono::steady_clock::duration> holds;
    auto record = recorder.emit();
    auto emit = [&](Json message) {
        if (message.value("type", "") == "backend-hold") {
            std::lock_guard<std::mutex> guard(lock);
            holds.push_back(std::chrono::steady_clock::now() - watch.last_request());
        }
        record(std::move(message));
    };
    IntegrationClient client(
        IntegrationClient::Context{root.path(), configuration, emit, recorder.publish(), recorder.journal(),
                                   store, IntegrationClient::Timing{50ms, 1000ms, 100ms, 400ms}});
    client.authority(Json{{"type", "authority"}, {"epoch", 1}, {"hold", false}});
    ASSERT_TRUE(eventually([&] { return recorder.messages("propose").size() >= 2; }, 5s));
    // Unacknowledged, the proposals become "unknown" after 3 s and their receipts go out, slowly.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return !holds.empty();
        },
        15s));
    std::chrono::steady_clock::duration after_state{};
    {
        std::lock_guard<std::mutex> guard(lock);
        after_state = holds.front();
    }
    EXPECT_LT(after_state, 2000ms)
        << "HOLD came " << std::chrono::duration_cast<std::chrono::milliseconds>(after_state).count()
        << " ms after the last state read";
    EXPECT_GT(after_state, 900ms) << "HOLD before the limit";
    EXPECT_EQ(recorder.messages("backend-hold").front().value("reason", ""), "backend-unreachable");
    // The plug-in heard the game followed, then lost.
    const auto games = recorder.messages("game");
    ASSERT_GE(games.size(), 2u);
    EXPECT_EQ(games.front().at("followed"), true);
    EXPECT_EQ(games.back().at("followed"), false);
    client.stop();
}

TEST(IntegrationClient, BindingsSavedWhilePairingRunsAreKept) {
    ClientFixture f(0); // approval only on command
    const Json configuration = f.configuration(Json{{"layout", "player-row-v1"}});
    f.start(configuration);
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["poll"] >= 1; }, 5s));

    // Meanwhile the operator binds the club's sources in the setup dialog; the plug-in rewrites the file.
    Json saved = configuration;
    saved["bindings"] = {{"sceneUUID", "scene-1"}, {"musicUUID", "music-1"}, {"audioUUIDs", {"mic-1"}}};
    f.root.write_json("integration-config.json", saved);
    f.backend.approve_pairings();
    ASSERT_TRUE(eventually([&] { return f.connected(); }, 5s));

    Json expected = saved;
    expected["gameId"] = "sim-game-1";
    EXPECT_EQ(Json::parse(f.root.read("integration-config.json")), expected);
}

TEST(IntegrationClient, StopDoesNotWaitForAStalledRequest) {
    ClientFixture f;
    f.store.save_token(kAccount, f.backend.issue_token());
    simulator::Fault silence;
    silence.route = "state";
    silence.kind = "silence";
    f.backend.add_fault(silence);
    f.start(f.configuration(Json{{"gameId", "sim-game-1"}}));
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["state"] >= 1; }, 5s));
    // The request now waits for an answer that does not come (its time-out is 3 s).
    const auto stopping = std::chrono::steady_clock::now();
    f.client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
    f.backend.clear_faults();
}

TEST(IntegrationClient, StopEndsTheWorker) {
    ClientFixture f(0);
    f.start(f.configuration());
    ASSERT_TRUE(eventually([&] { return f.backend.request_counts()["poll"] >= 1; }, 5s));
    f.client->stop();
    const auto polls = f.backend.request_counts()["poll"];
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.backend.request_counts()["poll"], polls);
}

} // namespace
