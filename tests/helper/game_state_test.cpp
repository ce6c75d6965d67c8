// A backend state read once into a GameState: the speech timer's deadline in its three forms, who counts as
// speaking and which timer counts as running, each decided by the reading, and what the publication and the
// intents then make of the typed state without looking at the answer again.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/game_state.hpp"
#include "contract_error_of.hpp"
#include "engine/projections.hpp"
#include "engine/speech_decisions.hpp"

namespace {

using helper::Deadline;
using helper::Json;
using helper_test::contract_error_of;

constexpr std::int64_t kAnsweredAt = 1'800'000'000'000;

const Json kAbsent = "<absent>";

// A day of game "g" at version 5; `speaker`, `running` and `deadline` replace those fields (kAbsent leaves
// the field out).
Json speech_day(const Json& speaker, const Json& running, const Json& deadline) {
    Json timer = {{"remainingAtAnchorMs", 4000}};
    if (running != kAbsent) {
        timer["running"] = running;
    }
    if (deadline != kAbsent) {
        timer["deadlineServerMs"] = deadline;
    }
    Json state = {{"gameId", "g"},
                  {"broadcastVersion", 5},
                  {"serverNowMs", kAnsweredAt},
                  {"acceptedAtMs", kAnsweredAt},
                  {"phase", "DayDiscussion"},
                  {"timer", timer},
                  {"players", Json::array()}};
    if (speaker != kAbsent) {
        state["speaker"] = speaker;
    }
    return state;
}

TEST(GameState, DeadlineSpeakerAndTimerAreDecidedWhenTheStateIsRead) {
    const Json seat4 = {{"seatNumber", 4}, {"displayName", "Ира"}};
    struct Case {
        std::string name;
        Json state;
        std::string error; // of reading the whole state
        // The rest only when it reads.
        Deadline::Kind deadline = Deadline::Kind::absent;
        std::optional<double> deadline_ms = std::nullopt;
        bool speaks = false;
        bool running = false;
        std::string music = {}; // the music intent's gain, or the intents' error
    };
    using K = Deadline::Kind;
    const std::vector<Case> cases = {
        // The deadline: absent, null or a number. Only a speaker on a stopped timer needs it, and there
        // absent and null part ways: null is a speech without a deadline, absent a field that is missing.
        {"running, deadline absent", speech_day(seat4, true, kAbsent), "no error", K::absent, std::nullopt,
         true, true, "0.25"},
        {"running, deadline null", speech_day(seat4, true, nullptr), "no error", K::none, std::nullopt, true,
         true, "0.25"},
        {"running, deadline a number", speech_day(seat4, true, kAnsweredAt + 4000), "no error", K::at,
         kAnsweredAt + 4000.0, true, true, "0.25"},
        {"stopped, deadline absent", speech_day(seat4, false, kAbsent), "no error", K::absent, std::nullopt,
         true, false, "missing_field timer.deadlineServerMs"},
        {"stopped, deadline null", speech_day(seat4, false, nullptr), "no error", K::none, std::nullopt, true,
         false, "0.25"},
        {"stopped, deadline a number", speech_day(seat4, false, 1700000060000.5), "no error", K::at,
         1700000060000.5, true, false, "1.0"},
        {"deadline a text", speech_day(seat4, false, "soon"), "wrong_type timer.deadlineServerMs"},
        // The speaker: null and {} are nobody, and nobody needs no deadline; anything else must be an object
        // with a seat and a name.
        {"speaker null, deadline absent", speech_day(nullptr, false, kAbsent), "no error", K::absent,
         std::nullopt, false, false, "1.0"},
        {"speaker {}", speech_day(Json::object(), false, kAbsent), "no error", K::absent, std::nullopt, false,
         false, "1.0"},
        {"speaker absent", speech_day(kAbsent, false, nullptr), "missing_field speaker"},
        {"speaker an empty text", speech_day("", false, nullptr), "wrong_type speaker"},
        {"speaker an empty list", speech_day(Json::array(), false, nullptr), "wrong_type speaker"},
        {"speaker without a name", speech_day(Json{{"seatNumber", 4}}, false, nullptr),
         "missing_field speaker.displayName"},
        // The timer runs only by the boolean true; anything but a boolean is refused.
        {"running absent", speech_day(seat4, kAbsent, nullptr), "missing_field timer.running"},
        {"running as text", speech_day(seat4, "true", nullptr), "wrong_type timer.running"},
        {"running as a number", speech_day(seat4, 1, nullptr), "wrong_type timer.running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(contract_error_of([&] { helper::read_game_state(c.state); }), c.error);
        if (c.error != "no error") {
            continue;
        }
        const helper::GameState game = helper::read_game_state(c.state);
        EXPECT_EQ(game.timer.deadline.kind(), c.deadline);
        EXPECT_EQ(game.timer.deadline.server_ms(), c.deadline_ms);
        EXPECT_EQ(game.speaker.has_value(), c.speaks);
        EXPECT_EQ(game.timer.running, c.running);

        // The publication comes from the typed state whatever the intents make of it: the engine publishes
        // a state before its intents can fail.
        const helper::Publication published = helper::publication(game, 0, kAnsweredAt, nullptr);
        EXPECT_EQ(published.state.at("player"), c.speaks ? "4. Ира" : "Ожидание речи");
        EXPECT_EQ(published.state.at("running"), c.running);

        std::string music;
        const std::string error = contract_error_of([&] {
            const Json intents = helper::command_intents(game, 0);
            ASSERT_EQ(intents.size(), 2u);
            music = intents[1].at("gain").dump();
        });
        EXPECT_EQ(error == "no error" ? music : error, c.music);
    }
}

} // namespace
