#include "night/night_baselines.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace ch;

using test_support::json;

TEST(NightBaselines, TheLookOfEachNightMode) {
    const std::optional<NightLook> open = nightLook(QStringLiteral("open"));
    const std::optional<NightLook> closed = nightLook(QStringLiteral("closed"));
    // Both optionals are dereferenced below, and reading an empty one is undefined behaviour, so
    // the test has to stop here.
    ASSERT_TRUE(open && closed);
    EXPECT_TRUE(open->muted && open->filter && !open->curtain);
    EXPECT_TRUE(closed->muted && closed->curtain && !closed->filter);
    // The match is exact: a capital letter, a trailing space or an empty string gives no look at
    // all, not a default one.
    for (const char* mode : {"", "Open", "day", "closed "})
        EXPECT_FALSE(nightLook(QString::fromLatin1(mode))) << mode;
}

TEST(NightBaselines, WhatEachProposalCapturesFirst) {
    struct Case {
        const char* proposal;
        bool curtain;
        bool inputsAndFilter;
    } cases[] = {
        {R"({"action":"phase","night":true})", true, true},
        {R"({"action":"phase","night":false})", false, false},
        {R"({"action":"phase"})", false, false},
        {R"({"action":"phase","night":"true"})", false, false},
        {R"({"action":"privacy"})", true, false},
        {R"({"gain":0.25})", false, false},
        {R"({"action":"privacy","night":true})", true, false},
    };
    for (const Case& c : cases) {
        const CaptureNeeds needs = capturesFor(readProposal(json(c.proposal)));
        EXPECT_EQ(needs.curtain, c.curtain) << c.proposal;
        EXPECT_EQ(needs.inputsAndFilter, c.inputsAndFilter) << c.proposal;
    }
}

// Nightfall keeps the first value, an operator's change in the night replaces
// it, daybreak gives it back once; without a baseline daybreak keeps what is.
TEST(NightBaselines, CaptureAdoptAndRelease) {
    // The steps below share this one optional, so their order matters: each starts from what the
    // previous one left.
    std::optional<bool> baseline;
    adoptBaseline(baseline, true);
    EXPECT_FALSE(baseline) << "an operator's change by day holds nothing";
    captureBaseline(baseline, false);
    captureBaseline(baseline, true);
    EXPECT_EQ(baseline, std::optional<bool>(false)) << "a second nightfall keeps the first value";
    adoptBaseline(baseline, true);
    EXPECT_EQ(baseline, std::optional<bool>(true));
    // The value passed in is false while true is held, so a true result can only come from the
    // baseline.
    EXPECT_TRUE(releaseBaseline(baseline, false));
    EXPECT_FALSE(baseline);
    // With nothing held, the argument comes back unchanged. Both values are tried so that a
    // constant result can't pass.
    EXPECT_FALSE(releaseBaseline(baseline, false));
    EXPECT_TRUE(releaseBaseline(baseline, true));
}

TEST(NightBaselines, CheckpointRoundTripKeepsOnlyTheWatchedInputs) {
    NightBaselines baselines;
    baselines.mutes = {{QStringLiteral("a"), true}, {QStringLiteral("b"), false}};
    // The filter is left unset on purpose: the checkpoint must then have no "filter" key, which
    // reads back as nothing held rather than false.
    baselines.curtain = false;
    const QJsonObject checkpoint = toCheckpoint(baselines);
    EXPECT_EQ(checkpoint, json(R"({"mutes":{"a":true,"b":false},"curtain":false})"));

    // "a" was saved but is no longer watched, so it is dropped; "c" is watched but was never
    // saved, so it gets no entry. That leaves "b" alone.
    const NightBaselines back = fromCheckpoint(checkpoint, {QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_EQ(back.mutes, (std::map<QString, bool>{{QStringLiteral("b"), false}}));
    EXPECT_EQ(back.curtain, std::optional<bool>(false));
    EXPECT_FALSE(back.filter);
}

TEST(NightBaselines, CheckpointsFromDisk) {
    const QStringList watched{QStringLiteral("a"), QStringLiteral("b")};
    // A key of the wrong type is not the same as a missing one: "yes" and 1 are held as false, and
    // a null curtain is held as false, while an absent filter or curtain stays empty. An array in
    // place of the mutes object gives no mutes.
    struct Case {
        const char* checkpoint;
        std::map<QString, bool> mutes;
        std::optional<bool> filter;
        std::optional<bool> curtain;
    } cases[] = {
        {R"({})", {}, std::nullopt, std::nullopt},
        {R"({"mutes":[]})", {}, std::nullopt, std::nullopt},
        {R"({"mutes":{"a":"yes","b":1}})", {{"a", false}, {"b", false}}, std::nullopt, std::nullopt},
        {R"({"mutes":{"a":true},"filter":true,"curtain":null})", {{"a", true}}, true, false},
        {R"({"mutes":{"x":true},"filter":false})", {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const NightBaselines baselines = fromCheckpoint(json(c.checkpoint), watched);
        EXPECT_EQ(baselines.mutes, c.mutes) << c.checkpoint;
        EXPECT_EQ(baselines.filter, c.filter) << c.checkpoint;
        EXPECT_EQ(baselines.curtain, c.curtain) << c.checkpoint;
    }
}
