#include "projections.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <uriparser/Uri.h>

#include "json/json_values.hpp"

namespace helper {

namespace {

// A parsed URI that frees its members.
class ParsedUri {
public:
    ParsedUri() = default;
    ~ParsedUri() {
        if (owned_) {
            uriFreeUriMembersA(&uri_);
        }
    }
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    // Parses the whole text as one URI reference; false when any of it is not RFC 3986 syntax (white space,
    // backslashes, control and non-ASCII characters included). The parsed parts point into a copy of the
    // text that this object keeps.
    bool parse(std::string text) {
        source_ = std::move(text);
        const char* error_position = nullptr;
        owned_ = uriParseSingleUriExA(&uri_, source_.data(), source_.data() + source_.size(),
                                      &error_position) == URI_SUCCESS;
        return owned_;
    }

    // Resolves `reference` against `base`, which must be an absolute URI; the result points into both, so
    // they must outlive this object.
    bool resolve(const ParsedUri& reference, const ParsedUri& base) {
        owned_ = uriAddBaseUriExA(&uri_, &reference.uri_, &base.uri_, URI_RESOLVE_STRICTLY) == URI_SUCCESS;
        return owned_;
    }

    std::string text() const {
        int required = 0;
        if (uriToStringCharsRequiredA(&uri_, &required) != URI_SUCCESS) {
            return {};
        }
        std::string out(static_cast<std::size_t>(required) + 1, '\0');
        int written = 0;
        if (uriToStringA(out.data(), &uri_, required + 1, &written) != URI_SUCCESS) {
            return {};
        }
        out.resize(static_cast<std::size_t>(written > 0 ? written - 1 : 0));
        return out;
    }

    std::string scheme() const { return lower(range(uri_.scheme)); }
    std::string host() const { return lower(range(uri_.hostText)); }
    std::string port() const { return range(uri_.portText); }
    bool has_user_info() const { return uri_.userInfo.first != nullptr; }

private:
    static std::string range(const UriTextRangeA& r) {
        return r.first && r.afterLast ? std::string(r.first, r.afterLast) : std::string();
    }
    static std::string lower(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }

    std::string source_;
    UriUriA uri_{};
    bool owned_ = false;
};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string title_text(const Json& design) {
    if (!design.is_object()) {
        return {};
    }
    const auto it = design.find("title");
    if (it == design.end()) {
        return {};
    }
    if (it->is_string()) {
        return first_characters(it->get<std::string>(), kMaxTitleCharacters);
    }
    if (it->is_number()) {
        return it->dump();
    }
    return {};
}

Json design_of(const Json& state) {
    const auto it = state.find("design");
    const Json& design = it != state.end() && it->is_object() ? *it : Json::object();
    const auto colour = [&](const char* key, const char* fallback) {
        const auto value = design.find(key);
        return design_colour(value != design.end() ? *value : Json(), fallback);
    };
    Json out = Json::object();
    out["accent"] = colour("accent", kDefaultAccent);
    out["cardBackground"] = colour("cardBackground", kDefaultCardBackground);
    out["title"] = title_text(design);
    return out;
}

constexpr std::array<const char*, 4> kPlayerFieldsAfterRole = {"isAlive", "fouls", "isSpeaking",
                                                               "isNominated"};

Json overlay_player(const Json& player, std::size_t index, bool roles_visible, const Json& backend_url) {
    const Fields fields(player, "players[" + std::to_string(index) + "]");
    Json out = Json::object();
    out["seatNumber"] = fields.required("seatNumber");
    out["snapshotPlayerId"] = fields.required("snapshotPlayerId");
    out["displayName"] = fields.required("displayName");
    const Json* avatar = fields.find("avatarUrl");
    out["avatarUrl"] = filter_image_url(avatar ? *avatar : Json(), backend_url);
    const Json* role = fields.find("role");
    out["role"] = roles_visible && role ? *role : Json();
    for (const char* key : kPlayerFieldsAfterRole) {
        out[key] = fields.required(key);
    }
    return out;
}

std::string night_mode_of(const Fields& state, std::string_view fallback) {
    const Json* mode = state.find("nightMode");
    if (mode && (*mode == "open" || *mode == "closed")) {
        return mode->get<std::string>();
    }
    return std::string(fallback);
}

// By day: 0.25 while someone speaks on a running timer or one without a deadline, 1 otherwise.
double music_gain(const Fields& state) {
    const bool speaker_set = !is_empty_value(state.required("speaker"));
    const Fields timer(state.required("timer"), "timer");
    if (!speaker_set) {
        return kFullGain;
    }
    const Json* running = timer.find("running");
    if (running && running->is_boolean() && running->get<bool>()) {
        return kSpeakingGain;
    }
    return timer.required("deadlineServerMs").is_null() ? kSpeakingGain : kFullGain;
}

Json intent(const std::string& prefix, const char* name) {
    Json out = Json::object();
    out["id"] = prefix + name;
    return out;
}

} // namespace

std::string design_colour(const Json& value, const char* fallback) {
    if (!value.is_string()) {
        return fallback;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') {
        return fallback;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!is_hex_digit(text[i])) {
            return fallback;
        }
    }
    return text;
}

bool is_night_phase(const Json& phase) {
    if (!phase.is_string()) {
        return false;
    }
    const auto& text = phase.get_ref<const std::string&>();
    static constexpr std::string_view night = "night";
    if (text.size() != night.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != night[i]) {
            return false;
        }
    }
    return true;
}

Json filter_image_url(const Json& value, const Json& backend_url) {
    if (is_empty_value(value) || !value.is_string() || is_empty_value(backend_url) ||
        !backend_url.is_string()) {
        return nullptr;
    }
    std::string base_text = backend_url.get<std::string>();
    while (!base_text.empty() && base_text.back() == '/') {
        base_text.pop_back();
    }
    base_text += '/';

    ParsedUri base;
    ParsedUri reference;
    ParsedUri resolved;
    if (!base.parse(base_text) || base.scheme().empty() || !reference.parse(value.get<std::string>()) ||
        !resolved.resolve(reference, base)) {
        return nullptr;
    }
    const std::string scheme = resolved.scheme();
    const std::string host = resolved.host();
    if (host.empty()) {
        return nullptr; // "https:evil.example" has no authority here but one in a browser
    }
    const bool own_host = scheme == "http" && !resolved.has_user_info() && host == base.host() &&
                          resolved.port() == base.port();
    if (scheme != "https" && !own_host) {
        return nullptr;
    }
    std::string text = resolved.text();
    return text.empty() ? Json() : Json(std::move(text));
}

Json overlay_state(const Json& state, const Json& backend_url) {
    const Fields fields(state, "");
    const Json* roles = fields.find("rolesVisible");
    const bool roles_visible = roles && roles->is_boolean() && roles->get<bool>();

    Json players = Json::array();
    const Json* backend_players = fields.find("players");
    if (backend_players && !backend_players->is_null()) {
        if (!backend_players->is_array()) {
            throw ContractError("wrong_type", "players");
        }
        const std::size_t shown = std::min(backend_players->size(), kMaxOverlayPlayers);
        for (std::size_t i = 0; i < shown; ++i) {
            players.push_back(overlay_player((*backend_players)[i], i, roles_visible, backend_url));
        }
    }

    const Json* logo = fields.find("logoUrl");
    const Json* night_mode = fields.find("nightMode");
    const Json* phase = fields.find("phase");

    Json out = Json::object();
    out["design"] = design_of(state);
    out["logoUrl"] = filter_image_url(logo ? *logo : Json(), backend_url);
    out["nightMode"] = night_mode ? *night_mode : Json();
    out["players"] = std::move(players);
    out["rolesVisible"] = roles_visible;
    out["phase"] = phase && phase->is_string() ? *phase : Json("unknown");
    out["presentationRevision"] = fields.integer_or("presentationRevision", 0);
    return out;
}

Json command_intents(const Json& state, std::int64_t epoch, std::string_view night_mode) {
    const Fields fields(state, "");
    const std::string game_id = fields.required_identifier("gameId");
    const std::int64_t version = fields.required_integer("broadcastVersion");
    const std::string prefix = game_id + ":" + std::to_string(version) + ":" + std::to_string(epoch) + ":";
    const std::string mode = night_mode_of(fields, night_mode) == "open" ? "open" : "closed";
    const Json* phase = fields.find("phase");
    const bool night = phase && is_night_phase(*phase);

    Json intents = Json::array();
    if (night && mode != "open") {
        Json privacy = intent(prefix, "privacy");
        privacy["action"] = "privacy";
        intents.push_back(std::move(privacy));
    }
    Json phase_intent = intent(prefix, "phase");
    phase_intent["action"] = "phase";
    phase_intent["night"] = night;
    phase_intent["mode"] = mode;
    intents.push_back(std::move(phase_intent));
    if (!night) {
        Json music = intent(prefix, "music");
        music["gain"] = music_gain(fields);
        intents.push_back(std::move(music));
    }
    return intents;
}

Json receipt_effects(const Json& effects) {
    if (is_empty_value(effects)) {
        return nullptr;
    }
    const Fields fields(effects, "effects");
    const Json& cover = fields.required("cover");
    const Json& filter_present = fields.required("filterPresent");
    const Json& success = fields.required("success");
    const Json& audio = fields.required("audio");
    if (!audio.is_array()) {
        throw ContractError("wrong_type", "effects.audio");
    }
    const Json* grayscale = fields.find("grayscale");
    const Json* saturation = fields.find("saturation");

    Json out = Json::object();
    out["cover"] = cover;
    out["filterPresent"] = filter_present;
    out["grayscale"] = grayscale ? *grayscale : Json(false);
    out["saturation"] = saturation ? *saturation : Json();
    out["success"] = success;
    out["audio"] = Json::array();
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const Fields input(audio[i], "effects.audio[" + std::to_string(i) + "]");
        Json summary = Json::object();
        for (const char* key : {"uuid", "muted", "volume"}) {
            const Json* value = input.find(key);
            summary[key] = value ? *value : Json();
        }
        out["audio"].push_back(std::move(summary));
    }
    return out;
}

} // namespace helper
