// What the helper sends to the game backend and what it relies on in the answers: the four requests and the
// fields read from each answer (the game state's in game_state.hpp). Reading an answer checks every field the
// helper relies on; a missing or unusable required field raises ContractError, optional fields take their
// defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json_text.hpp"

namespace helper {

// A backend answer (or a plug-in acknowledgement) without a field the helper relies on. what() is a short
// code and the field's path, for instance "missing_field players[3].fouls" or "wrong_type timer".
class ContractError : public std::runtime_error {
public:
    ContractError(const std::string& code, const std::string& field);
    const std::string& code() const { return code_; }
    const std::string& field() const { return field_; }

private:
    std::string code_;
    std::string field_;
};

// Validated access to one JSON object of an answer. `where` is the object's own path ("" for the top level,
// "timer", "players[2]"), used in error texts.
class Fields {
public:
    // Throws ContractError("wrong_type", where) unless `object` is a JSON object.
    Fields(const Json& object, std::string where);

    const Json& object() const { return object_; }
    std::string path(std::string_view key) const;

    // nullptr when the key is absent.
    const Json* find(std::string_view key) const;
    // The value, present (null included); ContractError("missing_field") otherwise.
    const Json& required(std::string_view key) const;
    // Required and of that type (integer: a JSON integer that fits int64).
    const std::string& required_text(std::string_view key) const;
    bool required_bool(std::string_view key) const;
    std::int64_t required_integer(std::string_view key) const;
    double required_number(std::string_view key) const;
    // Required; a text as it is or an integer in decimal (identifiers the backend may send as numbers).
    std::string required_identifier(std::string_view key) const;
    // Optional integer: `fallback` when absent, null or not an integer.
    std::int64_t integer_or(std::string_view key, std::int64_t fallback) const;

private:
    const Json& object_;
    std::string where_;
};

// One request to the backend: the transport (GET without a body, POST with one; bearer token when
// authenticated) sends it to the base URL followed by `path`.
struct BackendRequest {
    std::string path;
    std::optional<Json> body;
    bool authenticated = true;
};

// POST /v1/broadcast/pairings with {}: asks for a pairing code.
BackendRequest pairing_request();

struct Pairing {
    std::string code; // shown to the operator
    Json pairing_id;  // handed back unchanged when polling
    Json poll_token;
};

// The longest pairing code accepted, in UTF-8 bytes: a code is something an operator reads out and types.
inline constexpr std::size_t kMaxPairingCodeBytes = 64;

// Why a pairing code is refused, empty when it is a short text: "pairing_code_empty",
// "pairing_code_too_long" (more than kMaxPairingCodeBytes) or "pairing_code_control_character". The code
// goes to the plug-in in one line and is shown in the operator panel as it is.
std::string pairing_code_problem(std::string_view code);

// Reads the pairing answer; the code must be a text or an integer that pairing_code_problem accepts
// (ContractError with that problem as its code, field "code", otherwise).
Pairing read_pairing(const Json& answer);

// POST /v1/broadcast/pairings/poll with the pairing's id and poll token.
BackendRequest pairing_poll_request(const Pairing& pairing);

struct PairingPoll {
    bool approved = false;
    std::string device_token; // non-empty when approved
    std::string game_id;      // non-empty when approved
};
// `approved` counts by the truth of its value (anything but false, 0, null, "", [] and {}); an approval
// must carry a non-empty deviceToken and a gameId.
PairingPoll read_pairing_poll(const Json& answer);

// GET /v1/broadcast/games/{gameId}/state. The game id is percent-encoded as one path segment, so that no
// id can reach another path of the backend.
BackendRequest state_request(std::string_view game_id);

struct Receipt {
    std::string command_id;
    std::int64_t broadcast_version = 0;
    std::string status; // "applied" or "unknown"
    Json actual_volume; // number or null
    Json effects;       // receipt_effects(...) of the acknowledgement: object or null
};
// POST /v1/broadcast/games/{gameId}/receipts with commandId, broadcastVersion, status, actualVolume, effects.
BackendRequest receipt_request(std::string_view game_id, const Receipt& receipt);

// Why the helper refuses to send its device token to this backend URL, empty when it may:
// "invalid_backend_url" unless the URL is http:// or https:// with a host, "insecure_backend_url" for
// plain http:// to any host but the loopback (127.0.0.0/8, [::1], localhost), where the bearer token would
// cross the network in the clear.
std::string backend_url_problem(std::string_view url);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string encode_path_segment(std::string_view text);

} // namespace helper
