// The three projections of a game state: what the overlay may show, which OBS actions the state calls for,
// and what of an acknowledgement may go back to the backend. Pure functions of plain data; a required field
// that is missing or unusable raises ContractError (backend_contract.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_contract.hpp"
#include "json/json_text.hpp"

namespace helper {

inline constexpr const char* kDefaultAccent = "#80edc3";
inline constexpr const char* kDefaultCardBackground = "#101b2b";
inline constexpr std::size_t kMaxTitleCharacters = 120;
// The players the overlay shows, the first ones in the backend's order; the rest are left out. The game has
// numbered seats, ten to twelve as a rule: this leaves room for any table while a state of thousands of
// players is neither rewritten to public-state.json nor served to the browser source.
inline constexpr std::size_t kMaxOverlayPlayers = 32;
inline constexpr double kSpeakingGain = 0.25;
inline constexpr double kFullGain = 1.0;

// The overlay's part of a game state, fields in this order: design {accent, cardBackground, title}, logoUrl,
// nightMode (unchanged, null when absent), players (the first kMaxOverlayPlayers, approved fields only; role
// only when rolesVisible is the boolean true; avatarUrl through the image filter), rolesVisible, phase
// (default "unknown"),
// presentationRevision (default 0). `backend_url` is the transport's base URL, or null.
Json overlay_state(const Json& state, const Json& backend_url);

// The intents for this state, in the order to propose them: a closed night gives privacy then phase, an open
// night phase alone, a day phase then music. Ids are "<gameId>:<broadcastVersion>:<epoch>:" followed by the
// intent's name. `night_mode` is the configured fallback when the state names neither "open" nor "closed".
Json command_intents(const Json& state, std::int64_t epoch, std::string_view night_mode = "closed");

// The allow-listed summary of an acknowledgement's effects: cover, filterPresent, grayscale (default false),
// saturation (default null), success, audio (each element cut to uuid, muted, volume). Null when `effects` is
// absent (null) or empty.
Json receipt_effects(const Json& effects);

// The image filter: the value resolved against the backend URL with one "/" appended (RFC 3986), kept when
// its scheme is https, or http on the backend's own host and port; null otherwise (also for an absent or
// empty value, a value that is no URI reference, or no backend URL).
Json filter_image_url(const Json& value, const Json& backend_url);

// `value` when it is a text of "#" and exactly six hexadecimal digits, otherwise `fallback`.
std::string design_colour(const Json& value, const char* fallback);

// True when the phase, as text, is "night" in any letter case.
bool is_night_phase(const Json& phase);

} // namespace helper
