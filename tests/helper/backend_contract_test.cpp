// The backend's four requests and the checked reading of its answers: required fields raise ContractError
// with the field's path, optional ones take their defaults.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_contract.hpp"
#include "backend/game_state.hpp"
#include "contract_error_of.hpp"

namespace {

using helper::Json;
using helper_test::contract_error_of;

TEST(BackendContract, Requests) {
    const auto pairing = helper::pairing_request();
    EXPECT_EQ(pairing.path, "/v1/broadcast/pairings");
    EXPECT_EQ(pairing.body, Json::object());
    EXPECT_FALSE(pairing.authenticated);

    const helper::Pairing answer =
        helper::read_pairing({{"code", "482913"}, {"pairingId", 77}, {"pollToken", "t"}});
    const auto poll = helper::pairing_poll_request(answer);
    EXPECT_EQ(poll.path, "/v1/broadcast/pairings/poll");
    ASSERT_TRUE(poll.body);
    EXPECT_EQ(poll.body->dump(), R"({"pairingId":77,"pollToken":"t"})");
    EXPECT_FALSE(poll.authenticated);

    struct PathCase {
        std::string game_id;
        std::string state_path;
    };
    const std::vector<PathCase> paths = {
        {"g-12", "/v1/broadcast/games/g-12/state"},
        {"a/../../admin", "/v1/broadcast/games/a%2F..%2F..%2Fadmin/state"},
        {"..", "/v1/broadcast/games/%2E%2E/state"},
        {"id?x=1#f", "/v1/broadcast/games/id%3Fx%3D1%23f/state"},
        {"игра 1", "/v1/broadcast/games/%D0%B8%D0%B3%D1%80%D0%B0%201/state"},
    };
    for (const auto& c : paths) {
        const auto request = helper::state_request(c.game_id);
        EXPECT_EQ(request.path, c.state_path);
        EXPECT_FALSE(request.body);
        EXPECT_TRUE(request.authenticated);
    }

    helper::Receipt receipt;
    receipt.command_id = "g:12:3:music";
    receipt.broadcast_version = 12;
    receipt.status = "applied";
    receipt.actual_volume = 0.2;
    receipt.effects = nullptr;
    const auto post = helper::receipt_request("g", receipt);
    EXPECT_EQ(post.path, "/v1/broadcast/games/g/receipts");
    EXPECT_TRUE(post.authenticated);
    ASSERT_TRUE(post.body);
    EXPECT_EQ(post.body->dump(),
              R"({"commandId":"g:12:3:music","broadcastVersion":12,"status":"applied","actualVolume":0.2,)"
              R"("effects":null})");
}

TEST(BackendContract, PairingAnswers) {
    struct Case {
        Json answer;
        std::string error;
    };
    const std::vector<Case> pairings = {
        {{{"code", "482913"}, {"pairingId", "p"}, {"pollToken", "t"}}, "no error"},
        {{{"code", 482913}, {"pairingId", "p"}, {"pollToken", "t"}}, "no error"},
        {{{"pairingId", "p"}, {"pollToken", "t"}}, "missing_field code"},
        {{{"code", "1"}, {"pollToken", "t"}}, "missing_field pairingId"},
        {{{"code", "1"}, {"pairingId", "p"}}, "missing_field pollToken"},
        {{{"code", "1"}, {"pairingId", nullptr}, {"pollToken", "t"}}, "wrong_type pairingId"},
        {{{"code", Json::object()}, {"pairingId", "p"}, {"pollToken", "t"}}, "wrong_type code"},
        {{{"code", std::string(64, 'K')}, {"pairingId", "p"}, {"pollToken", "t"}}, "no error"},
        {{{"code", "Код-42"}, {"pairingId", "p"}, {"pollToken", "t"}}, "no error"},
        {{{"code", std::string(65, 'K')}, {"pairingId", "p"}, {"pollToken", "t"}},
         "pairing_code_too_long code"},
        {{{"code", std::string(200000, 'W')}, {"pairingId", "p"}, {"pollToken", "t"}},
         "pairing_code_too_long code"},
        {{{"code", ""}, {"pairingId", "p"}, {"pollToken", "t"}}, "pairing_code_empty code"},
        {{{"code", "AB\nC"}, {"pairingId", "p"}, {"pollToken", "t"}}, "pairing_code_control_character code"},
        {{{"code", "AB\u007fC"}, {"pairingId", "p"}, {"pollToken", "t"}},
         "pairing_code_control_character code"},
        {Json::array(), "wrong_type (state)"},
    };
    for (const auto& c : pairings) {
        EXPECT_EQ(contract_error_of([&] { helper::read_pairing(c.answer); }), c.error) << c.answer.dump();
    }
    EXPECT_EQ(helper::read_pairing({{"code", 482913}, {"pairingId", "p"}, {"pollToken", "t"}}).code,
              "482913");

    struct PollCase {
        Json answer;
        std::string error;
        bool approved;
    };
    const std::vector<PollCase> polls = {
        {{{"approved", false}}, "no error", false},
        {{{"approved", "true"}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", true},
        {{{"approved", "yes"}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", true},
        {{{"approved", 1}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", true},
        {{{"approved", Json::array({0})}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", true},
        {{{"approved", Json{{"at", 1}}}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", true},
        {{{"approved", 1}}, "missing_field deviceToken", false},
        {{{"approved", 0}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", false},
        {{{"approved", 0.0}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", false},
        {{{"approved", nullptr}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", false},
        {{{"approved", ""}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", false},
        {{{"approved", Json::array()}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", false},
        {{{"approved", Json::object()}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", false},
        {{{"approved", true}, {"deviceToken", "d"}, {"gameId", "g"}}, "no error", true},
        {{{"approved", true}, {"deviceToken", "d"}, {"gameId", 31}}, "no error", true},
        {Json::object(), "missing_field approved", false},
        {{{"approved", true}, {"gameId", "g"}}, "missing_field deviceToken", false},
        {{{"approved", true}, {"deviceToken", ""}, {"gameId", "g"}}, "wrong_type deviceToken", false},
        {{{"approved", true}, {"deviceToken", 5}, {"gameId", "g"}}, "wrong_type deviceToken", false},
        {{{"approved", true}, {"deviceToken", "d"}}, "missing_field gameId", false},
        {{{"approved", true}, {"deviceToken", "d"}, {"gameId", ""}}, "wrong_type gameId", false},
    };
    for (const auto& c : polls) {
        EXPECT_EQ(contract_error_of([&] { helper::read_pairing_poll(c.answer); }), c.error)
            << c.answer.dump();
        if (c.error == "no error") {
            const auto poll = helper::read_pairing_poll(c.answer);
            EXPECT_EQ(poll.approved, c.approved) << c.answer.dump();
            EXPECT_EQ(poll.device_token.empty(), !c.approved) << c.answer.dump();
            EXPECT_EQ(poll.game_id.empty(), !c.approved) << c.answer.dump();
        }
    }
}

Json valid_state() {
    return Json::parse(R"({"gameId":"g","broadcastVersion":12,"serverNowMs":1700000001000,
        "acceptedAtMs":1700000000800,"timer":{"running":true,"remainingAtAnchorMs":900,"deadlineServerMs":null},
        "speaker":{"seatNumber":4,"displayName":"Ира"},"phase":"DayDiscussion","players":[]})");
}

TEST(BackendContract, GameStateFieldsAndDefaults) {
    const auto state = helper::read_game_state(valid_state());
    EXPECT_EQ(state.game_id, "g");
    EXPECT_EQ(state.broadcast_version, 12);
    EXPECT_EQ(state.presentation_revision, 0);
    EXPECT_EQ(state.server_now_ms - state.accepted_at_ms, 200);
    EXPECT_TRUE(state.timer.running);
    EXPECT_EQ(state.timer.remaining_at_anchor_ms, 900);
    EXPECT_FALSE(state.timer.deadline.server_ms());
    ASSERT_TRUE(state.speaker);
    EXPECT_EQ(state.speaker->display_name, "Ира");

    struct Case {
        const char* pointer; // JSON pointer of the field to change
        Json value;          // the new value; "<erase>" removes the field
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/gameId", "<erase>", "missing_field gameId"},
        {"/gameId", 7, "no error"},
        {"/gameId", true, "wrong_type gameId"},
        {"/broadcastVersion", "<erase>", "missing_field broadcastVersion"},
        {"/broadcastVersion", 12.0, "wrong_type broadcastVersion"},
        {"/broadcastVersion", 18446744073709551615ULL, "wrong_type broadcastVersion"},
        {"/presentationRevision", 3, "no error"},
        {"/presentationRevision", "3", "no error"},
        {"/serverNowMs", "<erase>", "missing_field serverNowMs"},
        {"/acceptedAtMs", "now", "wrong_type acceptedAtMs"},
        {"/timer", "<erase>", "missing_field timer"},
        {"/timer", nullptr, "wrong_type timer"},
        {"/timer/running", "<erase>", "missing_field timer.running"},
        {"/timer/running", 1, "wrong_type timer.running"},
        {"/timer/remainingAtAnchorMs", "<erase>", "missing_field timer.remainingAtAnchorMs"},
        {"/timer/deadlineServerMs", "<erase>", "no error"},
        {"/timer/deadlineServerMs", 1700000060000.5, "no error"},
        {"/timer/deadlineServerMs", "soon", "wrong_type timer.deadlineServerMs"},
        {"/speaker", "<erase>", "missing_field speaker"},
        {"/speaker", nullptr, "no error"},
        {"/speaker", Json::object(), "no error"},
        {"/speaker", "Ира", "wrong_type speaker"},
        {"/speaker/displayName", "<erase>", "missing_field speaker.displayName"},
        {"/speaker/seatNumber", "<erase>", "missing_field speaker.seatNumber"},
    };
    for (const auto& c : cases) {
        Json answer = valid_state();
        const Json::json_pointer pointer(c.pointer);
        if (c.value == "<erase>") {
            answer[pointer.parent_pointer()].erase(pointer.back());
        } else {
            answer[pointer] = c.value;
        }
        EXPECT_EQ(contract_error_of([&] { helper::read_game_state(answer); }), c.error)
            << c.pointer << " = " << c.value.dump();
    }

    Json revised = valid_state();
    revised["presentationRevision"] = 3;
    revised["speaker"] = Json::object();
    revised["timer"]["deadlineServerMs"] = 1700000060000;
    const auto read = helper::read_game_state(revised);
    EXPECT_EQ(read.presentation_revision, 3);
    EXPECT_FALSE(read.speaker);
    EXPECT_EQ(read.timer.deadline.server_ms(), 1700000060000.0);
}

TEST(BackendContract, TheTokenGoesOnlyOverHttpsOrToTheLoopback) {
    struct Case {
        std::string url;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"https://broadcast.corvidhall.com", ""},
        {"HTTPS://Broadcast.Corvidhall.com:8443/v1/", ""},
        {"http://127.0.0.1:8080", ""},
        {"http://127.200.3.4", ""},
        {"http://localhost:9000/", ""},
        {"http://LOCALHOST", ""},
        {"http://[::1]:8080", ""},
        {"http://broadcast.corvidhall.com", "insecure_backend_url"},
        {"http://192.168.1.20:8080", "insecure_backend_url"},
        {"http://128.0.0.1", "insecure_backend_url"},
        {"http://127.0.0.1.evil.example", "insecure_backend_url"},
        {"http://localhost.evil.example", "insecure_backend_url"},
        {"http://127.0.0.1@evil.example", "insecure_backend_url"},
        {"http://[::2]", "insecure_backend_url"},
        {"http://user:pass@localhost", ""},
        {"broadcast.corvidhall.com", "invalid_backend_url"},
        {"ftp://127.0.0.1", "invalid_backend_url"},
        {"https://", "invalid_backend_url"},
        {"http://[::1", "invalid_backend_url"},
        {"", "invalid_backend_url"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::backend_url_problem(c.url), c.problem) << c.url;
    }
}

} // namespace
