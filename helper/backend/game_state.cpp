#include "game_state.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "json/json_values.hpp"

namespace helper {

namespace {

std::int64_t presentation_of(const Fields& top) {
    return top.integer_or("presentationRevision", 0);
}

// Absent, null or a number; anything else is no deadline the helper can use.
Deadline deadline_of(const Fields& timer) {
    const Json* deadline = timer.find("deadlineServerMs");
    if (!deadline) {
        return Deadline();
    }
    if (deadline->is_null()) {
        return Deadline::none();
    }
    if (deadline->is_number()) {
        return Deadline::at(deadline->get<double>());
    }
    throw ContractError("wrong_type", "timer.deadlineServerMs");
}

// Required; null and {} are nobody, anything else must be an object with a seat and a name.
std::optional<Speaker> speaker_of(const Fields& top) {
    const Json& speaker = top.required("speaker");
    if (speaker.is_null() || (speaker.is_object() && speaker.empty())) {
        return std::nullopt;
    }
    const Fields fields(speaker, "speaker");
    return Speaker{fields.required("seatNumber"), fields.required("displayName")};
}

std::string text_or_empty(const Json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

void read_phase_and_night_mode(const Fields& top, GameState& state) {
    const Json* phase = top.find("phase");
    if (phase && phase->is_string()) {
        state.phase = phase->get<std::string>();
    }
    state.night = phase && is_night_phase(*phase);

    const Json* mode = top.find("nightMode");
    state.shown_night_mode = mode ? *mode : Json();
    if (mode && *mode == "open") {
        state.night_mode = NightMode::open;
    } else if (mode && *mode == "closed") {
        state.night_mode = NightMode::closed;
    }
}

std::string title_text(const Json& design) {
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

Design design_of(const Fields& top) {
    Design design;
    const Json* found = top.find("design");
    if (!found || !found->is_object()) {
        return design;
    }
    const auto colour = [&](const char* key, const char* fallback) {
        const auto value = found->find(key);
        return design_colour(value != found->end() ? *value : Json(), fallback);
    };
    design.accent = colour("accent", kDefaultAccent);
    design.card_background = colour("cardBackground", kDefaultCardBackground);
    design.title = title_text(*found);
    return design;
}

Player player_of(const Json& player, std::size_t index, bool roles_visible) {
    const Fields fields(player, "players[" + std::to_string(index) + "]");
    Player out;
    out.seat_number = fields.required("seatNumber");
    out.snapshot_player_id = fields.required("snapshotPlayerId");
    out.display_name = fields.required("displayName");
    out.avatar_url = text_or_empty(fields.find("avatarUrl"));
    const Json* role = fields.find("role");
    out.role = roles_visible && role ? *role : Json();
    out.is_alive = fields.required("isAlive");
    out.fouls = fields.required("fouls");
    out.is_speaking = fields.required("isSpeaking");
    out.is_nominated = fields.required("isNominated");
    return out;
}

// The overlay's fields but presentationRevision, which the state's order holds.
void read_overlay(const Fields& top, GameState& state) {
    const Json* roles = top.find("rolesVisible");
    state.roles_visible = roles && roles->is_boolean() && roles->get<bool>();

    const Json* players = top.find("players");
    if (players && !players->is_null()) {
        if (!players->is_array()) {
            throw ContractError("wrong_type", "players");
        }
        state.player_count = players->size();
        const std::size_t shown = std::min(players->size(), kMaxOverlayPlayers);
        state.players.reserve(shown);
        for (std::size_t i = 0; i < shown; ++i) {
            state.players.push_back(player_of((*players)[i], i, state.roles_visible));
        }
    }

    state.design = design_of(top);
    state.logo_url = text_or_empty(top.find("logoUrl"));
    read_phase_and_night_mode(top, state);
}

} // namespace

StateAnswer::StateAnswer(const Json& answer) : answer_(answer) {
    const Fields top(answer_, "");
    order_ = StateOrder{top.required_integer("broadcastVersion"), presentation_of(top)};
}

GameState StateAnswer::read() const {
    const Fields top(answer_, "");
    GameState state;
    state.broadcast_version = order_.version;
    state.presentation_revision = order_.presentation;
    state.game_id = top.required_identifier("gameId");
    state.server_now_ms = top.required_number("serverNowMs");
    state.accepted_at_ms = top.required_number("acceptedAtMs");

    const Fields timer(top.required("timer"), "timer");
    state.timer.running = timer.required_bool("running");
    state.timer.remaining_at_anchor_ms = timer.required_integer("remainingAtAnchorMs");
    state.timer.deadline = deadline_of(timer);

    state.speaker = speaker_of(top);
    read_overlay(top, state);
    return state;
}

StateOrder read_state_order(const Json& answer) {
    return StateAnswer(answer).order();
}

GameState read_game_state(const Json& answer) {
    return StateAnswer(answer).read();
}

GameState read_overlay_fields(const Json& state) {
    const Fields top(state, "");
    GameState out;
    out.presentation_revision = presentation_of(top);
    read_overlay(top, out);
    return out;
}

GameState read_intent_fields(const Json& state) {
    const Fields top(state, "");
    GameState out;
    out.game_id = top.required_identifier("gameId");
    out.broadcast_version = top.required_integer("broadcastVersion");
    read_phase_and_night_mode(top, out);
    if (!out.night) {
        out.speaker = speaker_of(top);
        const Fields timer(top.required("timer"), "timer");
        const Json* running = timer.find("running");
        out.timer.running = running && running->is_boolean() && running->get<bool>();
        out.timer.deadline = deadline_of(timer);
    }
    return out;
}

std::string design_colour(const Json& value, const char* fallback) {
    if (!value.is_string()) {
        return fallback;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') {
        return fallback;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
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

} // namespace helper
