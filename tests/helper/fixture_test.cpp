#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "json/json_values.hpp"
#include "overlay/state_shapes.hpp"

namespace {

using helper::Json;

// Handed in as the current time for states and proposals, so that results can be compared exactly:
// a delayMs of 250 has to give a due of 1700000000250.
constexpr std::int64_t kFixtureNow = 1700000000000;

TEST(Fixture, TruthOfJsonValues) {
    struct Case {
        Json value;
        bool truth;
    };
    // False, zero of either number kind, null and an empty text, array or object count as false.
    // What a text says is not looked at, so "false" and "0" are true because they are not empty,
    // and an array is true even if its one element is 0. The last row stores an unsigned number,
    // which the JSON library keeps as a kind of its own.
    const std::vector<Case> cases = {
        {false, false},
        {0, false},
        {0.0, false},
        {nullptr, false},
        {"", false},
        {Json::array(), false},
        {Json::object(), false},
        {true, true},
        {1, true},
        {-1, true},
        {0.5, true},
        {"false", true},
        {"0", true},
        {Json::array({0}), true},
        {Json{{"a", nullptr}}, true},
        {static_cast<std::uint64_t>(7), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::is_true(c.value), c.truth) << c.value.dump();
    }
}

TEST(Fixture, FirstCharactersCountsCodePoints) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // The count is in code points, not bytes: "Проверка" cut to 3 keeps six bytes, and "a€b" cut
    // to 2 keeps four, as the euro sign alone takes three. A cut by bytes would split a character
    // and leave invalid UTF-8. A count beyond the end returns the whole text.
    const std::vector<Case> cases = {
        {"", 80, ""},           {"abc", 2, "ab"}, {"abc", 3, "abc"}, {"abc", 0, ""},
        {"Проверка", 3, "Про"}, {"a€b", 2, "a€"}, {"😀😀😀", 2, "😀😀"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::first_characters(c.text, c.count), c.expected) << c.text;
    }
}

TEST(Fixture, WhichStepsAFixtureAsksFor) {
    struct Case {
        Json fixture;
        bool update;
        bool propose;
    };
    // An absent updateState means that the state is updated, but a present one goes by its truth,
    // so null and 0 switch the update off. For a proposal it is enough that night or gain is
    // present, even as null, false or 0, whereas privacyOnly has to be true in value. The fields
    // mode, id and epoch ask for nothing by themselves.
    const std::vector<Case> cases = {
        {Json::object(), true, false},
        {{{"updateState", true}}, true, false},
        {{{"updateState", false}}, false, false},
        {{{"updateState", 0}}, false, false},
        {{{"updateState", nullptr}}, false, false},
        {{{"updateState", "yes"}}, true, false},
        {{{"volume", 0.5}}, true, true},
        {{{"gain", 0}}, true, true},
        {{{"night", false}}, true, true},
        {{{"night", nullptr}}, true, true},
        {{{"privacyOnly", true}, {"updateState", false}}, false, true},
        {{{"privacyOnly", false}}, true, false},
        {{{"privacyOnly", 0}}, true, false},
        {{{"mode", "open"}, {"id", "x"}, {"epoch", 3}}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::wants_state_update(c.fixture), c.update) << c.fixture.dump();
        EXPECT_EQ(helper::wants_proposal(c.fixture), c.propose) << c.fixture.dump();
    }
}

TEST(Fixture, StateUpdateFieldsDefaultsAndClamps) {
    // Both long names go over the limit of 80 characters. The Cyrillic letter takes two bytes, so
    // a limit counted in bytes would leave 40 letters and fail against cyrillic_80.
    const std::string long_name(100, 'x');
    std::string long_cyrillic;
    for (int i = 0; i < 100; ++i) {
        long_cyrillic += "я";
    }
    std::string cyrillic_80;
    for (int i = 0; i < 80; ++i) {
        cyrillic_80 += "я";
    }
    struct Case {
        Json previous;
        Json fixture;
        Json expected; // fields compared one by one
    };
    // The version is the previous one plus one, starting from 0 if that is absent or not a number:
    // 4 gives 5 and "x" gives 1. remainingMs loses its fraction (1234.9 gives 1234) and is held
    // between 0 and 120000, while a text such as "5000" is not converted and gives the default
    // 60000. Null differs by field: player falls back to the default name, but running becomes
    // false, because only its absence means true.
    const std::vector<Case> cases = {
        {{{"version", 4}},
         Json::object(),
         {{"version", 5}, {"player", "Тестовый игрок 7"}, {"running", true}, {"remainingMs", 60000}}},
        {Json::object(),
         {{"player", "Анна"}, {"running", false}, {"remainingMs", 1500}},
         {{"version", 1}, {"player", "Анна"}, {"running", false}, {"remainingMs", 1500}}},
        {{{"version", "x"}}, {{"remainingMs", 500000}}, {{"version", 1}, {"remainingMs", 120000}}},
        {Json::object(), {{"remainingMs", -5}}, {{"remainingMs", 0}}},
        {Json::object(), {{"remainingMs", 120000}}, {{"remainingMs", 120000}}},
        {Json::object(), {{"remainingMs", 1234.9}}, {{"remainingMs", 1234}}},
        {Json::object(), {{"remainingMs", "5000"}}, {{"remainingMs", 60000}}},
        {Json::object(), {{"player", long_name}}, {{"player", std::string(80, 'x')}}},
        {Json::object(), {{"player", long_cyrillic}}, {{"player", cyrillic_80}}},
        {Json::object(), {{"player", 7}}, {{"player", "7"}}},
        {Json::object(), {{"player", nullptr}}, {{"player", "Тестовый игрок 7"}}},
        {Json::object(), {{"running", 0}}, {{"running", false}}},
        {Json::object(), {{"running", "no"}}, {{"running", true}}},
        {Json::object(), {{"running", nullptr}}, {{"running", false}}},
    };
    for (const auto& c : cases) {
        const Json state = helper::fixture_state(c.previous, c.fixture, false, kFixtureNow);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            // On a constant value `at` throws for a missing key, so a field left out of the state
            // fails the test instead of comparing as null.
            EXPECT_EQ(state.at(it.key()), it.value()) << c.fixture.dump() << " " << it.key();
        }
        EXPECT_EQ(state.at("anchorMs"), kFixtureNow);
        EXPECT_EQ(state.at("synthetic"), true);
    }
}

TEST(Fixture, StateReplacesThePreviousOneWhole) {
    // The version is all that may be carried over from this state; its other keys have to vanish.
    const Json previous = {{"version", 2}, {"stale", true}, {"gameId", "g"}, {"players", Json::array()}};
    const Json state = helper::fixture_state(previous, Json::object(), false, kFixtureNow);
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) {
        keys.push_back(it.key());
    }
    // The keys are compared as a sequence, so this fixes their order as well as their number.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "player", "running", "remainingMs", "anchorMs",
                                              "synthetic"}));
}

TEST(Fixture, PlayerRowStateAddsTheSyntheticGame) {
    struct Case {
        Json fixture;
        std::string phase;
        std::string night_mode;
    };
    // night goes by truth, so 1 means "Night" just as true does. The mode is matched exactly:
    // "OPEN" and the number 1 both end up as "closed".
    const std::vector<Case> cases = {
        {Json::object(), "DayDiscussion", "closed"},
        {{{"night", true}}, "Night", "closed"},
        {{{"night", 1}, {"mode", "open"}}, "Night", "open"},
        {{{"night", false}, {"mode", "open"}}, "DayDiscussion", "open"},
        {{{"mode", "OPEN"}}, "DayDiscussion", "closed"},
        {{{"mode", 1}}, "DayDiscussion", "closed"},
    };
    for (const auto& c : cases) {
        // The third argument is what adds the game fields; with false, as in the tests above, the
        // state has six keys and no phase or players.
        const Json state = helper::fixture_state(Json::object(), c.fixture, true, kFixtureNow);
        EXPECT_EQ(state.at("phase"), c.phase) << c.fixture.dump();
        EXPECT_EQ(state.at("nightMode"), c.night_mode) << c.fixture.dump();
        EXPECT_EQ(state.at("gameId"), "synthetic-night-probe");
        EXPECT_EQ(state.at("rolesVisible"), false);
        EXPECT_EQ(state.at("stale"), false);
        EXPECT_EQ(state.at("players"), helper::test_players());
        EXPECT_EQ(state.at("version"), 1);
    }
}

TEST(Fixture, ProposalFieldsAndActionChoice) {
    struct Case {
        Json fixture;
        Json expected; // the whole proposal
    };
    const std::int64_t epoch = 9;
    // One action is chosen, in the order privacyOnly, night, gain, volume, and the fields of those
    // passed over are dropped: gain 0.25 with volume 0.5 carries the gain alone. Values are copied
    // as given, so night 1 stays 1. Both times count from now, so delayMs 250 and ttlMs 500 give
    // now + 250 and now + 500, not now + 750. An epoch or delay given as text is ignored, an empty
    // id is replaced, and a negative ttlMs gives an expiry in the past.
    const std::vector<Case> cases = {
        {{{"volume", 0.5}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow + 10000},
          {"volume", 0.5}}},
        {{{"gain", 0.25}, {"volume", 0.5}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow + 10000},
          {"gain", 0.25}}},
        {{{"night", true}, {"volume", 0.5}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow + 10000},
          {"action", "phase"},
          {"night", true},
          {"mode", "closed"}}},
        {{{"night", 1}, {"mode", "open"}, {"gain", 1}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow + 10000},
          {"action", "phase"},
          {"night", 1},
          {"mode", "open"}}},
        {{{"privacyOnly", true}, {"night", true}, {"mode", "open"}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow + 10000},
          {"action", "privacy"}}},
        {{{"privacyOnly", 0}, {"night", false}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow + 10000},
          {"action", "phase"},
          {"night", false},
          {"mode", "closed"}}},
        {{{"volume", 1}, {"id", "cmd-1"}, {"epoch", 3}, {"delayMs", 250}, {"ttlMs", 500}},
         {{"type", "propose"},
          {"id", "cmd-1"},
          {"epoch", 3},
          {"due", kFixtureNow + 250},
          {"expires", kFixtureNow + 500},
          {"volume", 1}}},
        {{{"volume", 1}, {"id", ""}, {"epoch", "3"}, {"delayMs", "5"}, {"ttlMs", -100}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", 9},
          {"due", kFixtureNow},
          {"expires", kFixtureNow - 100},
          {"volume", 1}}},
        {{{"gain", nullptr}, {"epoch", -4}, {"delayMs", 10.7}},
         {{"type", "propose"},
          {"id", "generated"},
          {"epoch", -4},
          {"due", kFixtureNow + 10},
          {"expires", kFixtureNow + 10000},
          {"gain", nullptr}}},
    };
    for (const auto& c : cases) {
        const Json proposal =
            helper::fixture_proposal(c.fixture, epoch, kFixtureNow, [] { return "generated"; });
        EXPECT_EQ(proposal, c.expected) << c.fixture.dump();
        // Comparing the texts pins the order in which keys are written, and also tells 1 from 1.0,
        // which are equal as JSON numbers.
        EXPECT_EQ(proposal.dump(), c.expected.dump()) << "key order";
    }
}

TEST(Fixture, ProposalDrawsAnIdOnlyWhenTheFixtureHasNone) {
    int draws = 0;
    // Counting the calls tells an id that was drawn and then discarded from one that was never
    // requested.
    const auto new_id = [&] {
        ++draws;
        return std::string("drawn");
    };
    helper::fixture_proposal({{"volume", 1}, {"id", "own"}}, -1, kFixtureNow, new_id);
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(helper::fixture_proposal({{"volume", 1}}, -1, kFixtureNow, new_id).at("id"), "drawn");
    EXPECT_EQ(draws, 1);
}

} // namespace
