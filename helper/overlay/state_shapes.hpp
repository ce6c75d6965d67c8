// The shapes of the public state (what the overlay shows): the built-in states, the choice at start and the
// state stored from backend data. Plain data in, plain data out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_text.hpp"

namespace helper {

inline constexpr const char* kNightProbeGameId = "synthetic-night-probe";
inline constexpr const char* kTestPlayerName = "Тестовый игрок 7";

// The ten players of the synthetic player-row state: seats 1 to 10, "test-0" to "test-9", only the first
// one speaking.
Json test_players();

// version 0, the test player, timer stopped at 60000 ms, synthetic.
Json default_synthetic_state(std::int64_t now);

// What the overlay shows in integration mode until the backend has answered.
Json connecting_state(std::int64_t now);

// The synthetic player-row state: day discussion, closed night mode, the ten test players.
Json synthetic_night_probe_state();

// The state in force at start: the stored state (or the default synthetic one), replaced by the connecting
// state in integration mode, or by the night probe state in the player-row layout unless it already is one.
Json initial_public_state(const std::optional<Json>& stored, bool integration_mode, bool player_row,
                          std::int64_t now);

// A copy of a backend-built state whose nightMode is "open" or "closed": the state's own value when it is
// one of the two, else the configuration's nightMode, and "closed" unless that value is "open".
Json actual_state(const Json& public_state, const Json& configuration);

} // namespace helper
