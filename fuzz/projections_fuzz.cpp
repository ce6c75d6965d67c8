// Arbitrary JSON through the three projections and the image filter. The only error allowed is
// ContractError; any other exception, a sanitizer report or a broken output rule aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <string>

#include "engine/projections.hpp"

namespace {

using helper::Json;

// The input goes into the report as escaped ASCII with invalid UTF-8 replaced, so printing it
// cannot throw and hide the broken rule. The abort is what makes the fuzzer keep the input.
void require(bool condition, const char* rule, const Json& input) {
    if (!condition) {
        std::fprintf(stderr, "rule broken: %s\ninput: %s\n", rule,
                     input.dump(-1, ' ', true, Json::error_handler_t::replace).c_str());
        std::abort();
    }
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7F
        // may be; hence the cast.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// A kept image is an https address, or an http one on the backend's host (checked by the unit tables).
void check_image(const Json& image, const Json& input) {
    require(image.is_null() || image.is_string(), "image is text or null", input);
    if (image.is_string()) {
        const auto& text = image.get_ref<const std::string&>();
        require(starts_with_ignoring_case(text, "https://") || starts_with_ignoring_case(text, "http://"),
                "image is an http(s) address with a host", input);
        require(text.find_first_of(" \t\r\n\\") == std::string::npos, "image has no space or backslash",
                input);
    }
}

void check_overlay(const Json& state, const Json& backend_url) {
    Json overlay;
    try {
        overlay = helper::overlay_state(helper::read_overlay_fields(state), backend_url);
    } catch (const helper::ContractError&) {
        return;
    }
    require(overlay.size() == 7, "seven overlay fields", state);
    const Json& roles = state.is_object() && state.contains("rolesVisible") ? state["rolesVisible"] : Json();
    const bool roles_visible = roles.is_boolean() && roles.get<bool>();
    require(overlay["rolesVisible"] == roles_visible, "rolesVisible is the boolean true only", state);
    require(overlay["design"]["accent"].get<std::string>().size() == 7, "accent is a colour", state);
    require(overlay["design"]["cardBackground"].get<std::string>().size() == 7, "background is a colour",
            state);
    check_image(overlay["logoUrl"], state);
    for (const auto& player : overlay["players"]) {
        require(player.size() == 9, "nine player fields", state);
        require(roles_visible || player["role"].is_null(), "no role unless roles are visible", state);
        check_image(player["avatarUrl"], state);
    }
    // What the overlay state serialises to must be text the page can parse.
    const std::string text = overlay.dump(-1, ' ', false, Json::error_handler_t::replace);
    require(!Json::parse(text, nullptr, false).is_discarded(), "overlay state serialises to JSON", state);
}

void check_intents(const Json& state, std::int64_t epoch, const char* night_mode) {
    Json intents;
    try {
        intents = helper::command_intents(helper::read_intent_fields(state), epoch, night_mode);
    } catch (const helper::ContractError&) {
        return;
    }
    require(intents.is_array() && !intents.empty() && intents.size() <= 2, "one or two intents", state);
    const Json& last = intents.back();
    const bool music = last.contains("gain");
    const Json& phase = music ? intents[intents.size() - 2] : last;
    require(phase["action"] == "phase", "the phase intent is there", state);
    require(!music || phase["night"] == false, "music only by day", state);
    require(!music || last["gain"] == 0.25 || last["gain"] == 1.0, "gain is 0.25 or 1", state);
    require(intents.size() == 1 || music || intents[0]["action"] == "privacy", "privacy comes first", state);
}

void check_effects(const Json& effects) {
    Json summary;
    try {
        summary = helper::receipt_effects(effects);
    } catch (const helper::ContractError&) {
        return;
    }
    // Null is a valid summary, meaning there is nothing to report, so the field rules apply to
    // objects only.
    if (summary.is_null()) {
        return;
    }
    require(summary.size() == 6, "six summary fields", effects);
    for (const auto& audio : summary["audio"]) {
        require(audio.size() == 3 && audio.contains("uuid") && audio.contains("muted") &&
                    audio.contains("volume"),
                "audio elements keep exactly uuid, muted, volume", effects);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsing without exceptions turns malformed bytes into a discarded value, and the run goes on
    // with the next input.
    const Json input = Json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) {
        return 0;
    }
    // No backend, an https one, and a loopback http one with a port and a path: together they
    // reach the image filter with and without a host to compare against.
    static const Json backends[] = {nullptr, "https://api.example.com", "http://127.0.0.1:8080/club"};
    for (const auto& backend : backends) {
        check_overlay(input, backend);
    }
    // [value, backend]: the image filter alone, with the backend taken from the input.
    if (input.is_array() && input.size() == 2) {
        check_image(helper::filter_image_url(input[0], input[1]), input);
    }
    // Two calls cover both night modes, one with a negative epoch and one with an epoch that
    // varies with the input's length.
    check_intents(input, -1, "closed");
    check_intents(input, static_cast<std::int64_t>(size), "open");
    check_effects(input);
    // The same input also serves as an acknowledgement that holds its effects under a key, so both
    // shapes reach the summary.
    if (input.is_object() && input.contains("effects")) {
        check_effects(input["effects"]);
    }
    return 0;
}
