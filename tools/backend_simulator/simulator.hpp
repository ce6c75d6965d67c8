// A stand-in for the Corvidhall game backend on the loopback address: the four requests the helper makes
// (pairing, pairing poll, game state, receipts), a scripted game, fault injection and a record of every
// receipt. Controlled in process through this class or over HTTP under /control/ (see the README).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

struct Options {
    std::string scheme = "http";    // "http" or "https"
    int port = 0;                   // 0: a free port chosen by the system
    std::filesystem::path cert_dir; // https: ca.pem, server.pem, server-key.pem (generated when missing)
    int auto_approve_after = 3;     // a pairing is approved at this poll; 0: only on command
    double time_scale = 1.0;        // the game runs this many times faster
    bool paused = false;            // the game moves only on command
    std::string game_id = "sim-game-1";
};

// An injected fault for requests of one route ("pairings", "poll", "state", "receipts" or "any").
struct Fault {
    std::string route = "any";
    int status = 0;        // answer with this status (and a JSON error body)
    bool non_json = false; // answer 200 with a body that is not JSON
    int delay_ms = 0;      // answer normally after this delay
    bool silence = false;  // never answer (the connection stays open until the fault is cleared)
    int count = -1;        // requests it applies to; -1: until cleared
};

Fault fault_from_json(const Json& body);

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

    // Approves every pairing not yet approved.
    void approve_pairings();
    // Forgets every pairing: their polls are answered 404.
    void expire_pairings();
    // Invalidates every device token issued so far: state and receipt requests are answered 401.
    void revoke_tokens();
    // Issues a device token for the game without pairing (for set-ups that start paired).
    std::string issue_token();

    void add_fault(const Fault& fault);
    void clear_faults();

    // Moves the game to its next step now; returns the new broadcast version.
    std::int64_t advance();
    void set_paused(bool paused);
    // Serves `state` (stamped with the game id; serverNowMs and acceptedAtMs filled in when absent) instead
    // of the script; null returns to the script.
    void set_fixed_state(const Json& state);

    Json current_state();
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
    };

    void install_routes();
    // The fault for this route, consumed by one use; nullopt when none applies.
    std::optional<Fault> take_fault(const std::string& route);
    // Applies a fault: true when the request has been answered (or left unanswered) by it.
    bool apply_fault(const std::string& route, httplib::Response& response);
    bool authorised(const httplib::Request& request);
    void catch_up_locked(std::chrono::steady_clock::time_point now);
    void enter_step_locked(std::size_t index);
    Json state_locked();

    void handle_pairing(const httplib::Request& request, httplib::Response& response);
    void handle_poll(const httplib::Request& request, httplib::Response& response);
    // An injected fault, a missing token or another game answers the request
    // here; true when the handler goes on.
    bool admit_game_request(const std::string& route, const httplib::Request& request,
                            httplib::Response& response);
    void handle_state(const httplib::Request& request, httplib::Response& response);
    void handle_receipt(const httplib::Request& request, httplib::Response& response);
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
    std::vector<std::string> tokens_; // accepted
    std::vector<std::string> issued_; // ever issued
    Json receipts_ = Json::array();
    std::map<std::string, int> counts_;

    // The game: its step, when that began, and the table so far.
    std::size_t step_ = 0;
    std::chrono::steady_clock::time_point step_started_;
    std::int64_t accepted_at_ms_ = 0;
    std::int64_t version_ = 0;
    Table table_;
    bool paused_ = false;
    Json fixed_state_;
};

std::int64_t wall_ms();

} // namespace simulator
