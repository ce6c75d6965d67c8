#include "fixture.hpp"

#include <algorithm>
#include <cmath>

#include "json/json_values.hpp"
#include "overlay/state_shapes.hpp"

namespace helper {

namespace {

// Points into object, so the result lasts only while that object is alive and unchanged. A field
// holding JSON null gives a non-null pointer, which sets it apart from an absent one.
const Json* field(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A number field as a double; `fallback` when absent or not a number.
double number_or(const Json& object, const char* key, double fallback) {
    const Json* value = field(object, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

// The integer part of a number, rounded towards zero and kept inside the exact range of a double.
std::int64_t truncated_integer(double ms) {
    constexpr double limit = 9.0e15; // well inside the range of both int64 and exact doubles
    // Clamping comes first because converting a double outside the int64 range is undefined. -1.9
    // becomes -1, and 1e20 becomes 9000000000000000.
    return static_cast<std::int64_t>(std::trunc(std::clamp(ms, -limit, limit)));
}

// Text form of the fixture's "player": strings as they are, other values as JSON text; absent or null gives
// the default test player.
std::string player_text(const Json& fixture) {
    const Json* value = field(fixture, "player");
    if (!value || value->is_null()) {
        return kTestPlayerName;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    return dump_spaced(*value);
}

} // namespace

bool wants_state_update(const Json& fixture) {
    const Json* value = field(fixture, "updateState");
    return !value || is_true(*value);
}

// For volume, gain and night presence alone counts, so "night": false still asks for a proposal.
bool wants_proposal(const Json& fixture) {
    const Json* privacy_only = field(fixture, "privacyOnly");
    return field(fixture, "volume") || field(fixture, "gain") || field(fixture, "night") ||
           (privacy_only && is_true(*privacy_only));
}

Json fixture_state(const Json& previous, const Json& fixture, bool player_row, std::int64_t now) {
    const Json* previous_version = field(previous, "version");
    // A previous version of 7.9 counts as 7 and gives 8; a missing or non-numeric one gives 1.
    const std::int64_t version = previous_version && previous_version->is_number()
                                     ? truncated_integer(previous_version->get<double>())
                                     : 0;
    const Json* running = field(fixture, "running");
    // Limited while still a double: -5 becomes 0 and 500000 becomes 120000.
    const double remaining =
        std::clamp(number_or(fixture, "remainingMs", 60000.0), 0.0, static_cast<double>(kMaxRemainingMs));

    Json state = Json::object();
    state["version"] = version + 1;
    state["player"] = first_characters(player_text(fixture), kMaxPlayerCharacters);
    state["running"] = running ? is_true(*running) : true;
    state["remainingMs"] = truncated_integer(remaining);
    state["anchorMs"] = now;
    state["synthetic"] = true;
    if (player_row) {
        const Json* night = field(fixture, "night");
        const Json* mode = field(fixture, "mode");
        state["gameId"] = kNightProbeGameId;
        state["rolesVisible"] = false;
        state["stale"] = false;
        state["phase"] = night && is_true(*night) ? "Night" : "DayDiscussion";
        // Only the exact text "open" gives "open"; another value, of whatever type, gives
        // "closed".
        state["nightMode"] = mode && *mode == "open" ? "open" : "closed";
        state["players"] = test_players();
    }
    return state;
}

// Carries at most one kind of change, in the order privacy, night, gain, volume: a fixture with
// both gain and volume passes on the gain alone.
Json fixture_proposal(const Json& fixture, std::int64_t current_epoch, std::int64_t now,
                      const std::function<std::string()>& new_id) {
    const Json* id = field(fixture, "id");
    const Json* epoch = field(fixture, "epoch");
    const Json* privacy_only = field(fixture, "privacyOnly");
    const Json* night = field(fixture, "night");
    const Json* mode = field(fixture, "mode");
    const Json* gain = field(fixture, "gain");
    const Json* volume = field(fixture, "volume");

    Json proposal = Json::object();
    proposal["type"] = "propose";
    proposal["id"] = id && id->is_string() && !id->get_ref<const std::string&>().empty()
                         ? id->get<std::string>()
                         : new_id();
    // Only whole numbers are taken over; 3.5 or "3" falls back to the current epoch.
    if (epoch && (epoch->is_number_integer() || epoch->is_number_unsigned())) {
        proposal["epoch"] = *epoch;
    } else {
        proposal["epoch"] = current_epoch;
    }
    // With now at 1000, a delay of 250.7 gives due 1250 and the default ttl gives expires 11000.
    // Both count from now, so a longer delay does not move the expiry.
    proposal["due"] = now + truncated_integer(number_or(fixture, "delayMs", 0.0));
    proposal["expires"] = now + truncated_integer(number_or(fixture, "ttlMs", 10000.0));
    if (privacy_only && is_true(*privacy_only)) {
        proposal["action"] = "privacy";
    } else if (night) {
        proposal["action"] = "phase";
        proposal["night"] = *night;
        proposal["mode"] = mode && mode->is_string() ? *mode : Json("closed");
    } else if (gain) {
        proposal["gain"] = *gain;
    } else if (volume) {
        proposal["volume"] = *volume;
    }
    return proposal;
}

} // namespace helper
