// JSON text forms used by the helper: the spaced form of messages, the public state and its file, and the
// escaped compact form of journal records.
#pragma once

#include <cstddef>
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

// The deepest nesting of arrays and objects accepted in any JSON text the helper reads. Nothing the helper
// reads nests more than a few levels; a deeper text is refused before it is parsed, so that no copy,
// comparison or serialisation of a parsed value ever recurses deeply.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether no array or object in `text` lies more than `max_depth` levels deep. Exact for valid JSON (the
// brackets inside strings do not count); on other text it may answer either way, and the parser refuses
// that text anyway. Allocates nothing.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses one JSON text of any kind; a discarded value when it is not valid JSON (invalid UTF-8 included)
// or nests deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

// Parses one JSON text; nullopt when parse_json refuses it or it is not an object.
std::optional<Json> parse_object(std::string_view text);

// Wall-clock milliseconds since the Unix epoch.
std::int64_t now_ms();

// Milliseconds of a monotonic clock (for intervals only).
std::int64_t steady_ms();

} // namespace helper
