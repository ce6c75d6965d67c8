// The simulator checks the backend interface as the service does, on its own, whatever the helper sends:
// Content-Type, every receipt field, duplicates, tokens per game; and its fault kinds do what they say.
#include <string>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "simulator.hpp"

namespace {

using namespace backend_test;

// Builds a fresh receipt on each call, so a test can change one field without touching another
// test's copy. The default command id stays the same between calls, which the duplicate check
// relies on.
Json valid_receipt(const std::string& command_id = "g:1:0:phase") {
    return {{"commandId", command_id},
            {"broadcastVersion", 1},
            {"status", "applied"},
            {"actualVolume", 0.5},
            {"effects",
             {{"cover", true},
              {"filterPresent", true},
              {"grayscale", false},
              {"saturation", nullptr},
              {"success", true},
              {"audio", Json::array({Json{{"uuid", "u"}, {"muted", true}, {"volume", 1}}})}}}};
}

// Table test: each case spoils one thing in a valid receipt, so the problem reported can only come
// from that change.
TEST(SimulatorContract, ReceiptFieldsAreChecked) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        // The exact text receipt_problem must return once the change is made.
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, ""},
        {"music: no effects, no volume",
         [](Json& r) {
             // Both keys stay in the receipt with a null value. That differs from erasing them,
             // which the later cases expect to be refused as actualVolume_invalid and
             // effects_invalid.
             r["effects"] = nullptr;
             r["actualVolume"] = nullptr;
         },
         ""},
        {"no commandId", [](Json& r) { r.erase("commandId"); }, "commandId_invalid"},
        {"empty commandId", [](Json& r) { r["commandId"] = ""; }, "commandId_invalid"},
        {"version as text", [](Json& r) { r["broadcastVersion"] = "1"; }, "broadcastVersion_invalid"},
        {"negative version", [](Json& r) { r["broadcastVersion"] = -1; }, "broadcastVersion_invalid"},
        {"status pending", [](Json& r) { r["status"] = "pending"; }, "status_invalid"},
        {"volume as text", [](Json& r) { r["actualVolume"] = "0.5"; }, "actualVolume_invalid"},
        {"no actualVolume", [](Json& r) { r.erase("actualVolume"); }, "actualVolume_invalid"},
        {"no effects", [](Json& r) { r.erase("effects"); }, "effects_invalid"},
        {"effects a list", [](Json& r) { r["effects"] = Json::array(); }, "effects_invalid"},
        {"cover missing", [](Json& r) { r["effects"].erase("cover"); }, "effects_cover_invalid"},
        {"saturation text", [](Json& r) { r["effects"]["saturation"] = "grey"; },
         "effects_saturation_invalid"},
        {"audio with a name only",
         [](Json& r) {
             // Replaces the whole first entry, so uuid, muted and volume all go at once; the case
             // doesn't tell which of them was missed.
             r["effects"]["audio"][0] = Json{{"name", "Mic"}};
         },
         "effects_audio_invalid"},
    };
    for (const auto& c : cases) {
        // Built anew on each pass, or the change of one case would leak into the next.
        Json receipt = valid_receipt();
        c.change(receipt);
        EXPECT_EQ(simulator::receipt_problem(receipt), c.problem) << c.name;
    }
    // The media type is compared without regard to case, and parameters such as the charset are
    // ignored.
    EXPECT_TRUE(simulator::is_json_content_type("application/json"));
    EXPECT_TRUE(simulator::is_json_content_type("Application/JSON; charset=utf-8"));
    EXPECT_FALSE(simulator::is_json_content_type("text/plain"));
    EXPECT_FALSE(simulator::is_json_content_type(""));
}

TEST(SimulatorContract, AnswersAsTheServiceWould) {
    simulator::Options options;
    options.paused = true;
    options.game_id = "g";
    // A second game that exists, so that a token for the wrong game (403) can be told from a game
    // nobody knows (404).
    options.more_game_ids = {"h"};
    simulator::BackendSimulator backend(options);
    backend.start();
    const std::string token = backend.issue_token("g");
    httplib::Client client(backend.url());
    const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};

    // Gives the HTTP status, or -1 when no answer came, so a failed connection shows up as a wrong
    // status and not as a read through an empty result. Headers are empty by default, so the
    // pairing calls carry no token.
    const auto post = [&](const std::string& path, const Json& body,
                          const std::string& type = "application/json",
                          const httplib::Headers& headers = {}) {
        auto result = client.Post(path.c_str(), headers, body.dump(), type.c_str());
        return result ? result->status : -1;
    };
    // Content-Type is checked on every route.
    EXPECT_EQ(post("/v1/broadcast/pairings", Json::object(), "text/plain"), 415);
    EXPECT_EQ(post("/v1/broadcast/pairings", Json::object()), 200);
    // Token and body are both good here, so 415 can only be due to the Content-Type.
    EXPECT_EQ(post("/v1/broadcast/games/g/receipts", valid_receipt(), "text/plain", bearer), 415);
    auto state = client.Get("/v1/broadcast/games/g/state", bearer);
    // ASSERT and not EXPECT, because the next line reads through the result and must not run
    // without one.
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 415) << "a GET carries Content-Type too";
    httplib::Headers json_bearer = bearer;
    // Added to a copy: post() names its type as a separate argument and goes on using the plain
    // bearer headers.
    json_bearer.emplace("Content-Type", "application/json");
    state = client.Get("/v1/broadcast/games/g/state", json_bearer);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    // Tokens belong to one game.
    auto other = client.Get("/v1/broadcast/games/h/state", json_bearer);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403);
    auto unknown = client.Get("/v1/broadcast/games/nobody/state", json_bearer);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // Receipts: a bad field is 400, the same command twice is 409.
    Json bad = valid_receipt();
    // The bad receipt has the same command id as the good one sent after it. The 200 that follows
    // thus also shows that a refused receipt does not use up its id.
    bad["status"] = "done";
    EXPECT_EQ(post("/v1/broadcast/games/g/receipts", bad, "application/json", bearer), 400);
    EXPECT_EQ(post("/v1/broadcast/games/g/receipts", valid_receipt(), "application/json", bearer), 200);
    EXPECT_EQ(post("/v1/broadcast/games/g/receipts", valid_receipt(), "application/json", bearer), 409);
    // Four receipts were posted to this game, answered 415, 400, 200 and 409; only the accepted
    // one is kept.
    ASSERT_EQ(backend.receipts().size(), 1u);
    // The posted body has no gameId, so the simulator adds it to the receipt it keeps.
    EXPECT_EQ(backend.receipts()[0].at("gameId"), "g");

    // The state points at pictures that the simulator serves.
    const Json body = Json::parse(state->body);
    EXPECT_EQ(body.at("logoUrl"), "media/logo.svg");
    // The path is relative, without a leading slash, which is why one is put in front for the
    // request. Index 2 is the third player, whose picture must show the text 3.
    const std::string avatar = body.at("players").at(2).at("avatarUrl");
    auto picture = client.Get(("/" + avatar).c_str());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_NE(picture->body.find(">3</text>"), std::string::npos);
}

TEST(SimulatorContract, FaultKindsChangeTheAnswer) {
    simulator::Options options;
    options.paused = true;
    simulator::BackendSimulator backend(options);
    backend.start();
    httplib::Client client(backend.url());
    const httplib::Headers headers = {{"Authorization", "Bearer " + backend.issue_token()},
                                      {"Content-Type", "application/json"}};
    // Gives an empty body when the request fails; the search below then finds nothing, and
    // Json::parse throws, so the test fails either way.
    const auto state_body = [&] {
        auto result = client.Get("/v1/broadcast/games/sim-game-1/state", headers);
        return result ? result->body : std::string();
    };
    // Clears the earlier faults first, so each step sees its own fault alone.
    const auto add = [&](const Json& fault) {
        backend.clear_faults();
        backend.add_fault(simulator::fault_from_json(fault));
    };

    add({{"route", "state"}, {"kind", "deep-nesting"}, {"at", "/nightMode"}, {"depth", 5000}});
    const std::string deep = state_body();
    // Compared as text, without parsing 5000 levels. A depth of 2 would read [[]]; here it is 5000
    // opening brackets followed by 5000 closing ones.
    EXPECT_NE(deep.find("\"nightMode\":" + std::string(5000, '[') + std::string(5000, ']')),
              std::string::npos);

    add({{"route", "state"}, {"kind", "drop-field"}});
    const Json dropped = Json::parse(state_body());
    // The fault names no field, and timer is the one expected to go; players shows that the rest
    // of the state stays.
    EXPECT_FALSE(dropped.contains("timer"));
    EXPECT_TRUE(dropped.contains("players"));

    add({{"route", "pairings"}, {"kind", "long-text"}, {"bytes", 100000}});
    auto pairing = client.Post("/v1/broadcast/pairings", "{}", "application/json");
    ASSERT_TRUE(pairing);
    EXPECT_EQ(Json::parse(pairing->body).at("code").get<std::string>().size(), 100000u);

    // No kind is given: the status alone makes the fault, and retryAfter comes back as the
    // Retry-After header.
    add({{"route", "state"}, {"status", 429}, {"retryAfter", 7}});
    auto busy = client.Get("/v1/broadcast/games/sim-game-1/state", headers);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(busy->get_header_value("Retry-After"), "7");

    // A fault for one receipt leaves the others alone.
    add({{"route", "receipts"}, {"status", 404}, {"commandId", "sim-game-1:2:0:music"}});
    auto receipt = [&](const std::string& id) {
        auto result = client.Post("/v1/broadcast/games/sim-game-1/receipts", headers,
                                  valid_receipt(id).dump(), "application/json");
        return result ? result->status : -1;
    };
    EXPECT_EQ(receipt("sim-game-1:2:0:music"), 404);
    // The fault is still set at this point; the receipt passes because its command id differs from
    // the one the fault names.
    EXPECT_EQ(receipt("sim-game-1:2:0:phase"), 200);
    backend.clear_faults();
}

// The backend's clocks: the answering clock ahead of the host's moves every time it gives, the accepting
// clock ahead of the answering one moves acceptedAtMs and the timer's deadline alone; the game itself (what
// is left of a speech) is the same. Set over the control route as a test drives the binary.
TEST(SimulatorContract, TheClocksShiftTheBackendsTimesAsSet) {
    simulator::Options options;
    options.paused = true;
    simulator::BackendSimulator backend(options);
    backend.start();
    backend.advance(); // the first speech: a running timer with a deadline
    httplib::Client client(backend.url());
    // Gives the clocks the simulator answers with, or null on any failure, which then fails the
    // comparison with the expected object.
    const auto control = [&](const Json& body) {
        auto result = client.Post("/control/clock", body.dump(), "application/json");
        return result && result->status == 200 ? Json::parse(result->body) : Json();
    };
    struct Case {
        std::int64_t offset;
        std::int64_t acceptance;
    };
    // The baseline, read before any clock is set. It must come after advance(), since the checks
    // below need a timer with a deadline.
    const Json plain = backend.current_state();
    const auto age = [](const Json& state) {
        return state.at("serverNowMs").get<std::int64_t>() - state.at("acceptedAtMs").get<std::int64_t>();
    };
    // Each clock is moved alone first, then both together and backwards. The values are set and
    // not added up, so every pass can be compared with the same baseline.
    for (const auto& c : {Case{5000, 0}, Case{0, 7000}, Case{-3000, -20000}}) {
        SCOPED_TRACE(std::to_string(c.offset) + " / " + std::to_string(c.acceptance));
        // The outer parentheses around the expected Json keep the macro from splitting it at the
        // commas inside its braces.
        EXPECT_EQ(control({{"offsetMs", c.offset}, {"acceptanceOffsetMs", c.acceptance}}),
                  (Json{{"offsetMs", c.offset}, {"acceptanceOffsetMs", c.acceptance}}));
        // The host's clock is read on both sides of the call, so the check needs no tolerance.
        // With an offset of 5000 and readings of 100000 and 100002, serverNowMs must lie from
        // 105000 to 105002.
        const std::int64_t before = simulator::wall_ms();
        const Json shifted = backend.current_state();
        const std::int64_t after = simulator::wall_ms();
        EXPECT_GE(shifted.at("serverNowMs").get<std::int64_t>(), before + c.offset);
        EXPECT_LE(shifted.at("serverNowMs").get<std::int64_t>(), after + c.offset);
        // Unchanged state, re-confirmed every 5 s: its own age lies in [0, 5000), moved by the acceptance.
        EXPECT_GE(age(shifted), -c.acceptance);
        // The offset plays no part, as it moves both times alike. An acceptance of 7000 gives an
        // age in [-7000, -2000), so acceptance lies in the future; -20000 gives [20000, 25000).
        EXPECT_LT(age(shifted), 5000 - c.acceptance);
        // Compares how far the two times moved, not the times themselves, so a re-confirmation
        // between the readings does no harm as long as it moves both. Without one, the last case
        // moves each by -3000 - 20000 = -23000.
        EXPECT_EQ(shifted.at("acceptedAtMs").get<std::int64_t>() -
                      plain.at("acceptedAtMs").get<std::int64_t>(),
                  shifted.at("timer").at("deadlineServerMs").get<std::int64_t>() -
                      plain.at("timer").at("deadlineServerMs").get<std::int64_t>());
        EXPECT_EQ(shifted.at("timer").at("remainingAtAnchorMs"), plain.at("timer").at("remainingAtAnchorMs"));
        // Setting a clock must not count as a new version of the state.
        EXPECT_EQ(shifted.at("broadcastVersion"), plain.at("broadcastVersion"));
    }
    // A field left out keeps its value; the answer says the clocks in force.
    EXPECT_EQ(control({{"offsetMs", 0}}), (Json{{"offsetMs", 0}, {"acceptanceOffsetMs", -20000}}));
}

} // namespace
