#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/state_shapes.hpp"

namespace {

using helper::Json;

// Handed to the functions in place of a clock, so the anchorMs of the expected texts below is
// known beforehand.
constexpr std::int64_t kShapesNow = 1700000000000;

TEST(StateShapes, TestPlayers) {
    const Json players = helper::test_players();
    ASSERT_EQ(players.size(), 10u);
    EXPECT_EQ(players[0].dump(),
              Json::parse(R"({"seatNumber":1,"snapshotPlayerId":"test-0","displayName":"Проверка 1",)"
                          R"("avatarUrl":null,"role":null,"isAlive":true,"fouls":0,"isSpeaking":true,)"
                          R"("isNominated":false})")
                  .dump());
    // Seats count from 1 but ids from 0: the tenth player sits in seat 10 and has the id test-9.
    // The first player speaks and the last does not.
    EXPECT_EQ(players[9].at("seatNumber"), 10);
    EXPECT_EQ(players[9].at("snapshotPlayerId"), "test-9");
    EXPECT_EQ(players[9].at("displayName"), "Проверка 10");
    EXPECT_EQ(players[9].at("isSpeaking"), false);
}

TEST(StateShapes, InitialStateByFilesModeAndLayout) {
    const Json stored = {{"version", 41}, {"player", "Сохранённый"}};
    // Has the gameId of the built-in night probe but version 9 instead of 0, so a kept stored
    // probe can be told from a freshly built one.
    const Json stored_probe = {
        {"version", 9}, {"gameId", "synthetic-night-probe"}, {"players", Json::array()}};
    const Json default_state = helper::default_synthetic_state(kShapesNow);
    const Json connecting = helper::connecting_state(kShapesNow);
    const Json night_probe = helper::synthetic_night_probe_state();
    // std::make_optional: GCC 16 finds a Json's own conversion to
    // std::optional<Json> as good as optional's constructor.
    struct Case {
        std::optional<Json> stored;
        bool integration;
        bool player_row;
        Json expected;
    };
    // The rows give the precedence. Integration wins over everything and yields the connecting
    // state. Otherwise a player row keeps a stored night probe but replaces another stored state,
    // or none, with the built-in probe. With neither flag the stored state is used as it is, or
    // the default when there is none.
    const std::vector<Case> cases = {
        {std::nullopt, false, false, default_state},
        {std::make_optional(stored), false, false, stored},
        {std::make_optional(stored_probe), false, false, stored_probe},
        {std::nullopt, true, false, connecting},
        {std::make_optional(stored), true, false, connecting},
        {std::make_optional(stored_probe), true, true, connecting},
        {std::nullopt, false, true, night_probe},
        {std::make_optional(stored), false, true, night_probe},
        {std::make_optional(stored_probe), false, true, stored_probe},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::initial_public_state(c.stored, c.integration, c.player_row, kShapesNow).dump(),
                  c.expected.dump())
            << (c.stored ? c.stored->dump() : "none") << " integration=" << c.integration
            << " playerRow=" << c.player_row;
    }
}

TEST(StateShapes, BuiltInStates) {
    EXPECT_EQ(helper::default_synthetic_state(kShapesNow).dump(),
              Json::parse(R"({"version":0,"player":"Тестовый игрок 7","running":false,"remainingMs":60000,)"
                          R"("anchorMs":1700000000000,"synthetic":true})")
                  .dump());
    EXPECT_EQ(helper::connecting_state(kShapesNow).dump(),
              Json::parse(R"({"version":0,"player":"Нет актуальной игры · подключение","running":false,)"
                          R"("remainingMs":0,"anchorMs":1700000000000,"synthetic":false,"stale":true})")
                  .dump());
    Json probe = helper::synthetic_night_probe_state();
    EXPECT_EQ(probe.at("players"), helper::test_players());
    // The players were compared on their own above; without them the literal needs to spell out
    // just the remaining fields.
    probe.erase("players");
    EXPECT_EQ(probe.dump(), Json::parse(R"({"version":0,"gameId":"synthetic-night-probe",)"
                                        R"("phase":"DayDiscussion","nightMode":"closed","synthetic":true,)"
                                        R"("stale":false,"rolesVisible":false})")
                                .dump());
}

TEST(StateShapes, ActualStateSettlesNightMode) {
    struct Case {
        Json state_mode;  // null: absent
        Json config_mode; // null: absent
        std::string expected;
    };
    // An unusable mode falls through to the next source, and "closed" is the last resort: "dusk"
    // with "open" gives "open", "dusk" twice gives "closed". Matching is case-sensitive, so "OPEN"
    // counts as unusable, as do the number 5 and the boolean true, which must not raise an error.
    const std::vector<Case> cases = {
        {"open", nullptr, "open"}, {"closed", "open", "closed"}, {"dusk", "open", "open"},
        {nullptr, "open", "open"}, {nullptr, nullptr, "closed"}, {"dusk", "dusk", "closed"},
        {5, "closed", "closed"},   {"OPEN", "open", "open"},     {nullptr, true, "closed"},
    };
    for (const auto& c : cases) {
        Json state = {{"version", 3}, {"gameId", "g-1"}};
        Json config = Json::object();
        // The key is left out, not set to null, so these rows test a missing nightMode.
        if (!c.state_mode.is_null()) {
            state["nightMode"] = c.state_mode;
        }
        if (!c.config_mode.is_null()) {
            config["nightMode"] = c.config_mode;
        }
        const Json actual = helper::actual_state(state, config);
        EXPECT_EQ(actual.at("nightMode"), c.expected) << state.dump() << " " << config.dump();
        // Settling the mode must leave the other fields of the state alone.
        EXPECT_EQ(actual.at("gameId"), "g-1");
        EXPECT_EQ(actual.at("version"), 3);
    }
}

} // namespace
