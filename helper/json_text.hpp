// JSON text forms used by the helper: the spaced form of messages, the public state and its file, and the
// escaped compact form of journal records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace helper {

using Json = nlohmann::ordered_json;

// Serialises with ", " between members and ": " after keys; non-ASCII characters stay UTF-8.
std::string dump_spaced(const Json& value);

// Serialises compactly with every non-ASCII character escaped in \u form.
std::string dump_escaped(const Json& value);

// Parses one JSON text; nullopt when it is not valid JSON (invalid UTF-8 included) or not an object.
std::optional<Json> parse_object(std::string_view text);

// Wall-clock milliseconds since the Unix epoch.
std::int64_t now_ms();

} // namespace helper
