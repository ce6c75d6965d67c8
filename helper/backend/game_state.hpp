// A game state of the backend, read once where it arrives: every field the helper works with, typed, and
// the answer's validity decided here. The speech engine, its decisions, the publication, the overlay state
// and the intents all work on a GameState, never on the answer's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend_contract.hpp"
#include "json/json_text.hpp"

namespace helper {

inline constexpr const char* kDefaultAccent = "#80edc3";
inline constexpr const char* kDefaultCardBackground = "#101b2b";
inline constexpr std::size_t kMaxTitleCharacters = 120;
// The players the overlay shows, the first ones in the backend's order; the rest are left out. The game has
// numbered seats, ten to twelve as a rule: this leaves room for any table while a state of thousands of
// players is neither rewritten to public-state.json nor served to the browser source.
inline constexpr std::size_t kMaxOverlayPlayers = 32;

// A state's place in the backend's order: broadcastVersion, then presentationRevision.
struct StateOrder {
    std::int64_t version = -1;
    std::int64_t presentation = -1;
};

// The speech timer's deadline on the backend's clock as the answer gives it: absent, null (a speech without
// a deadline) or a number. The music rule tells all three apart.
class Deadline {
public:
    enum class Kind {
        absent,
        none, // null
        at,
    };

    Deadline() = default;
    static Deadline none() { return Deadline(Kind::none, 0); }
    static Deadline at(double server_ms) { return Deadline(Kind::at, server_ms); }

    Kind kind() const { return kind_; }
    // The deadline, when the answer gives a number.
    std::optional<double> server_ms() const {
        return kind_ == Kind::at ? std::optional<double>(server_ms_) : std::nullopt;
    }

private:
    Deadline(Kind kind, double server_ms) : kind_(kind), server_ms_(server_ms) {}

    Kind kind_ = Kind::absent;
    double server_ms_ = 0;
};

struct GameTimer {
    bool running = false;
    std::int64_t remaining_at_anchor_ms = 0;
    Deadline deadline;
};

// Whoever speaks, their fields as the answer gives them.
struct Speaker {
    Json seat_number;
    Json display_name;
};

// The overlay's design with its rules applied: each colour "#" and six hexadecimal digits or its default,
// the title a text (a number in decimal) of at most kMaxTitleCharacters characters.
struct Design {
    std::string accent = kDefaultAccent;
    std::string card_background = kDefaultCardBackground;
    std::string title;
};

// One player as the overlay may show them: the approved fields as the answer gives them, whatever they
// hold; the avatar's address when it is a text (empty otherwise), and the role only while roles are
// visible (null otherwise, so that a hidden role goes no further than here).
struct Player {
    Json seat_number;
    Json snapshot_player_id;
    Json display_name;
    std::string avatar_url;
    Json role;
    Json is_alive;
    Json fouls;
    Json is_speaking;
    Json is_nominated;
};

// The night mode the state names: "open" or "closed" exactly; any other value leaves it to the
// configuration.
enum class NightMode {
    unnamed,
    open,
    closed,
};

struct GameState {
    std::string game_id;
    std::int64_t broadcast_version = 0;
    std::int64_t presentation_revision = 0; // optional in the answer
    double server_now_ms = 0;
    double accepted_at_ms = 0;
    GameTimer timer;
    std::optional<Speaker> speaker; // null or empty: nobody speaks

    std::string phase = "unknown"; // the phase when it is a text
    bool night = false;            // is_night_phase(phase)
    NightMode night_mode = NightMode::unnamed;
    Json shown_night_mode;      // nightMode as the answer gives it, for the overlay; null when absent
    bool roles_visible = false; // rolesVisible is the boolean true
    Design design;
    std::string logo_url;         // when it is a text
    std::vector<Player> players;  // the first kMaxOverlayPlayers
    std::size_t player_count = 0; // all the players of the answer

    StateOrder order() const { return {broadcast_version, presentation_revision}; }
};

// A state answer as the speech engine takes it: its place in the order first, so that an older state is
// ignored without reading further and a newer one's order is kept even when the rest of it is unusable;
// then the whole state.
class StateAnswer {
public:
    // Reads broadcastVersion (required: ContractError without an integer, or when `answer` is no object)
    // and presentationRevision (an integer, else 0). `answer` must outlive this object.
    explicit StateAnswer(const Json& answer);

    const StateOrder& order() const { return order_; }

    // Reads and checks the rest, in this order: gameId (text or integer), serverNowMs and acceptedAtMs
    // (numbers), timer with running (boolean), remainingAtAnchorMs (integer) and deadlineServerMs (absent,
    // null or a number), speaker (present: null, {}, or an object with seatNumber and displayName), then
    // the overlay's fields: rolesVisible, players (absent, null or an array; of each of the first
    // kMaxOverlayPlayers seatNumber, snapshotPlayerId, displayName, isAlive, fouls, isSpeaking and
    // isNominated are required, avatarUrl and role optional), design, logoUrl, nightMode and phase, which
    // take their defaults. Throws ContractError with the first field it cannot use.
    GameState read() const;

private:
    const Json& answer_;
    StateOrder order_;
};

// The order of a state answer alone (StateAnswer::order).
StateOrder read_state_order(const Json& answer);

// A whole state answer (StateAnswer::read).
GameState read_game_state(const Json& answer);

// Parts of a state, read by the same rules, for tables and fuzzing that feed the projections one part at a
// time; the fields outside the part keep their defaults.
// - The overlay's part: rolesVisible, players, design, logoUrl, nightMode, phase and presentationRevision.
GameState read_overlay_fields(const Json& state);
// - The intents' part: gameId, broadcastVersion, nightMode, phase and, by day only, speaker and timer.
//   Here a timer needs neither remainingAtAnchorMs nor running, which counts only as the boolean true.
GameState read_intent_fields(const Json& state);

// `value` when it is a text of "#" and exactly six hexadecimal digits, otherwise `fallback`.
std::string design_colour(const Json& value, const char* fallback);

// True when the phase, as text, is "night" in any letter case.
bool is_night_phase(const Json& phase);

} // namespace helper
