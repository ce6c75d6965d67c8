// The rules that turn a "fixture" message of the test driver into a synthetic public state and a proposal.
// Plain data in, plain data out: the caller supplies the clock and the random id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "json/json_text.hpp"

namespace helper {

inline constexpr std::int64_t kMaxRemainingMs = 120000;
inline constexpr std::size_t kMaxPlayerCharacters = 80;

// True unless the fixture has an "updateState" field that is not true.
bool wants_state_update(const Json& fixture);

// True when the fixture has a "volume", "gain" or "night" field, or a true "privacyOnly".
bool wants_proposal(const Json& fixture);

// The state that replaces `previous` on a state update (see wants_state_update).
Json fixture_state(const Json& previous, const Json& fixture, bool player_row, std::int64_t now);

// The "propose" message for a fixture (see wants_proposal), without "session". `new_id` is called only when
// the fixture names no id.
Json fixture_proposal(const Json& fixture, std::int64_t current_epoch, std::int64_t now,
                      const std::function<std::string()>& new_id);

} // namespace helper
