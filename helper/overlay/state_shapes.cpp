#include "state_shapes.hpp"

namespace helper {

Json test_players() {
    Json players = Json::array();
    for (int i = 0; i < 10; ++i) {
        Json player = Json::object();
        player["seatNumber"] = i + 1;
        player["snapshotPlayerId"] = "test-" + std::to_string(i);
        player["displayName"] = "Проверка " + std::to_string(i + 1);
        player["avatarUrl"] = nullptr;
        player["role"] = nullptr;
        player["isAlive"] = true;
        player["fouls"] = 0;
        player["isSpeaking"] = i == 0;
        player["isNominated"] = false;
        players.push_back(std::move(player));
    }
    return players;
}

Json default_synthetic_state(std::int64_t now) {
    Json state = Json::object();
    state["version"] = 0;
    state["player"] = kTestPlayerName;
    state["running"] = false;
    state["remainingMs"] = 60000;
    state["anchorMs"] = now;
    state["synthetic"] = true;
    return state;
}

Json connecting_state(std::int64_t now) {
    Json state = Json::object();
    state["version"] = 0;
    state["player"] = "Нет актуальной игры · подключение";
    state["running"] = false;
    state["remainingMs"] = 0;
    state["anchorMs"] = now;
    state["synthetic"] = false;
    state["stale"] = true;
    return state;
}

Json synthetic_night_probe_state() {
    Json state = Json::object();
    state["version"] = 0;
    state["gameId"] = kNightProbeGameId;
    state["phase"] = "DayDiscussion";
    state["nightMode"] = "closed";
    state["synthetic"] = true;
    state["stale"] = false;
    state["rolesVisible"] = false;
    state["players"] = test_players();
    return state;
}

Json initial_public_state(const std::optional<Json>& stored, bool integration_mode, bool player_row,
                          std::int64_t now) {
    if (integration_mode) {
        return connecting_state(now);
    }
    Json state = stored ? *stored : default_synthetic_state(now);
    if (player_row) {
        const auto game_id = state.find("gameId");
        const bool is_probe = game_id != state.end() && *game_id == kNightProbeGameId;
        if (!is_probe) {
            return synthetic_night_probe_state();
        }
    }
    return state;
}

namespace {

std::string open_or_closed(const Json& object) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find("nightMode");
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    const auto& text = it->get_ref<const std::string&>();
    return text == "open" || text == "closed" ? text : std::string();
}

} // namespace

Json actual_state(const Json& public_state, const Json& configuration) {
    std::string mode = open_or_closed(public_state);
    if (mode.empty()) {
        mode = open_or_closed(configuration);
    }
    Json state = public_state.is_object() ? public_state : Json::object();
    state["nightMode"] = mode == "open" ? "open" : "closed";
    return state;
}

} // namespace helper
