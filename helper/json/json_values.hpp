// Small rules about JSON values that several parts of the helper apply alike: the truth of a value, an empty
// value, an integer that fits int64, a value as text, and the first characters of a UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "json_text.hpp"

namespace helper {

// false, 0, null, "", [] and {} are false; everything else is true.
bool is_true(const Json& value);

// Null, and texts, lists and objects without content.
bool is_empty_value(const Json& value);

// A JSON integer that fits int64 (nlohmann counts unsigned numbers as integers too); nullopt otherwise.
std::optional<std::int64_t> as_int64(const Json& value);

// A text as it is, any other value as compact JSON text (invalid UTF-8 replaced).
std::string as_text(const Json& value);

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(const std::string& utf8, std::size_t count);

} // namespace helper
