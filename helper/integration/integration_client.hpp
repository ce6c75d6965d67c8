// IntegrationClient: the helper's integration mode. Pairs this computer with a game by a pairing code, keeps
// the device token in the credential store and the game id in integration-config.json, polls the game's
// state every half second into the speech engine, and asks the plug-in for HOLD ("backend-hold") when the
// backend refuses the device (at once, without a reason), when a new state comes too late to follow (at
// once), or when it has not been in contact for too long (with the reason of the last failure:
// backend_contact.hpp). The contact rule is judged beside the worker, a few times a second, so that a
// request that takes its time never hides how long ago the last state was read.
//
// The plug-in grants AUTO only while the game is followed: every fresh state of the paired game is told
// to it as {"type": "game", "followed": true}, and the loss of it (no contact within the limit, the device
// refused) as {"type": "game", "followed": false}.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_contact.hpp"
#include "backend/backend_contract.hpp"
#include "backend/backend_transport.hpp"
#include "json/json_text.hpp"
#include "runtime/worker_watch.hpp"

namespace helper {

class CredentialStore;
class SpeechEngine;

class IntegrationClient {
public:
    struct Timing {
        std::chrono::milliseconds cycle{500};           // the pause after every cycle
        std::chrono::milliseconds contact_limit{15000}; // no contact for longer than this: HOLD every cycle
        // The pause of a game's receipts after their first failure, doubled up to the limit.
        std::chrono::milliseconds receipt_retry_first{1000};
        std::chrono::milliseconds receipt_retry_limit{60000};
        // How often the contact rule is judged beside the worker.
        std::chrono::milliseconds contact_check{250};
        // Receipts' share of a cycle, after its state poll: none started once this has passed since the
        // state was read, and no more than this many in one cycle.
        std::chrono::milliseconds receipt_share{1000};
        std::size_t receipts_per_cycle = 8;
    };

    struct Context {
        std::filesystem::path root;
        Json configuration; // the content of integration-config.json, read at start
        std::function<void(Json)> emit;
        std::function<void(const Json&)> publish;
        std::function<void(const std::string& event, const Json& fields)> journal;
        CredentialStore& store;
        Timing timing;
        // Monotonic milliseconds: round trips, the contact limit and the pauses a backend asks for.
        std::function<std::int64_t()> steady_now = steady_ms;
        // Marked at the start of every cycle of the worker (and of the credential store's call, a step of
        // its own), for the watchdog outside it; or null.
        WorkerWatch* watch = nullptr;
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
    void cycle();
    // The contact rule, judged every Timing::contact_check until the stop event.
    void watch_contact();
    void check_contact();
    // A fresh state of the paired game was read at `now_ms`.
    void followed(std::int64_t now_ms);
    // The contact rule's failure of that kind at `now_ms`.
    void contact_failed(ContactFailure failure, std::int64_t now_ms);
    // Asks for HOLD now, then tells the plug-in the game is no longer followed (once).
    void hold_and_lose(Json hold);
    // The game is no longer followed: told to the plug-in once (appended to `out`).
    void not_followed_locked(std::vector<Json>& out);
    void pairing_step();
    void polling_step();
    bool write_configuration();
    // A bounded step of the worker begins now.
    void busy();

    Context context_;
    std::string account_;
    std::unique_ptr<BackendTransport> transport_;
    std::unique_ptr<SpeechEngine> engine_;
    std::string game_id_;
    std::optional<Pairing> pairing_; // worker only
    // No pairing or state request before this time (monotonic ms): a 429 or 503 asked for a pause.
    std::int64_t next_request_ = 0; // worker only

    std::mutex contact_lock_; // guards the three below (the worker and the contact watch)
    BackendContact contact_;
    bool following_ = false;         // the plug-in was told the game is followed, and not since otherwise
    std::int64_t hold_asked_at_ = 0; // when the contact rule last asked for HOLD (monotonic)
    bool hold_asked_ = false;

    std::mutex stop_lock_;
    std::condition_variable stop_wake_;
    bool stopping_ = false;
    std::thread worker_;
    std::thread contact_watch_;
};

// Whether the worker may run with this configuration: no "bindings" key at all, or bindings with a
// non-empty sceneUUID, musicUUID and audioUUIDs.
bool bindings_allow_worker(const Json& configuration);

} // namespace helper
