/*
 * Plays one fixed ten-seat game: a list of steps, a table that accumulates their effects, and a
 * function that turns both into the JSON state sent to clients. Apply each step to the Table once
 * and in script order, then pass the same step and table to game_state. That function reads no
 * clock and keeps nothing between calls, so equal arguments give equal output. Seat numbers start
 * at 1 throughout, while the arrays start at 0.
 */
#include "game_script.hpp"

#include <algorithm>
#include <cmath>

namespace simulator {

namespace {

const char* const kNames[10] = {"Ворон",    "Сорока", "Галка",  "Грач",       "Сойка",
                                "Кедровка", "Клёст",  "Иволга", "Свиристель", "Зяблик"};
const char* const kRoles[10] = {"civilian", "mafia",    "civilian", "sheriff",  "civilian",
                                "don",      "civilian", "mafia",    "civilian", "civilian"};

// Used both as the duration of a speech step and as the base of the timer in game_state, so the
// two stay in agreement.
constexpr std::int64_t kSpeechMs = 20000;
// Counted in real milliseconds: time_scale shortens speeches but not this interval.
constexpr std::int64_t kReconfirmMs = 5000;

// Each seat listed in fouls receives one more foul, which adds to those from earlier steps.
Step speech(int seat, std::vector<int> fouls = {}, std::vector<int> nominated = {}) {
    Step step;
    step.phase = "DayDiscussion";
    step.speaker = seat;
    step.duration_ms = kSpeechMs;
    step.fouls = std::move(fouls);
    step.nominated = std::move(nominated);
    return step;
}

Step pause(const char* phase, std::int64_t duration_ms, const char* night_mode = "") {
    Step step;
    step.phase = phase;
    step.night_mode = night_mode;
    step.duration_ms = duration_ms;
    return step;
}

// Eliminated seats get no later speech: 8 and 5 are out before the second day, when only 6 and 9
// speak. Keep this in step when editing the script, as nothing checks it.
std::vector<Step> build_script() {
    std::vector<Step> steps;
    steps.push_back(pause("DayDiscussion", 3000));
    steps.push_back(speech(1));
    steps.push_back(speech(2, {2}));
    steps.push_back(speech(3, {}, {8}));
    steps.push_back(speech(4, {4}));
    steps.push_back(speech(5, {}, {2}));
    steps.push_back(speech(6, {6}));
    steps.push_back(speech(7));
    steps.push_back(speech(8, {8}));
    steps.push_back(speech(9));
    steps.push_back(speech(10, {2}));
    Step vote = pause("Voting", 5000);
    steps.push_back(vote);
    Step closed_night = pause("Night", 10000, "closed");
    // Seat 8 leaves on the step after the vote, so during Voting it still shows as alive and
    // nominated.
    closed_night.eliminated = {8};
    steps.push_back(closed_night);
    Step morning = pause("DayDiscussion", 3000);
    morning.eliminated = {5};
    steps.push_back(morning);
    steps.push_back(speech(6));
    steps.push_back(speech(9, {9}));
    steps.push_back(pause("Night", 10000, "open"));
    Step end = pause("GameOver", 0);
    end.eliminated = {2};
    end.reveal_roles = true;
    steps.push_back(end);
    return steps;
}

} // namespace

// Built on the first call and kept until the process ends, so callers may hold on to the reference
// and to the steps in it.
const std::vector<Step>& game_script() {
    static const std::vector<Step> steps = build_script();
    return steps;
}

void Table::apply(const Step& step) {
    for (const int seat : step.fouls) {
        // A seat of 0 would become index -1, which at() rejects with std::out_of_range instead of
        // writing outside the table.
        ++fouls.at(seat - 1);
    }
    for (const int seat : step.nominated) {
        nominated.at(seat - 1) = true;
    }
    for (const int seat : step.eliminated) {
        alive.at(seat - 1) = false;
    }
    // Seats 2 and 8, nominated in the first day's speeches, stay marked through Voting and are
    // cleared by the closed night. This runs after the step's own nominations are added, so any
    // given on a night step would be cleared at once.
    if (step.phase != "DayDiscussion" && step.phase != "Voting") {
        // Nominations end with the day's vote.
        std::fill(nominated.begin(), nominated.end(), false);
    }
    // Once a step reveals the roles they stay visible, whatever later steps say.
    roles_visible = roles_visible || step.reveal_roles;
}

Json game_state(const std::string& game_id, std::int64_t version, const Step& step, const Table& table,
                std::int64_t accepted_at_ms, std::int64_t now_ms, double time_scale, Acceptance acceptance) {
    Json state = Json::object();
    state["gameId"] = game_id;
    state["broadcastVersion"] = version;
    state["presentationRevision"] = 0;
    state["serverNowMs"] = now_ms;
    // Re-confirmed: like a live game service, the backend re-confirms its current state every few seconds,
    // a newer acceptedAtMs with the timer re-anchored to it. Without that, a state older than 15 s is stale
    // to the helper, and every long step (a speech, the end of the game) turns stale before it ends.
    const std::int64_t since_step = std::max<std::int64_t>(now_ms - accepted_at_ms, 0);
    // Integer division rounds down to whole intervals: 12300 ms into a step, 12300 / 5000 = 2, so
    // the anchor lies 10000 ms after the step was accepted. The elapsed time is held at 0 or more,
    // so a clock behind the acceptance time cannot move the anchor back.
    const std::int64_t anchor_ms = acceptance == Acceptance::Reconfirmed
                                       ? accepted_at_ms + since_step / kReconfirmMs * kReconfirmMs
                                       : accepted_at_ms;
    state["acceptedAtMs"] = anchor_ms;
    state["phase"] = step.phase;
    if (!step.night_mode.empty()) {
        state["nightMode"] = step.night_mode;
    }
    state["rolesVisible"] = table.roles_visible;

    Json timer = Json::object();
    if (step.speaker > 0) {
        // A time_scale of 4 turns 20000 ms into 5000 ms. The scale has to be above zero, as it is
        // the divisor.
        const auto speech_ms = static_cast<std::int64_t>(std::llround(kSpeechMs / time_scale));
        timer["running"] = true;
        // Whatever the anchor has moved forward is taken off the remaining time, so anchor plus
        // remaining keeps meeting the deadline: 10000 ms into an unscaled speech, 10000 ms remain
        // and the deadline is still 20000 ms after acceptance. Past the end it stays at 0.
        timer["remainingAtAnchorMs"] = std::max<std::int64_t>(speech_ms - (anchor_ms - accepted_at_ms), 0);
        timer["deadlineServerMs"] = accepted_at_ms + speech_ms;
    } else {
        timer["running"] = false;
        timer["remainingAtAnchorMs"] = 0;
        timer["deadlineServerMs"] = nullptr;
    }
    state["timer"] = timer;
    if (step.speaker > 0) {
        state["speaker"] = Json{{"seatNumber", step.speaker}, {"displayName", kNames[step.speaker - 1]}};
    } else {
        state["speaker"] = nullptr;
    }

    Json players = Json::array();
    for (int i = 0; i < 10; ++i) {
        Json player = Json::object();
        player["seatNumber"] = i + 1;
        player["snapshotPlayerId"] = "sim-player-" + std::to_string(i + 1);
        player["displayName"] = kNames[i];
        player["avatarUrl"] = "media/avatar-" + std::to_string(i + 1) + ".svg";
        player["role"] = kRoles[i]; // the helper passes roles on only while rolesVisible is true
        // The cast makes this a JSON true or false, whatever element type the table uses.
        player["isAlive"] = static_cast<bool>(table.alive[i]);
        player["fouls"] = table.fouls[i];
        player["isSpeaking"] = step.speaker == i + 1;
        player["isNominated"] = static_cast<bool>(table.nominated[i]);
        players.push_back(std::move(player));
    }
    state["players"] = std::move(players);
    state["design"] =
        Json{{"accent", "#80edc3"}, {"cardBackground", "#101b2b"}, {"title", "Corvidhall · симулятор"}};
    state["logoUrl"] = "media/logo.svg";
    return state;
}

std::string avatar_svg(int seat) {
    static const char* const colours[10] = {"#3d5a80", "#98c1d9", "#ee6c4d", "#293241", "#6a994e",
                                            "#bc4749", "#f2cc8f", "#81b29a", "#e07a5f", "#3d405b"};
    // The second modulo keeps the index in 0 to 9 for seats below 1 too: seat 0 gives -1, then 9,
    // and seat 11 wraps to 0. Only the colour wraps; the label shows the seat as given.
    const int index = ((seat - 1) % 10 + 10) % 10;
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"96\" height=\"96\" viewBox=\"0 0 96 96\">"
           "<circle cx=\"48\" cy=\"48\" r=\"46\" fill=\"" +
           std::string(colours[index]) +
           "\"/><text x=\"48\" y=\"62\" font-family=\"sans-serif\" font-size=\"40\" text-anchor=\"middle\" "
           "fill=\"#ffffff\">" +
           std::to_string(seat) + "</text></svg>";
}

std::string logo_svg() {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"160\" height=\"48\" viewBox=\"0 0 160 48\">"
           "<rect width=\"160\" height=\"48\" rx=\"8\" fill=\"#101b2b\"/><text x=\"80\" y=\"32\" "
           "font-family=\"sans-serif\" font-size=\"22\" text-anchor=\"middle\" fill=\"#80edc3\">"
           "Corvidhall</text></svg>";
}

} // namespace simulator
