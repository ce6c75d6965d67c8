// Arbitrary bytes as the helper receives them: through its bounded JSON parser, then as a backend answer
// (game state, pairing, pairing poll) and as a line from the plug-in (fixture). The only error allowed is
// ContractError; any other exception, a crash, a sanitizer report or a value that cannot be serialised
// aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/backend_contract.hpp"
#include "backend/game_state.hpp"
#include "fixture.hpp"
#include "json/json_text.hpp"
#include "engine/projections.hpp"

namespace {

using helper::Json;

void require(bool condition, const char* rule) {
    if (!condition) {
        std::fprintf(stderr, "rule broken: %s\n", rule);
        std::abort();
    }
}

// Every value the helper builds is written somewhere: it must serialise in both of its forms.
void serialises(const Json& value) {
    require(!helper::dump_spaced(value).empty(), "spaced form");
    require(!helper::dump_escaped(value).empty(), "escaped form");
}

template <typename Read> void contract(Read read) {
    try {
        read();
    } catch (const helper::ContractError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json input = helper::parse_json(text);
    if (input.is_discarded()) {
        require(!helper::parse_object(text).has_value(), "parse_object refuses what parse_json refuses");
        return 0;
    }
    require(helper::nesting_within(text), "a parsed text is within the depth bound");
    serialises(input);

    contract([&] {
        const auto state = helper::read_game_state(input);
        require(!state.game_id.empty() || input.at("gameId") == "", "game id read");
        // What the engine makes of a state that reads: its overlay state, then its intents.
        serialises(helper::overlay_state(state, "https://backend.example"));
        serialises(helper::command_intents(state, 7, "closed"));
    });
    contract([&] {
        serialises(helper::overlay_state(helper::read_overlay_fields(input), "https://backend.example"));
    });
    contract([&] { serialises(helper::command_intents(helper::read_intent_fields(input), 7, "closed")); });
    contract([&] { serialises(helper::read_pairing(input).pairing_id); });
    contract([&] {
        const auto poll = helper::read_pairing_poll(input);
        require(!poll.approved || (!poll.device_token.empty() && !poll.game_id.empty()), "approval is whole");
    });

    // The same object as a line from the plug-in.
    if (input.is_object()) {
        serialises(helper::fixture_state(Json::object(), input, size % 2 == 0, 1700000000000));
        if (helper::wants_proposal(input)) {
            serialises(helper::fixture_proposal(input, -1, 1700000000000, [] { return std::string("0"); }));
        }
    }
    return 0;
}
