// The integration worker's contact rule: when the plug-in is asked for HOLD for want of contact, and with
// which reason, from a sequence of answers and failures on a monotonic clock.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_contact.hpp"

namespace {

using helper::BackendContact;
using helper::ContactFailure;
using helper::Json;

constexpr std::int64_t kLimit = 15000;

// One thing the worker saw at a time (milliseconds after the start).
struct Event {
    std::int64_t at;
    std::optional<ContactFailure> failure; // nullopt: contact
};

// What the contact rule asks for at `now`, after `events`: null within the limit.
Json hold_after(const std::vector<Event>& events, std::int64_t now) {
    BackendContact contact(0, kLimit);
    for (const Event& event : events) {
        if (event.failure) {
            contact.failed(*event.failure, event.at);
        } else {
            contact.reached(event.at);
        }
    }
    return contact.overdue(now).value_or(Json());
}

Json hold(const char* reason) {
    return reason ? Json{{"type", "backend-hold"}, {"reason", reason}} : Json{{"type", "backend-hold"}};
}

TEST(BackendContact, HoldComesAfterTheLimitWithTheLastFailuresReason) {
    const auto clock = ContactFailure::clock_off;
    const auto slow = ContactFailure::link_slow;
    const auto gone = ContactFailure::unreachable;
    const auto refused = ContactFailure::refused;
    const auto store = ContactFailure::credential_store;
    struct Case {
        std::string name;
        std::vector<Event> events;
        std::int64_t now;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"the start counts as contact", {}, kLimit, Json()},
        {"silence from the start", {}, kLimit + 1, hold("backend-unreachable")},
        {"contact renews the limit", {{10000, std::nullopt}}, 10000 + kLimit, Json()},
        {"failures within the limit ask for nothing yet", {{1000, gone}, {14000, clock}}, kLimit, Json()},
        {"stale by the clock", {{500, clock}, {14500, clock}}, kLimit + 1, hold("backend-clock-off")},
        {"stale by the link", {{500, slow}, {14500, slow}}, kLimit + 1, hold("backend-link-slow")},
        {"the last failure names it", {{500, clock}, {14000, gone}}, kLimit + 1, hold("backend-unreachable")},
        {"the last failure names it (clock)",
         {{500, gone}, {14000, clock}},
         kLimit + 1,
         hold("backend-clock-off")},
        {"a refusal keeps the bare request", {{14000, refused}}, kLimit + 1, hold(nullptr)},
        {"a credential store that fails",
         {{14000, store}},
         kLimit + 1,
         hold("helper-credential-store-unavailable")},
        {"a failure older than the limit is not the reason",
         {{1000, clock}},
         1000 + kLimit + 1,
         hold("backend-unreachable")},
        {"contact forgets earlier failures",
         {{1000, clock}, {2000, std::nullopt}},
         2000 + kLimit + 1,
         hold("backend-unreachable")},
        {"contact after failures", {{1000, slow}, {16000, std::nullopt}}, 17000, Json()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hold_after(c.events, c.now), c.expected) << c.name;
    }
}

TEST(BackendContact, EachFailureHasItsMessage) {
    EXPECT_EQ(helper::backend_hold(ContactFailure::unreachable), hold("backend-unreachable"));
    EXPECT_EQ(helper::backend_hold(ContactFailure::clock_off), hold("backend-clock-off"));
    EXPECT_EQ(helper::backend_hold(ContactFailure::link_slow), hold("backend-link-slow"));
    EXPECT_EQ(helper::backend_hold(ContactFailure::refused), hold(nullptr));
    EXPECT_EQ(helper::backend_hold(ContactFailure::credential_store),
              hold("helper-credential-store-unavailable"));
}

} // namespace
