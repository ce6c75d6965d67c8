#include "projections.hpp"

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

// By day: 0.25 while someone speaks on a running timer or one without a deadline, 1 otherwise. A speaker on a
// stopped timer needs the deadline: absent, it is a field the rule lacks.
double music_gain(const GameState& state) {
    if (!state.speaker) {
        return kFullGain;
    }
    if (state.timer.running) {
        return kSpeakingGain;
    }
    switch (state.timer.deadline.kind()) {
    case Deadline::Kind::none:
        return kSpeakingGain;
    case Deadline::Kind::at:
        return kFullGain;
    case Deadline::Kind::absent:
        break;
    }
    throw ContractError("missing_field", "timer.deadlineServerMs");
}

Json intent(const std::string& prefix, const char* name) {
    Json out = Json::object();
    out["id"] = prefix + name;
    return out;
}

} // namespace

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

Json overlay_state(const GameState& state, const Json& backend_url) {
    Json players = Json::array();
    for (const Player& player : state.players) {
        Json out = Json::object();
        out["seatNumber"] = player.seat_number;
        out["snapshotPlayerId"] = player.snapshot_player_id;
        out["displayName"] = player.display_name;
        out["avatarUrl"] = filter_image_url(player.avatar_url, backend_url);
        out["role"] = player.role;
        out["isAlive"] = player.is_alive;
        out["fouls"] = player.fouls;
        out["isSpeaking"] = player.is_speaking;
        out["isNominated"] = player.is_nominated;
        players.push_back(std::move(out));
    }

    Json design = Json::object();
    design["accent"] = state.design.accent;
    design["cardBackground"] = state.design.card_background;
    design["title"] = state.design.title;

    Json out = Json::object();
    out["design"] = std::move(design);
    out["logoUrl"] = filter_image_url(state.logo_url, backend_url);
    out["nightMode"] = state.shown_night_mode;
    out["players"] = std::move(players);
    out["rolesVisible"] = state.roles_visible;
    out["phase"] = state.phase;
    out["presentationRevision"] = state.presentation_revision;
    return out;
}

Json command_intents(const GameState& state, std::int64_t epoch, std::string_view night_mode) {
    const std::string prefix =
        state.game_id + ":" + std::to_string(state.broadcast_version) + ":" + std::to_string(epoch) + ":";
    const bool open =
        state.night_mode == NightMode::unnamed ? night_mode == "open" : state.night_mode == NightMode::open;
    const std::string mode = open ? "open" : "closed";

    Json intents = Json::array();
    if (state.night && !open) {
        Json privacy = intent(prefix, "privacy");
        privacy["action"] = "privacy";
        intents.push_back(std::move(privacy));
    }
    Json phase_intent = intent(prefix, "phase");
    phase_intent["action"] = "phase";
    phase_intent["night"] = state.night;
    phase_intent["mode"] = mode;
    intents.push_back(std::move(phase_intent));
    if (!state.night) {
        Json music = intent(prefix, "music");
        music["gain"] = music_gain(state);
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
