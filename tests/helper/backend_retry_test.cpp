// When the helper asks the backend again: Retry-After values, the growing pause, final refusals.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_retry.hpp"

namespace {

TEST(BackendRetry, RetryAfterValuesAreBoundedDelays) {
    // Thu, 01 Jan 2026 00:00:00 GMT
    constexpr std::int64_t kNow = 1767225600000;
    struct Case {
        std::string value;
        std::optional<std::int64_t> ms;
    };
    const std::vector<Case> cases = {
        {"5", 5000},
        {" 0 ", 0},
        {"60", 60000},
        {"120", 60000},
        {"99999999999999999999", 60000},
        {"Thu, 01 Jan 2026 00:00:30 GMT", 30000},
        {"Thu, 01 Jan 2026 01:00:00 GMT", 60000},
        {"Wed, 31 Dec 2025 23:59:00 GMT", 0},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"Thu, 01 Jan 2026 00:00:30 GMT trailing", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::retry_after_ms(c.value, kNow), c.ms) << "'" << c.value << "'";
    }
    EXPECT_TRUE(helper::honours_retry_after(429));
    EXPECT_TRUE(helper::honours_retry_after(503));
    EXPECT_FALSE(helper::honours_retry_after(500));
    EXPECT_FALSE(helper::honours_retry_after(401));
}

TEST(BackendRetry, FinalRefusalsAreTheClientErrorsThatCannotChange) {
    for (const long status : {400L, 404L, 405L, 409L, 410L, 413L, 415L, 422L, 499L}) {
        EXPECT_TRUE(helper::is_final_refusal(status)) << status;
    }
    for (const long status : {401L, 403L, 408L, 429L, 500L, 502L, 503L, 302L, 200L}) {
        EXPECT_FALSE(helper::is_final_refusal(status)) << status;
    }
}

} // namespace
