// IntegrationClient: the helper's integration mode. Pairs this computer with a game by a pairing code, keeps
// the device token in the credential store and the game id in integration-config.json, polls the game's
// state every half second into the speech engine, and asks the plug-in for HOLD ("backend-hold") when the
// backend refuses the device or has not been reached for too long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend_contract.hpp"
#include "json_text.hpp"

namespace helper {

class BackendTransport;
class CredentialStore;
class SpeechEngine;

class IntegrationClient {
public:
    struct Timing {
        std::chrono::milliseconds cycle{500};           // the pause after every cycle
        std::chrono::milliseconds contact_limit{15000}; // no state for longer than this: HOLD every cycle
        // The pause of a game's receipts after their first failure, doubled up to the limit.
        std::chrono::milliseconds receipt_retry_first{1000};
        std::chrono::milliseconds receipt_retry_limit{60000};
    };

    struct Context {
        std::filesystem::path root;
        Json configuration; // the content of integration-config.json, read at start
        std::function<void(Json)> emit;
        std::function<void(const Json&)> publish;
        std::function<void(const std::string& event, const Json& fields)> journal;
        CredentialStore& store;
        Timing timing;
    };

    // Creates the transport (reading the stored token) and the speech engine, then starts the worker unless
    // the configuration names incomplete bindings, in which case it journals
    // "operator-source-setup-required" and stays idle. Throws when `backendURL` or `keychainAccount` is
    // missing, or when the credential store or the ledger cannot be read.
    explicit IntegrationClient(Context context);
    // Stops the worker and waits for it (a request in progress ends within its time-out).
    ~IntegrationClient();
    IntegrationClient(const IntegrationClient&) = delete;
    IntegrationClient& operator=(const IntegrationClient&) = delete;

    // The plug-in's "authority" and "ack", handed to the speech engine (called on the main thread).
    void authority(const Json& message);
    void acknowledge(const Json& message);

    // Sets the stop event and waits for the worker to end.
    void stop();

    bool worker_started() const { return worker_.joinable(); }

private:
    void run();
    void cycle(std::chrono::steady_clock::time_point& last_contact);
    void pairing_step();
    void polling_step(std::chrono::steady_clock::time_point& last_contact);
    bool write_configuration();

    Context context_;
    std::string account_;
    std::unique_ptr<BackendTransport> transport_;
    std::unique_ptr<SpeechEngine> engine_;
    std::string game_id_;
    std::optional<Pairing> pairing_; // worker only
    // No pairing or state request before this time: a 429 or 503 asked for a pause (Retry-After).
    std::chrono::steady_clock::time_point next_request_{}; // worker only

    std::mutex stop_lock_;
    std::condition_variable stop_wake_;
    bool stopping_ = false;
    std::thread worker_;
};

// Whether the worker may run with this configuration: no "bindings" key at all, or bindings with a
// non-empty sceneUUID, musicUUID and audioUUIDs.
bool bindings_allow_worker(const Json& configuration);

} // namespace helper
