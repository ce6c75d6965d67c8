// Fixtures through the real helper: the state it stores and serves, and the proposal it journals and emits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "json/json_text.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;
using namespace helper_test;

struct FixtureCase {
    std::string name;
    Json fixture;                    // sent with "type": "fixture"
    Json state;                      // expected fields of public-state.json; null: the file is not written
    Json proposal;                   // expected proposal fields (besides due/expires); null: no proposal
    std::vector<std::string> absent; // proposal fields that must not be there
    std::int64_t delay = 0;
    std::int64_t ttl = 10000;
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

void run_case(const FixtureCase& c, bool player_row) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    if (player_row) {
        root.write_json("probe-config.json", {{"layout", "player-row-v1"}});
    }
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    Json message = {{"type", "fixture"}};
    message.update(c.fixture);
    const std::int64_t before = helper::now_ms();
    ASSERT_TRUE(helper.process->send(message));
    std::vector<Json> seen;
    ASSERT_TRUE(sync_with(*helper.process, "sync", &seen));
    const std::int64_t after = helper::now_ms();

    std::vector<Json> proposals;
    for (const auto& m : seen) {
        if (m.at("type") == "propose") {
            proposals.push_back(m);
        }
    }
    if (c.proposal.is_null()) {
        EXPECT_TRUE(proposals.empty());
    } else {
        ASSERT_EQ(proposals.size(), 1u);
        const Json& p = proposals[0];
        for (auto it = c.proposal.begin(); it != c.proposal.end(); ++it) {
            EXPECT_EQ(p.value(it.key(), Json("<absent>")), it.value()) << it.key();
        }
        for (const auto& key : c.absent) {
            EXPECT_FALSE(p.contains(key)) << key;
        }
        EXPECT_EQ(p.at("session"), kSession);
        EXPECT_GE(p.at("due").get<std::int64_t>(), before + c.delay);
        EXPECT_LE(p.at("due").get<std::int64_t>(), after + c.delay);
        EXPECT_EQ(p.at("expires").get<std::int64_t>() - p.at("due").get<std::int64_t>(), c.ttl - c.delay);
        if (!c.fixture.contains("id")) {
            const std::string id = p.at("id");
            EXPECT_EQ(id.size(), 16u);
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        }
        // Journalled before it was emitted: the first proposal record is this one.
        const auto records = root.journal("proposal");
        ASSERT_GE(records.size(), 1u);
        EXPECT_EQ(records[0].at("id"), p.at("id"));
        EXPECT_EQ(records[0].at("epoch"), p.at("epoch"));
    }

    if (c.state.is_null()) {
        EXPECT_FALSE(std::filesystem::exists(root / "public-state.json"));
    } else {
        const Json stored = Json::parse(root.read("public-state.json"));
        for (auto it = c.state.begin(); it != c.state.end(); ++it) {
            EXPECT_EQ(stored.value(it.key(), Json("<absent>")), it.value()) << it.key();
        }
        EXPECT_GE(stored.at("anchorMs").get<std::int64_t>(), before);
        EXPECT_LE(stored.at("anchorMs").get<std::int64_t>(), after);
        EXPECT_FALSE(std::filesystem::exists(root / "public-state.tmp"));
    }
}

TEST(FixtureProcess, SingleSpeakerLayout) {
    const std::string name_100 = repeat("Ж", 100);
    const std::vector<FixtureCase> cases = {
        {"defaults",
         Json::object(),
         {{"version", 1},
          {"player", "Тестовый игрок 7"},
          {"running", true},
          {"remainingMs", 60000},
          {"synthetic", true},
          {"phase", "<absent>"},
          {"stale", "<absent>"}},
         nullptr,
         {}},
        {"given fields",
         {{"player", "Анна"}, {"running", false}, {"remainingMs", 42000}},
         {{"version", 1}, {"player", "Анна"}, {"running", false}, {"remainingMs", 42000}},
         nullptr,
         {}},
        {"remaining above the limit", {{"remainingMs", 500000}}, {{"remainingMs", 120000}}, nullptr, {}},
        {"negative remaining", {{"remainingMs", -1}}, {{"remainingMs", 0}}, nullptr, {}},
        {"player of 100 characters", {{"player", name_100}}, {{"player", repeat("Ж", 80)}}, nullptr, {}},
        {"running by truth", {{"running", Json::array()}}, {{"running", false}}, nullptr, {}},
        {"night and volume give a phase proposal",
         {{"night", true}, {"volume", 0.5}},
         {{"version", 1}},
         {{"type", "propose"}, {"epoch", -1}, {"action", "phase"}, {"night", true}, {"mode", "closed"}},
         {"volume", "gain"}},
        {"privacy wins over night",
         {{"privacyOnly", true}, {"night", true}, {"mode", "open"}},
         {{"version", 1}},
         {{"action", "privacy"}},
         {"night", "mode", "volume"}},
        {"gain before volume",
         {{"gain", 0.25}, {"volume", 0.5}, {"updateState", false}},
         nullptr,
         {{"gain", 0.25}},
         {"action", "volume"}},
        {"volume alone",
         {{"volume", 0.8}, {"updateState", 0}},
         nullptr,
         {{"volume", 0.8}},
         {"action", "gain"}},
        {"own id epoch delay and ttl",
         {{"volume", 1},
          {"id", "drv-1"},
          {"epoch", 12},
          {"delayMs", 300},
          {"ttlMs", 900},
          {"updateState", false}},
         nullptr,
         {{"id", "drv-1"}, {"epoch", 12}, {"volume", 1}},
         {"action"},
         300,
         900},
        {"false privacy and no action field",
         {{"privacyOnly", false}, {"updateState", false}},
         nullptr,
         nullptr,
         {}},
    };
    for (const auto& c : cases) {
        run_case(c, false);
    }
}

TEST(FixtureProcess, PlayerRowLayout) {
    const std::vector<FixtureCase> cases = {
        {"day",
         Json::object(),
         {{"version", 1},
          {"gameId", "synthetic-night-probe"},
          {"phase", "DayDiscussion"},
          {"nightMode", "closed"},
          {"rolesVisible", false},
          {"stale", false},
          {"synthetic", true}},
         nullptr,
         {}},
        {"open night",
         {{"night", true}, {"mode", "open"}},
         {{"phase", "Night"}, {"nightMode", "open"}},
         {{"action", "phase"}, {"night", true}, {"mode", "open"}},
         {}},
        {"closed night by default",
         {{"night", 1}},
         {{"phase", "Night"}, {"nightMode", "closed"}},
         {{"action", "phase"}, {"night", 1}, {"mode", "closed"}},
         {}},
    };
    for (const auto& c : cases) {
        run_case(c, true);
    }
}

TEST(FixtureProcess, UpdatesCountVersionsAndNeverPatch) {
    TempRoot root;
    root.write_json("public-state.json", {{"version", 40}, {"stale", true}, {"extra", "old"}});
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    helper.process->send({{"type", "fixture"}, {"player", "first"}});
    helper.process->send({{"type", "fixture"}, {"player", "second"}});
    helper.process->send({{"type", "fixture"}, {"updateState", false}});
    ASSERT_TRUE(sync_with(*helper.process, "sync"));
    const Json stored = Json::parse(root.read("public-state.json"));
    EXPECT_EQ(stored.at("version"), 42);
    EXPECT_EQ(stored.at("player"), "second");
    EXPECT_FALSE(stored.contains("stale"));
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_NE(root.read("public-state.json").find("\"player\": \"second\""), std::string::npos);
}

} // namespace
