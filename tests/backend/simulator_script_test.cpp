// The simulator's scripted game state: a long step stays fresh for the helper, because the backend
// re-confirms it every few seconds with the speech timer re-anchored.
#include <gtest/gtest.h>

#include "game_script.hpp"

namespace {

TEST(SimulatorScript, LongStepsAreReconfirmedWithTheTimerReanchored) {
    const auto& script = simulator::game_script();
    const simulator::Step& first_speech = script.at(1);
    ASSERT_EQ(first_speech.speaker, 1);
    simulator::Table table;
    table.apply(first_speech);

    struct Case {
        std::int64_t now_ms;
        std::int64_t accepted_ms;
        std::int64_t remaining_ms;
    };
    // The step began at 1000 ms; its speech lasts 20 s.
    const Case cases[] = {{1000, 1000, 20000},  {5999, 1000, 20000}, {6000, 6000, 15000},
                          {18500, 16000, 5000}, {24000, 21000, 0},   {90000, 86000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now_ms);
        const auto state = simulator::game_state("g", 7, first_speech, table, 1000, c.now_ms, 1.0);
        EXPECT_EQ(state.at("acceptedAtMs"), c.accepted_ms);
        EXPECT_LE(c.now_ms - state.at("acceptedAtMs").get<std::int64_t>(), 15000);
        EXPECT_EQ(state.at("timer").at("remainingAtAnchorMs"), c.remaining_ms);
        EXPECT_EQ(state.at("timer").at("deadlineServerMs"), 21000);
        EXPECT_EQ(state.at("broadcastVersion"), 7) << "re-confirming is not a new version";
    }
}

TEST(SimulatorScript, RealAcceptanceKeepsTheMomentTheStateWasAccepted) {
    const simulator::Step& first_speech = simulator::game_script().at(1);
    simulator::Table table;
    table.apply(first_speech);
    // 16 s into a 20 s speech: the state was accepted 16 s ago, and the helper sees a state older than its
    // 15 s bound.
    const auto state =
        simulator::game_state("g", 7, first_speech, table, 1000, 17000, 1.0, simulator::Acceptance::Real);
    EXPECT_EQ(state.at("acceptedAtMs"), 1000);
    EXPECT_EQ(state.at("serverNowMs"), 17000);
    EXPECT_EQ(state.at("timer").at("remainingAtAnchorMs"), 20000);
    EXPECT_EQ(state.at("timer").at("deadlineServerMs"), 21000);
    EXPECT_EQ(state.at("players").at(0).at("avatarUrl"), "media/avatar-1.svg");
}

} // namespace
