#include "operator/authority.hpp"
#include "helper_link/helper_supervisor.hpp"

#include <gtest/gtest.h>

using namespace ch;

TEST(Authority, EveryChangeStartsAnEpochAndRecoveryNeverGoesBack) {
    Authority authority;
    EXPECT_TRUE(authority.hold()) << "HOLD at start";
    EXPECT_EQ(authority.epoch(), 0);
    authority.grant();
    EXPECT_FALSE(authority.hold());
    EXPECT_EQ(authority.epoch(), 1);
    authority.latch();
    EXPECT_TRUE(authority.hold());
    EXPECT_EQ(authority.epoch(), 2);
    // 1 is below the current epoch 2 and must be ignored, while 40 is above it and is adopted.
    authority.continueFrom(1);
    EXPECT_EQ(authority.epoch(), 2);
    authority.continueFrom(40);
    EXPECT_EQ(authority.epoch(), 40);
    EXPECT_TRUE(authority.hold()) << "recovery does not grant AUTO";
    EXPECT_EQ(authority.message(), (QJsonObject{{"type", "authority"}, {"epoch", 40}, {"hold", true}}));

    authority.continueFrom(INT32_MAX);
    // No larger 32-bit value is left, so both changes have to stay at the maximum.
    authority.grant();
    authority.latch();
    EXPECT_EQ(authority.epoch(), INT32_MAX) << "saturates instead of wrapping";
}

TEST(HelperRestarts, ThreeLaunchesWithAGrowingPause) {
    struct Case {
        int launches;
        std::optional<int64_t> delay;
    } cases[] = {{1, 1000}, {2, 2000}, {3, std::nullopt}, {4, std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(restartDelayMs(c.launches), c.delay) << c.launches << " launches";
}
