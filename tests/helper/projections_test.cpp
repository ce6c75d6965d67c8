// The projections of a game state: the image filter, the design rules, the overlay state with its field
// order, the intents with their order, ids and gain, and the receipt summary; each with the errors of a
// state that lacks a required field.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "contract_error_of.hpp"
#include "engine/projections.hpp"

namespace {

using helper::Json;
using helper_test::contract_error_of;

// The projections of the part of a state each of them reads.
Json overlay_of(const Json& state, const Json& backend_url) {
    return helper::overlay_state(helper::read_overlay_fields(state), backend_url);
}

Json intents_of(const Json& state, std::int64_t epoch, std::string_view night_mode = "closed") {
    return helper::command_intents(helper::read_intent_fields(state), epoch, night_mode);
}

Json player(int seat) {
    return {{"seatNumber", seat},   {"snapshotPlayerId", "p" + std::to_string(seat)},
            {"displayName", "Имя"}, {"isAlive", true},
            {"fouls", 1},           {"isSpeaking", false},
            {"isNominated", false}};
}

TEST(ImageFilter, ResolvesAndKeepsOnlySafeOrigins) {
    struct Case {
        std::string backend;
        Json value;
        Json expected;
    };
    const Json none = nullptr;
    const std::string https = "https://api.example.com";
    const std::string http = "http://127.0.0.1:8080";
    const std::vector<Case> cases = {
        // relative paths land under the backend's address
        {https, "avatars/7.png", "https://api.example.com/avatars/7.png"},
        {https, "/avatars/7.png", "https://api.example.com/avatars/7.png"},
        {https, "?v=2", "https://api.example.com/?v=2"},
        {https + "/", "a.png", "https://api.example.com/a.png"},
        {"https://api.example.com/club", "a.png", "https://api.example.com/club/a.png"},
        {"https://api.example.com/club", "../../x.png", "https://api.example.com/x.png"},
        {http, "img/a.png", "http://127.0.0.1:8080/img/a.png"},
        // absolute https stays as it is, whatever the host
        {https, "https://cdn.example.org/a.png", "https://cdn.example.org/a.png"},
        {https, "HTTPS://CDN.example.org/a.png", "HTTPS://CDN.example.org/a.png"},
        {https, "//cdn.example.org/a.png", "https://cdn.example.org/a.png"},
        {http, "//cdn.example.org/a.png", none},
        // plain http only on the backend's own host and port, hosts compared without regard to case
        {https, "http://api.example.com/a.png", "http://api.example.com/a.png"},
        {"http://Backend.Example:8080", "http://backend.EXAMPLE:8080/a.png",
         "http://backend.EXAMPLE:8080/a.png"},
        {https, "http://evil.example/a.png", none},
        {https, "http://api.example.com.evil.example/a.png", none},
        {https, "http://api.example.com@evil.example/a.png", none},
        {https, "http://user@api.example.com/a.png", none},
        {https, "http://%61pi.example.com/a.png", none},
        {http, "http://127.0.0.1/a.png", none},
        {http, "http://127.0.0.1:8081/a.png", none},
        {http, "http://localhost:8080/a.png", none},
        // other schemes and tricks
        {https, "data:image/png;base64,iVBORw0KGgo=", none},
        {https, "javascript:alert(1)", none},
        {https, "file:///etc/passwd", none},
        {https, "https:evil.example/a.png", none},
        {https, "https:\\\\evil.example\\a.png", none},
        {https, "\\\\evil.example\\a.png", none},
        {https, "/\\evil.example/a.png", none},
        {https, " https://cdn.example.org/a.png", none},
        {https, "https://cdn.example.org/a.png ", none},
        {https, "ht\ttps://cdn.example.org/a.png", none},
        {https, "java\nscript:alert(1)", none},
        {https, "https://cdn.example.org/a b.png", none},
        {https, std::string("https://cdn.example.org/a") + '\0' + ".png", none},
        {https, "https://cdn.example.org/аватар.png", none},
        // nothing to filter, or nothing to resolve against
        {https, "", none},
        {https, nullptr, none},
        {https, 42, none},
        {https, Json::array({"https://cdn.example.org/a.png"}), none},
        {"", "https://cdn.example.org/a.png", none},
        {"api.example.com", "a.png", none},
        {"https://api.example.com/\\", "a.png", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::filter_image_url(c.value, c.backend), c.expected)
            << "backend " << c.backend << " value " << c.value.dump();
    }
    EXPECT_EQ(helper::filter_image_url("https://cdn.example.org/a.png", nullptr), none);
}

TEST(Design, ColoursAsFullMatchAndTitleCutByCharacters) {
    struct ColourCase {
        Json value;
        std::string expected;
    };
    const std::vector<ColourCase> colours = {
        {"#A1B2C3", "#A1B2C3"},    {"#a1b2c3", "#a1b2c3"},
        {"#aB0C9f", "#aB0C9f"},    {"#12345", "fallback"},
        {"#1234567", "fallback"},  {"red", "fallback"},
        {"#80edc3\n", "fallback"}, {" #80edc3", "fallback"},
        {"#GGGGGG", "fallback"},   {"80edc3", "fallback"},
        {"", "fallback"},          {123456, "fallback"},
        {nullptr, "fallback"},     {Json::object(), "fallback"},
    };
    for (const auto& c : colours) {
        EXPECT_EQ(helper::design_colour(c.value, "fallback"), c.expected) << c.value.dump();
    }

    std::string cyrillic_130;
    for (int i = 0; i < 130; ++i) {
        cyrillic_130 += "ж";
    }
    struct TitleCase {
        Json design;
        std::string title;
    };
    const std::vector<TitleCase> titles = {
        {{{"title", std::string(130, 'x')}}, std::string(120, 'x')},
        {{{"title", std::string(120, 'x')}}, std::string(120, 'x')},
        {{{"title", cyrillic_130}}, cyrillic_130.substr(0, 240)},
        {{{"title", "Финал 😀 клуба"}}, "Финал 😀 клуба"},
        {{{"title", nullptr}}, ""},
        {{{"title", Json::array()}}, ""},
        {{{"title", 7}}, "7"},
        {Json::object(), ""},
        {"not an object", ""},
    };
    for (const auto& c : titles) {
        const Json state = {{"design", c.design}};
        EXPECT_EQ(overlay_of(state, nullptr)["design"]["title"], c.title) << c.design.dump();
    }

    const Json design = overlay_of(
        {{"design", {{"title", "T"}, {"cardBackground", "#000000"}, {"accent", "tomato"}, {"extra", 1}}}},
        nullptr)["design"];
    EXPECT_EQ(design.dump(), R"({"accent":"#80edc3","cardBackground":"#000000","title":"T"})");
}

TEST(OverlayState, ApprovedFieldsInOrder) {
    Json backend_player = player(3);
    backend_player["role"] = "sheriff";
    backend_player["avatarUrl"] = "/a/3.png";
    backend_player["secretNotes"] = "dropped";
    backend_player["isNominated"] = true;
    const Json state = {
        {"players", {backend_player}},
        {"phase", "DayDiscussion"},
        {"gameId", "g"},
        {"rolesVisible", true},
        {"logoUrl", "https://cdn.example.org/logo.svg"},
        {"nightMode", "weird"},
        {"design", {{"accent", "#FFAA00"}, {"cardBackground", "#101010"}, {"title", "Клуб"}}},
        {"presentationRevision", 4},
        {"speaker", nullptr},
    };
    EXPECT_EQ(overlay_of(state, "https://api.example.com").dump(),
              Json::parse(R"({"design":{"accent":"#FFAA00","cardBackground":"#101010","title":"Клуб"},)"
                          R"("logoUrl":"https://cdn.example.org/logo.svg","nightMode":"weird",)"
                          R"("players":[{"seatNumber":3,"snapshotPlayerId":"p3","displayName":"Имя",)"
                          R"("avatarUrl":"https://api.example.com/a/3.png","role":"sheriff","isAlive":true,)"
                          R"("fouls":1,"isSpeaking":false,"isNominated":true}],)"
                          R"("rolesVisible":true,"phase":"DayDiscussion","presentationRevision":4})")
                  .dump());

    // Defaults of an almost empty state.
    EXPECT_EQ(
        overlay_of(Json::object(), nullptr).dump(),
        R"({"design":{"accent":"#80edc3","cardBackground":"#101b2b","title":""},"logoUrl":null,)"
        R"("nightMode":null,"players":[],"rolesVisible":false,"phase":"unknown","presentationRevision":0})");
}

TEST(OverlayState, RolesOnlyForTheBooleanTrue) {
    Json with_role = player(1);
    with_role["role"] = "don";
    const std::vector<std::pair<Json, bool>> cases = {
        {true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}, {Json::object(), false},
    };
    for (const auto& [roles_visible, visible] : cases) {
        const Json overlay =
            overlay_of({{"rolesVisible", roles_visible}, {"players", {with_role, player(2)}}}, nullptr);
        EXPECT_EQ(overlay["rolesVisible"], visible) << roles_visible.dump();
        EXPECT_EQ(overlay["players"][0]["role"], visible ? Json("don") : Json()) << roles_visible.dump();
        EXPECT_EQ(overlay["players"][1]["role"], Json()) << roles_visible.dump();
    }
}

// A table has numbered seats, ten to twelve as a rule: the overlay shows the first kMaxOverlayPlayers
// players in the backend's order, and a state of thousands is cut there.
TEST(OverlayState, ShowsAtMostTheFirstPlayersOfTheBackendsOrder) {
    for (const std::size_t count :
         {std::size_t{12}, helper::kMaxOverlayPlayers, helper::kMaxOverlayPlayers + 1, std::size_t{5000}}) {
        Json players = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            players.push_back(player(static_cast<int>(count - i))); // seats in falling order
        }
        const Json overlay = overlay_of({{"players", players}}, nullptr);
        const std::size_t shown = std::min(count, helper::kMaxOverlayPlayers);
        ASSERT_EQ(overlay.at("players").size(), shown) << count;
        EXPECT_EQ(overlay.at("players").front().at("seatNumber"), static_cast<int>(count)) << count;
        EXPECT_EQ(overlay.at("players").back().at("seatNumber"), static_cast<int>(count - shown + 1))
            << count;
    }
    EXPECT_EQ(helper::kMaxOverlayPlayers, 32u);
}

TEST(OverlayState, RequiredPlayerFields) {
    struct Case {
        Json state;
        std::string error;
    };
    std::vector<Case> cases;
    for (const char* key :
         {"seatNumber", "snapshotPlayerId", "displayName", "isAlive", "fouls", "isSpeaking", "isNominated"}) {
        Json second = player(2);
        second.erase(key);
        cases.push_back({{{"players", {player(1), second}}}, std::string("missing_field players[1].") + key});
    }
    cases.push_back({{{"players", {player(1), "p2"}}}, "wrong_type players[1]"});
    cases.push_back({{{"players", {{"seats", 10}}}}, "wrong_type players"});
    cases.push_back({{{"players", nullptr}}, "no error"});
    cases.push_back({Json::array(), "wrong_type (state)"});
    // Fields that are present are copied unchanged, whatever they hold; optional ones may be absent.
    cases.push_back({{{"players",
                       {{{"seatNumber", nullptr},
                         {"snapshotPlayerId", 5},
                         {"displayName", Json::object()},
                         {"isAlive", "yes"},
                         {"fouls", -1},
                         {"isSpeaking", 0},
                         {"isNominated", nullptr}}}}},
                     "no error"});
    for (const auto& c : cases) {
        EXPECT_EQ(contract_error_of([&] { overlay_of(c.state, nullptr); }), c.error) << c.state.dump();
    }
}

Json day_state(Json speaker, Json timer) {
    return {{"gameId", "g"},
            {"broadcastVersion", 12},
            {"phase", "DayDiscussion"},
            {"speaker", speaker},
            {"timer", timer}};
}

TEST(CommandIntents, OrderModesAndGain) {
    const Json speaker = {{"seatNumber", 4}, {"displayName", "Ира"}};
    const Json running = {{"running", true}, {"deadlineServerMs", 1700000060000}};
    const Json stopped_no_deadline = {{"running", false}, {"deadlineServerMs", nullptr}};
    const Json stopped_deadline = {{"running", false}, {"deadlineServerMs", 1700000060000}};
    const auto night = [](Json phase, Json mode) {
        Json state = {{"gameId", "g"}, {"broadcastVersion", 12}, {"phase", phase}};
        if (!mode.is_null()) {
            state["nightMode"] = mode;
        }
        return state;
    };
    const std::string privacy = R"({"id":"g:12:3:privacy","action":"privacy"})";
    const auto phase = [](bool is_night, const char* mode) {
        return std::string(R"({"id":"g:12:3:phase","action":"phase","night":)") +
               (is_night ? "true" : "false") + R"(,"mode":")" + mode + "\"}";
    };
    const std::string quiet = R"({"id":"g:12:3:music","gain":0.25})";
    const std::string full = R"({"id":"g:12:3:music","gain":1.0})";

    struct Case {
        std::string name;
        Json state;
        std::string night_mode;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"day, nobody speaks", day_state(nullptr, running), "closed",
         "[" + phase(false, "closed") + "," + full + "]"},
        {"day, empty speaker", day_state(Json::object(), running), "closed",
         "[" + phase(false, "closed") + "," + full + "]"},
        {"day, speaker on a running timer", day_state(speaker, running), "closed",
         "[" + phase(false, "closed") + "," + quiet + "]"},
        {"day, speaker, stopped, no deadline", day_state(speaker, stopped_no_deadline), "closed",
         "[" + phase(false, "closed") + "," + quiet + "]"},
        {"day, speaker, stopped, deadline", day_state(speaker, stopped_deadline), "closed",
         "[" + phase(false, "closed") + "," + full + "]"},
        {"day, running as text is not running",
         day_state(speaker, {{"running", "true"}, {"deadlineServerMs", 5}}), "closed",
         "[" + phase(false, "closed") + "," + full + "]"},
        {"day in open mode",
         [&] {
             Json s = day_state(nullptr, running);
             s["nightMode"] = "open";
             return s;
         }(),
         "closed", "[" + phase(false, "open") + "," + full + "]"},
        {"closed night", night("Night", "closed"), "open", "[" + privacy + "," + phase(true, "closed") + "]"},
        {"night in capitals", night("NIGHT", "closed"), "closed",
         "[" + privacy + "," + phase(true, "closed") + "]"},
        {"open night", night("night", "open"), "closed", "[" + phase(true, "open") + "]"},
        {"night, no mode, configured open", night("Night", nullptr), "open", "[" + phase(true, "open") + "]"},
        {"night, no mode, configured closed", night("Night", nullptr), "closed",
         "[" + privacy + "," + phase(true, "closed") + "]"},
        {"night, unknown mode, configured open", night("Night", "OPEN"), "open",
         "[" + phase(true, "open") + "]"},
        {"night, unknown configured mode", night("Night", nullptr), "dusk",
         "[" + privacy + "," + phase(true, "closed") + "]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(intents_of(c.state, 3, c.night_mode).dump(), c.expected) << c.name;
    }
    // The default configured mode is "closed".
    EXPECT_EQ(intents_of(night("Night", nullptr), 3).size(), 2u);

    const std::vector<std::pair<Json, bool>> phases = {
        {"night", true},   {"NIGHT", true},
        {"nIgHt", true},   {"Nightly", false},
        {" night", false}, {"ночь", false},
        {"", false},       {nullptr, false},
        {1, false},        {Json::array({"night"}), false},
    };
    for (const auto& [value, is_night] : phases) {
        EXPECT_EQ(helper::is_night_phase(value), is_night) << value.dump();
    }
}

TEST(CommandIntents, IdsFollowGameVersionAndEpoch) {
    const Json state = {{"gameId", "g"}, {"broadcastVersion", 12}, {"phase", "night"}};
    const auto ids = [](const Json& intents) {
        std::vector<std::string> out;
        for (const auto& intent : intents) {
            out.push_back(intent["id"]);
        }
        return out;
    };
    EXPECT_EQ(ids(intents_of(state, 3)), (std::vector<std::string>{"g:12:3:privacy", "g:12:3:phase"}));
    EXPECT_EQ(ids(intents_of(state, 3)), ids(intents_of(state, 3)));
    EXPECT_EQ(ids(intents_of(state, 4)), (std::vector<std::string>{"g:12:4:privacy", "g:12:4:phase"}));
    EXPECT_EQ(ids(intents_of(state, -1)), (std::vector<std::string>{"g:12:-1:privacy", "g:12:-1:phase"}));

    Json numeric = state;
    numeric["gameId"] = 901;
    numeric["broadcastVersion"] = 9007199254740993LL;
    EXPECT_EQ(ids(intents_of(numeric, 0))[1], "901:9007199254740993:0:phase");
}

TEST(CommandIntents, RequiredFields) {
    const Json speaker = {{"seatNumber", 4}, {"displayName", "Ира"}};
    const auto without = [](Json state, const char* key) {
        state.erase(key);
        return state;
    };
    const Json day = day_state(speaker, {{"running", false}, {"deadlineServerMs", 5}});
    const Json night = {{"gameId", "g"}, {"broadcastVersion", 12}, {"phase", "Night"}};
    struct Case {
        Json state;
        std::string error;
    };
    const std::vector<Case> cases = {
        {without(day, "gameId"), "missing_field gameId"},
        {without(day, "broadcastVersion"), "missing_field broadcastVersion"},
        {without(day, "speaker"), "missing_field speaker"},
        {without(day, "timer"), "missing_field timer"},
        {day_state(speaker, {{"running", false}}), "missing_field timer.deadlineServerMs"},
        {day_state(speaker, nullptr), "wrong_type timer"},
        {day_state(nullptr, {{"running", false}}), "no error"},
        {day_state(speaker, {{"deadlineServerMs", nullptr}}), "no error"},
        {day_state(speaker, {{"running", true}}), "no error"},
        {without(day, "phase"), "no error"},
        {night, "no error"},
        {without(night, "gameId"), "missing_field gameId"},
        {[&] {
             Json s = night;
             s["broadcastVersion"] = "12";
             return s;
         }(),
         "wrong_type broadcastVersion"},
        {[&] {
             Json s = night;
             s["broadcastVersion"] = 12.5;
             return s;
         }(),
         "wrong_type broadcastVersion"},
        {[&] {
             Json s = night;
             s["gameId"] = Json::object();
             return s;
         }(),
         "wrong_type gameId"},
        {"a text", "wrong_type (state)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contract_error_of([&] { intents_of(c.state, 1); }), c.error) << c.state.dump();
    }
}

TEST(ReceiptEffects, AllowListedSummary) {
    const Json full = {
        {"audio",
         {{{"uuid", "u1"}, {"name", "Club mic"}, {"muted", true}, {"volume", 0.5}, {"extra", 1}},
          {{"muted", false}}}},
        {"filterPresent", true},
        {"cover", false},
        {"grayscale", true},
        {"saturation", -1.0},
        {"success", true},
        {"curtainSource", "secret"},
    };
    struct Case {
        Json effects;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {full,
         R"({"cover":false,"filterPresent":true,"grayscale":true,"saturation":-1.0,"success":true,)"
         R"("audio":[{"uuid":"u1","muted":true,"volume":0.5},{"uuid":null,"muted":false,"volume":null}]})"},
        {{{"cover", true}, {"filterPresent", false}, {"success", false}, {"audio", Json::array()}},
         R"({"cover":true,"filterPresent":false,"grayscale":false,"saturation":null,"success":false,"audio":[]})"},
        {Json::object(), "null"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::receipt_effects(c.effects).dump(), c.expected) << c.effects.dump();
    }
}

TEST(ReceiptEffects, RequiredFields) {
    const Json base = {{"cover", true}, {"filterPresent", true}, {"success", true}, {"audio", Json::array()}};
    struct Case {
        Json effects;
        std::string error;
    };
    std::vector<Case> cases;
    for (const char* key : {"cover", "filterPresent", "success", "audio"}) {
        Json effects = base;
        effects.erase(key);
        cases.push_back({effects, std::string("missing_field effects.") + key});
    }
    Json audio_object = base;
    audio_object["audio"] = Json::object();
    cases.push_back({audio_object, "wrong_type effects.audio"});
    Json audio_text = base;
    audio_text["audio"] = Json::array({"mic"});
    cases.push_back({audio_text, "wrong_type effects.audio[0]"});
    cases.push_back({"applied", "wrong_type effects"});
    cases.push_back({true, "wrong_type effects"});
    for (const auto& c : cases) {
        EXPECT_EQ(contract_error_of([&] { helper::receipt_effects(c.effects); }), c.error)
            << c.effects.dump();
    }
}

} // namespace
