// The scripted game that the simulator plays: ten players, a day of timed speeches with fouls and
// nominations, a vote, a closed night, a second day, an open night, and the roles revealed at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simulator {

using Json = nlohmann::ordered_json;

// One step of the game: what the backend's state shows from the moment the step begins.
struct Step {
    std::string phase;            // "DayDiscussion", "Voting", "Night", "GameOver"
    std::string night_mode;       // "open", "closed" or empty (not named)
    int speaker = 0;              // seat number of the speaker, 0 for nobody
    std::int64_t duration_ms = 0; // at time scale 1; 0: the step lasts until the game is restarted
    std::vector<int> fouls;       // seats that receive a foul when the step begins
    std::vector<int> nominated;   // seats nominated when the step begins
    std::vector<int> eliminated;  // seats that leave the game when the step begins
    bool reveal_roles = false;
};

const std::vector<Step>& game_script();

// The players and what has happened to them up to (and including) the start of a step.
struct Table {
    std::vector<int> fouls = std::vector<int>(10, 0);
    std::vector<bool> nominated = std::vector<bool>(10, false);
    std::vector<bool> alive = std::vector<bool>(10, true);
    bool roles_visible = false;

    void apply(const Step& step);
};

// How the backend stamps acceptedAtMs on a state that has not changed.
enum class Acceptance {
    // Re-confirmed every 5 s: acceptedAtMs is the latest confirmation and the timer's remaining time is
    // counted at that moment, so a long step never looks older than 5 s.
    Reconfirmed,
    // The moment the state was accepted, for as long as it lasts: a speech longer than 15 s turns stale
    // for the helper before it ends.
    Real,
};

// The backend's game state for `step` begun at `accepted_at_ms` (backend clock), answered at `now_ms`;
// `time_scale` shortens the speech timer like the steps. Players carry avatars and the state a logo, as
// addresses relative to the backend (served by the simulator under media/).
Json game_state(const std::string& game_id, std::int64_t version, const Step& step, const Table& table,
                std::int64_t accepted_at_ms, std::int64_t now_ms, double time_scale,
                Acceptance acceptance = Acceptance::Reconfirmed);

// The pictures behind those addresses: a small SVG per seat (1 to 10) and the logo.
std::string avatar_svg(int seat);
std::string logo_svg();

} // namespace simulator
