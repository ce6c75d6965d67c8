// A stand-in for the Corvidhall game backend on the loopback address: the four requests of the backend
// interface (pairing, pairing poll, game state, receipts) checked as the service checks them, one or more
// scripted games, the pictures their states point at, fault injection and a record of every receipt.
// Controlled in process through this class or over HTTP under /control/ (see the README).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game_script.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace simulator {

// The backend's clocks against the host's. The service answers with two times of its own: serverNowMs, read
// from the clock of the server that answers, and acceptedAtMs (with the speech timer's deadlineServerMs),
// stamped by the clock of the server that accepted the state. Both may run off the host's clock, and off
// each other's.
struct Clocks {
    std::int64_t offset_ms = 0;            // the answering server's clock, ahead of the host's by this
    std::int64_t acceptance_offset_ms = 0; // the accepting server's clock, ahead of the answering one's
};

struct Options {
    std::string scheme = "http";    // "http" or "https"
    int port = 0;                   // 0: a free port chosen by the system
    std::filesystem::path cert_dir; // https: ca.pem, server.pem, server-key.pem (generated when missing)
    int auto_approve_after = 3;     // a pairing is approved (for the first game) at this poll; 0: on command
    double time_scale = 1.0;        // the games run this many times faster
    bool paused = false;            // the games move only on command
    std::string game_id = "sim-game-1";
    std::vector<std::string> more_game_ids; // further games, each playing the script on its own
    Acceptance acceptance = Acceptance::Reconfirmed;
    Clocks clocks;
};

// An injected fault for requests of one route ("pairings", "poll", "state", "receipts" or "any").
struct Fault {
    std::string route = "any";
    int status = 0;              // answer with this status (and a JSON error body)
    int retry_after_s = -1;      // with `status`: a Retry-After header of this many seconds
    std::string kind;            // see below; empty with a status
    int delay_ms = 4000;         // "slow": answer normally after this delay
    std::string at;              // "deep-nesting", "drop-field", "long-text": the field, as a JSON pointer
    std::size_t depth = 1000000; // "deep-nesting": arrays nested this deep in place of the field
    std::size_t bytes = 200000;  // "long-text": a text of this many bytes in place of the field
    std::string command_id;      // receipts: only the receipt of this command (empty: every receipt)
    int count = -1;              // requests it applies to; -1: until cleared
};
// Kinds: "non-json" (200 with an HTML body), "slow", "silence" (no answer until the fault is cleared or
// the simulator stops), and three that break the normal answer's contract: "deep-nesting", "drop-field"
// (the field removed) and "long-text".

// Reads a fault from the JSON body of POST /control/fault.
Fault fault_from_json(const Json& body);

// The default field of a kind that changes one, for a route: the pairing code for "long-text", the
// state's design for "deep-nesting" and its timer for "drop-field".
std::string default_fault_field(const std::string& kind, const std::string& route);

// Why the service refuses a receipt body with 400 (empty when it takes it): commandId a non-empty text,
// broadcastVersion a non-negative integer, status "applied" or "unknown", actualVolume a number or null,
// effects null or the summary object (cover, filterPresent, grayscale, success booleans, saturation a
// number or null, audio a list of objects with a text uuid, a boolean muted and a number volume).
std::string receipt_problem(const Json& body);

// Whether a Content-Type header value names JSON ("application/json", parameters allowed).
bool is_json_content_type(const std::string& value);

class BackendSimulator {
public:
    explicit BackendSimulator(Options options);
    ~BackendSimulator();
    BackendSimulator(const BackendSimulator&) = delete;
    BackendSimulator& operator=(const BackendSimulator&) = delete;

    // Binds 127.0.0.1, starts serving on a background thread and returns the port. Throws on failure.
    int start();
    void stop();
    std::string url() const;
    // The CA a client must trust (https only).
    std::filesystem::path ca_file() const;

    // Approves every pairing not yet approved, for this game (empty: the first).
    void approve_pairings(const std::string& game_id = {});
    // Forgets every pairing: their polls are answered 404.
    void expire_pairings();
    // Invalidates every device token issued so far: state and receipt requests are answered 401.
    void revoke_tokens();
    // Issues a device token for a game (empty: the first) without pairing (for set-ups that start paired).
    std::string issue_token(const std::string& game_id = {});

    void add_fault(const Fault& fault);
    void clear_faults();

    // Moves a game (empty: the first) to its next step now; returns the new broadcast version.
    std::int64_t advance(const std::string& game_id = {});
    void set_paused(bool paused, const std::string& game_id = {});
    // Serves `state` (stamped with the game id; serverNowMs and acceptedAtMs filled in when absent) instead
    // of the script; null returns to the script.
    void set_fixed_state(const Json& state, const std::string& game_id = {});
    void set_acceptance(Acceptance acceptance);
    // Pairings are approved at this poll from now on (0: only by approve_pairings).
    void set_auto_approve_after(int polls);
    void set_clocks(const Clocks& clocks);

    Json current_state(const std::string& game_id = {});
    // Every receipt accepted, with the game's id and the time it arrived (receivedAtMs).
    Json receipts() const;
    // Every device token issued so far (tests look for them where they must not be).
    std::vector<std::string> issued_tokens() const;
    // Requests answered (or refused) per route.
    std::map<std::string, int> request_counts() const;

private:
    struct Pairing {
        std::string id;
        std::string poll_token;
        std::string code;
        int polls = 0;
        bool approved = false;
        std::string game_id; // the game it was approved for
    };

    // One game: its step, when that began, and the table so far.
    struct Game {
        std::string id;
        std::size_t step = 0;
        std::chrono::steady_clock::time_point step_started;
        std::int64_t accepted_at_ms = 0;
        std::int64_t version = 0;
        Table table;
        bool paused = false;
        Json fixed_state;
    };

    // What an injected fault leaves to the request's handler.
    struct Admission {
        bool answered = false;          // the fault (or a refusal) answered the request
        std::optional<Fault> transform; // a fault that changes the normal answer
    };

    void install_routes();
    // The fault for this route (and receipt command), consumed by one use; nullopt when none applies.
    std::optional<Fault> take_fault(const std::string& route, const std::string& command_id);
    Admission apply_fault(const std::string& route, const std::string& command_id,
                          httplib::Response& response);
    // The request's Content-Type names JSON; otherwise answers 415.
    bool json_content(const httplib::Request& request, httplib::Response& response);
    // The game of the request's bearer token, empty when the token is missing or not accepted.
    std::string token_game(const httplib::Request& request);
    Game* game_locked(const std::string& id);
    Game& game_or_first_locked(const std::string& id);
    void catch_up_locked(Game& game, std::chrono::steady_clock::time_point now);
    void enter_step_locked(Game& game, std::size_t index);
    Json state_locked(Game& game);
    // Sends the normal answer, changed by `transform` when one applies.
    void send_answer(httplib::Response& response, Json answer, const std::optional<Fault>& transform);

    void handle_pairing(const httplib::Request& request, httplib::Response& response);
    void handle_poll(const httplib::Request& request, httplib::Response& response);
    // An injected fault, a wrong Content-Type, a missing token, an unknown game or another game's token
    // answers the request here; otherwise the game's id is returned and the handler goes on.
    std::optional<std::string> admit_game_request(const std::string& route, const std::string& command_id,
                                                  const httplib::Request& request,
                                                  httplib::Response& response,
                                                  std::optional<Fault>& transform);
    void handle_state(const httplib::Request& request, httplib::Response& response);
    void handle_receipt(const httplib::Request& request, httplib::Response& response);
    void handle_media(const httplib::Request& request, httplib::Response& response);
    void handle_control(const httplib::Request& request, httplib::Response& response);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex lock_;
    std::condition_variable faults_changed_;
    bool stopping_ = false;
    std::vector<Fault> faults_;
    std::vector<Pairing> pairings_;
    std::map<std::string, std::string> tokens_; // accepted token -> its game
    std::vector<std::string> issued_;           // ever issued
    Json receipts_ = Json::array();
    std::map<std::string, int> counts_;
    std::vector<Game> games_;
    Acceptance acceptance_ = Acceptance::Reconfirmed;
    Clocks clocks_;
};

std::int64_t wall_ms();

} // namespace simulator
