// A music change as the audience hears it: equal steps of decibels, down in
// about 300 ms, up in about 800 ms, the target written exactly at the end,
// and no jump when a step comes late.
#include "proposals/music_fade.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct FadeRun {
    std::vector<double> volumes;
    int64_t endMs = 0; // when the last step was written, from the start
};

// Steps the fade every kFadeStepMs (plus `lateBy` at step `lateAt`) until it is done.
FadeRun play(ch::MusicFade& fade, int lateAt = -1, int64_t lateBy = 0) {
    FadeRun run;
    int64_t at = 1000;
    for (int i = 0; i < 1000 && !fade.done(); ++i) {
        if (i == lateAt)
            at += lateBy;
        run.volumes.push_back(fade.step(at));
        run.endMs = at - 1000;
        at += ch::kFadeStepMs;
    }
    return run;
}

double stepDb(double a, double b) {
    return std::fabs(ch::volumeToDb(b) - ch::volumeToDb(a));
}

struct Case {
    const char* name;
    double from;
    double to;
    int64_t lastStepWithinMs; // the target is written by then
    double largestStepDb;
};

class MusicFadeCurve : public testing::TestWithParam<Case> {};

TEST_P(MusicFadeCurve, EqualStepsOfDecibelsEndingExactlyOnTheTarget) {
    const Case& c = GetParam();
    ch::MusicFade fade(c.from, c.to, 1000);
    const FadeRun run = play(fade);
    ASSERT_TRUE(fade.done());
    ASSERT_FALSE(run.volumes.empty());
    EXPECT_EQ(run.volumes.back(), c.to) << "the last step writes the target itself";
    EXPECT_LE(run.endMs, c.lastStepWithinMs);
    EXPECT_NE(run.volumes.front(), c.from) << "the first step already moves";

    double previous = c.from;
    double largest = 0;
    std::vector<double> steps;
    for (double volume : run.volumes) {
        EXPECT_TRUE(c.to < c.from ? volume <= previous : volume >= previous) << "never turns back";
        steps.push_back(stepDb(previous, volume));
        largest = std::max(largest, steps.back());
        previous = volume;
    }
    EXPECT_LE(largest, c.largestStepDb);
    // Equal in decibels: every full step the same, within rounding (the
    // last may be a remainder).
    for (std::size_t i = 1; i + 1 < steps.size(); ++i)
        EXPECT_NEAR(steps[i], steps[0], 0.01) << "step " << i;
}

const Case kCases[] = {
    {"DuckToAQuarter", 1.0, 0.25, 300, 0.45},
    {"RiseFromAQuarter", 0.25, 1.0, 800, 0.16},
    // The operator's music above unity, scaled by the gain.
    {"DuckAboveUnity", 1.6, 0.4, 300, 0.45},
    // From silence the change is 60 dB: it keeps its time with larger steps.
    {"RiseFromSilence", 0.0, 1.0, 800, 0.8},
    {"DownToSilence", 0.5, 0.0, 300, 2.1},
    {"SmallChange", 0.5, 0.45, 300, 0.1},
};

INSTANTIATE_TEST_SUITE_P(Cases, MusicFadeCurve, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(MusicFade, NoChangeIsOneStepOnTheTarget) {
    ch::MusicFade fade(0.8, 0.8, 0);
    EXPECT_EQ(fade.durationMs(), 0);
    EXPECT_EQ(fade.step(0), 0.8);
    EXPECT_TRUE(fade.done());
    EXPECT_EQ(fade.steps(), 1);
}

TEST(MusicFade, ALateStepCatchesUpByNoMoreThanTheLargestStep) {
    // The user-interface thread stalls for 150 ms in the middle of a duck:
    // the next steps catch up a decibel at a time, never in one jump.
    ch::MusicFade fade(1.0, 0.25, 1000);
    const FadeRun run = play(fade, 10, 150);
    ASSERT_TRUE(fade.done());
    double previous = 1.0;
    for (double volume : run.volumes) {
        EXPECT_LE(stepDb(previous, volume), ch::kFadeMaxStepDb + 1e-9);
        previous = volume;
    }
    EXPECT_EQ(run.volumes.back(), 0.25);
    EXPECT_LE(run.endMs, 300 + 150) << "caught up soon after the stall";
}

TEST(MusicFade, DecibelsAndVolumesConvertBothWays) {
    EXPECT_NEAR(ch::volumeToDb(0.25), -12.04, 0.01);
    EXPECT_NEAR(ch::dbToVolume(-6.0206), 0.5, 1e-4);
    EXPECT_EQ(ch::volumeToDb(0.0), ch::kFadeFloorDb);
    EXPECT_EQ(ch::volumeToDb(-1.0), ch::kFadeFloorDb);
}

} // namespace
