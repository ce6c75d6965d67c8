#include "json_text.hpp"

#include <chrono>

namespace helper {

namespace {

// Recurses once per nesting level, so {"a":[1,2]} comes out as {"a": [1, 2]}, members in their
// stored order.
void append_spaced(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Wrapping the key in a Json value gets it quoted and escaped like any other string;
            // the replace handler substitutes U+FFFD for invalid UTF-8, where the default would
            // throw.
            out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            append_spaced(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_spaced(out, element);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace

std::string dump_spaced(const Json& value) {
    std::string out;
    append_spaced(out, value);
    return out;
}

std::string dump_escaped(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::optional<Json> parse_object(std::string_view text) {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace helper
