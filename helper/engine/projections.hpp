// The three projections of a game state: what the overlay may show, which OBS actions the state calls for,
// and what of an acknowledgement may go back to the backend. Pure functions of plain data: the state comes
// read and checked (backend/game_state.hpp); a required field that is missing or unusable raises
// ContractError (backend/backend_contract.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_contract.hpp"
#include "backend/game_state.hpp"
#include "json/json_text.hpp"

namespace helper {

inline constexpr double kSpeakingGain = 0.25;
inline constexpr double kFullGain = 1.0;

// The overlay's part of a game state, fields in this order: design {accent, cardBackground, title}, logoUrl,
// nightMode (as the state gives it, null when absent), players (the first kMaxOverlayPlayers, approved
// fields only; role only while roles are visible; avatarUrl through the image filter), rolesVisible, phase
// ("unknown" unless a text), presentationRevision. `backend_url` is the transport's base URL, or null.
Json overlay_state(const GameState& state, const Json& backend_url);

// The intents for this state, in the order to propose them: a closed night gives privacy then phase, an open
// night phase alone, a day phase then music. Ids are "<gameId>:<broadcastVersion>:<epoch>:" followed by the
// intent's name. `night_mode` is the configured fallback when the state names neither "open" nor "closed".
// By day the music's gain is 0.25 while someone speaks on a running timer or on one without a deadline
// (null), 1 otherwise; a speaker on a stopped timer whose deadline is absent raises
// ContractError("missing_field", "timer.deadlineServerMs").
Json command_intents(const GameState& state, std::int64_t epoch, std::string_view night_mode = "closed");

// The allow-listed summary of an acknowledgement's effects: cover, filterPresent, grayscale (default false),
// saturation (default null), success, audio (each element cut to uuid, muted, volume). Null when `effects` is
// absent (null) or empty.
Json receipt_effects(const Json& effects);

// The image filter: the value resolved against the backend URL with one "/" appended (RFC 3986), kept when
// its scheme is https, or http on the backend's own host and port; null otherwise (also for an absent or
// empty value, a value that is no URI reference, or no backend URL).
Json filter_image_url(const Json& value, const Json& backend_url);

} // namespace helper
