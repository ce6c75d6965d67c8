// The contact rule of the integration worker: how long the game backend has gone without a usable answer,
// and what the plug-in is told when that has lasted too long. Plain data in, plain data out: the worker
// keeps the clock (monotonic milliseconds).
//
// Contact is an answer the worker could use: while pairing, an answered pairing request or poll (a pairing
// waits for a person: it asks for no HOLD however long the code waits); once paired, a state of the game
// that was processed and fresh. A stale state is no contact: its proposals are held back, so a backend
// whose clocks disagree, or whose answers come too late, would otherwise leave AUTO running with nothing
// proposed. When there has been no contact for longer than the limit, HOLD is asked for with the reason of
// the last failure seen within the limit. Only a fresh state of the paired game is what AUTO stands on
// (the worker tells the plug-in so with every one); an answered pairing never is.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json_text.hpp"

namespace helper {

// The kinds of failure the contact rule tells apart.
enum class ContactFailure {
    unreachable,      // no answer, a time-out, an error status or an answer the worker cannot use
    clock_off,        // stale states: the game service's acceptance time ahead of its answer
    late,             // a new state that came too long after the game service accepted it
    link_slow,        // stale states: answers that took longer than the freshness bound
    refused,          // 401 or 403: the backend refuses the device
    credential_store, // the device token could not be kept
};

// The reasons of the "backend-hold" messages; the refusal is the message without a reason.
inline constexpr const char* kBackendUnreachable = "backend-unreachable";
inline constexpr const char* kBackendClockOff = "backend-clock-off";
inline constexpr const char* kBackendStateLate = "backend-state-late";
inline constexpr const char* kBackendLinkSlow = "backend-link-slow";
inline constexpr const char* kCredentialStoreUnavailable = "helper-credential-store-unavailable";

// {"type": "backend-hold"} with the failure's "reason" (none for a refusal).
Json backend_hold(ContactFailure failure);

class BackendContact {
public:
    // The contact clock starts at `start_ms`, as if the backend had been reached then.
    BackendContact(std::int64_t start_ms, std::int64_t limit_ms);

    // A usable answer at `now_ms`.
    void reached(std::int64_t now_ms);
    // A failure of that kind at `now_ms`.
    void failed(ContactFailure failure, std::int64_t now_ms);

    // The HOLD to ask for at `now_ms`: nullopt while the last contact lies no more than the limit back;
    // otherwise backend_hold of the last failure seen within the limit, or "backend-unreachable" when none
    // was (nothing asked and nothing answered: a pause the backend asked for, say).
    std::optional<Json> overdue(std::int64_t now_ms) const;

private:
    std::int64_t last_contact_ms_;
    std::int64_t limit_ms_;
    std::optional<ContactFailure> last_failure_;
    std::int64_t last_failure_ms_ = 0;
};

} // namespace helper
