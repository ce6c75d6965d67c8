// The pipeline's clock: wall-clock time that a step of the wall clock does
// not move, so that due and expiry times keep their distance from now.
#include "proposals/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SteppedWallClock, StepsOfTheWallClockAreTakenOutSlowTimeIsNot) {
    ch::SteppedWallClock clock;
    const int64_t start = clock.now();
    EXPECT_LE(std::llabs(start - ch::nowMs()), 2) << "the wall clock until it steps";
    EXPECT_EQ(clock.stepped(), 0);

    struct Step {
        int64_t by;
        int64_t stepped;
    } steps[] = {{10000, 10000}, {-15000, -5000}, {5000, 0}, {-3600000, -3600000}};
    int64_t total = 0;
    for (const Step& step : steps) {
        ch::stepWallClockForTesting(step.by);
        total += step.by;
        const int64_t now = clock.now();
        EXPECT_LE(std::llabs(now - start), 1000) << "a step of " << step.by << " ms moved the clock";
        EXPECT_NEAR(static_cast<double>(clock.stepped()), static_cast<double>(step.stepped), 2.0);
        // A time the helper sent just now, on the stepped wall clock, lands
        // at now on the pipeline's clock.
        EXPECT_LE(std::llabs(ch::nowMs() - clock.stepped() - clock.now()), 2);
    }
    ch::stepWallClockForTesting(-total);
}

} // namespace
