// The overlay gate's decisions: the connection bound, when a request head is whole, and which waiting
// connection goes first.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay_gate.hpp"

namespace {

using namespace std::chrono_literals;
using helper::HeadState;

TEST(OverlayGate, ConnectionBoundLeavesTheReserve) {
    struct Case {
        std::uint64_t limit;
        std::size_t bound;
    };
    // The cases fit the limit less 128, held between 16 and 512: 639 gives 511, 145 gives 17 and
    // 1024 stops at 512. The limits 64 and 0 are below the reserve, where an unsigned subtraction
    // would wrap to a huge bound.
    const std::vector<Case> cases = {
        {1024, 512}, {256, 128}, {640, 512}, {639, 511}, {20000, 512},
        {145, 17},   {144, 16},  {64, 16},   {0, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::connection_bound(c.limit), c.bound) << c.limit;
    }
}

TEST(OverlayGate, RequestHeadIsWholeAtItsBlankLine) {
    struct Case {
        std::string name;
        std::string received;
        std::size_t max;
        HeadState state;
    };
    // Ends after its last header line, so adding one more line break makes the blank line and the
    // whole head is get.size() + 2 bytes long.
    const std::string get = "GET /c/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Size is judged before wholeness: a complete head one byte over the bound is still TooLarge,
    // while 8192 unfinished bytes at a bound of 8192 are only Incomplete.
    const std::vector<Case> cases = {
        {"nothing yet", "", 8192, HeadState::Incomplete},
        {"headers without the blank line", get, 8192, HeadState::Incomplete},
        {"whole", get + "\r\n", 8192, HeadState::Complete},
        {"whole with a body behind", get + "Content-Length: 3\r\n\r\nabc", 8192, HeadState::Complete},
        {"bare line feeds", "GET / HTTP/1.0\n\n", 8192, HeadState::Complete},
        {"exactly at the bound", get + "\r\n", get.size() + 2, HeadState::Complete},
        {"one byte over the bound, whole", get + "\r\n", get.size() + 1, HeadState::TooLarge},
        {"over the bound, unfinished", std::string(9000, 'x'), 8192, HeadState::TooLarge},
        {"at the bound, unfinished", std::string(8192, 'x'), 8192, HeadState::Incomplete},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::request_head_state(c.received, c.max), c.state) << c.name;
    }
}

TEST(OverlayGate, OldestWaitingGoesFirstAndDeadlinesExpireInOrder) {
    using Clock = std::chrono::steady_clock;
    helper::WaitingQueue<int> waiting;
    const auto t0 = Clock::now();
    for (int fd = 10; fd < 15; ++fd) {
        // The deadlines rise with the numbers, from t0 for 10 to t0 + 4s for 14.
        waiting.add(fd, t0 + std::chrono::seconds(fd - 10));
    }
    // Taken from the middle, so neither the order nor the later expiry may stumble over the gap.
    waiting.remove(12); // its request arrived
    EXPECT_EQ(waiting.take_oldest(), std::optional<int>(10));
    EXPECT_EQ(waiting.next_deadline(), std::optional<Clock::time_point>(t0 + 1s));

    std::vector<int> expired;
    // A deadline equal to the given time counts as expired: 11 (1s) and 13 (3s) go, oldest first,
    // and 14 (4s) stays.
    waiting.take_expired(t0 + 3s, [&](int fd) { expired.push_back(fd); });
    EXPECT_EQ(expired, (std::vector<int>{11, 13}));
    EXPECT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.take_oldest(), std::optional<int>(14));
    EXPECT_EQ(waiting.take_oldest(), std::nullopt);
    EXPECT_EQ(waiting.next_deadline(), std::nullopt);
}

} // namespace
