// SpeechEngine: turns each polled game state into the published overlay state, proposals of OBS actions
// and, once the plug-in has acknowledged them, receipts to the backend. Its ledger integration-ledger.json
// records every proposed command, so that a command is proposed once and reported once, across restarts.
// What to publish, propose, record and report is decided in speech_decisions.hpp; the engine holds the
// state between calls, writes the ledger file and sends what was decided.
//
// Lock order: the engine lock is taken before the public state's lock (publish) and the output lock (emit),
// never after them, and it is never held during a network request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/json_text.hpp"
#include "speech_decisions.hpp"

namespace helper {

class BackendChannel;

// The share of one worker cycle that receipts may take, so that a backlog never keeps the next state poll
// waiting: at most `count` receipts posted, and none started once `until` (monotonic milliseconds) has
// passed. A receipt left over waits for the next cycle, in its order.
struct ReceiptBudget {
    std::size_t count = 8;
    std::int64_t until = INT64_MAX;
};

// The ledger could not be written (a full disk, an unwritable root): nothing new is proposed, and the
// plug-in must be asked for HOLD, since the automation cannot go on.
class LedgerWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of one polled state (SpeechEngine::reconcile).
struct Reconciled {
    bool processed = false; // false: older than one already processed, and ignored
    Staleness staleness = Staleness::fresh;
    // A state other than the last one processed (a new version or presentation revision, or the first).
    bool changed = false;

    // Whether the state was processed (stale or not).
    explicit operator bool() const { return processed; }
    // Whether it was processed and fresh: the backend was reached and is in step.
    bool fresh() const { return processed && staleness == Staleness::fresh; }
};

class SpeechEngine {
public:
    // The ledger keeps this many settled entries, and this many still to report (speech_decisions.hpp).
    static constexpr std::size_t kKeptSettled = helper::kKeptSettled;
    static constexpr std::size_t kKeptUnreported = helper::kKeptUnreported;

    struct Context {
        std::filesystem::path root;
        std::function<void(Json)> emit;
        std::function<void(const Json&)> publish;
        std::function<void(const std::string& event, const Json& fields)> journal;
        Json backend_url;                  // the transport's base URL, for the image filter; or null
        std::string night_mode = "closed"; // the configured fallback night mode
        // Wall-clock milliseconds: the times written to the ledger, the proposals and the published state.
        std::function<std::int64_t()> now = now_ms;
        // Monotonic milliseconds, for every interval: the acknowledgement time-out and the pause before a
        // game's receipts are tried again.
        std::function<std::int64_t()> steady_now = steady_ms;
        // After a receipt fails in transit or is refused for now (401, 403, 408, 429, 5xx), that game's
        // receipts wait this long, doubled with every further failure up to the limit, or as long as a
        // Retry-After asks.
        std::int64_t receipt_retry_first_ms = 1000;
        std::int64_t receipt_retry_limit_ms = 60000;
    };

    // Loads the ledger and turns every "pending" entry into "unknown": its acknowledgement can no longer
    // arrive. An absent file is an empty ledger; a file that cannot be read or is not a JSON object is
    // renamed to set_aside_name(now), journalled as "ledger-set-aside" (with "file" and "reason"), and the
    // ledger starts empty (throws only when that rename fails).
    explicit SpeechEngine(Context context);

    // The plug-in's "authority": epoch (an integer, else -1) and hold (the boolean true, else false).
    void authority(const Json& message);

    // The plug-in's "ack" for a pending command: "applied" when success is true, "unknown" otherwise, with
    // the reported actual volume and effects. Other acknowledgements change nothing.
    void acknowledge(const Json& message);

    // Processes one backend state fetched in `roundtrip_ms`: reads it once (backend/game_state.hpp: its
    // order, then the whole GameState), then freshness, publication, proposals. Returns whether the state
    // was processed (not: older than one already processed, and ignored) and, if so, whether it was stale
    // and why (a state unchanged since it was processed fresh does not go stale by its age alone), and
    // whether it is another state than the last one processed. A state with more players than the overlay
    // shows (kMaxOverlayPlayers) is journalled as "overlay-players-cut" ("gameId", "players", "kept") when
    // that number first appears. Throws ContractError for a state without a field it relies on (its order is
    // kept all the same; a field only the intents need fails after the publication), and LedgerWriteError
    // when the ledger cannot be written: the command is then neither proposed nor kept in the ledger, and the
    // next state tries it again.
    Reconciled reconcile(const Json& state, std::int64_t roundtrip_ms);

    // Republishes the last published state, if any, marked stale.
    void invalidate();

    // Settles overdue pending commands as "unknown" (one save for all), then posts the receipts not yet
    // accepted, in ledger
    // order, each game's receipts on their own:
    // - accepted: the entry is "received" and "backend-receipt-confirmed" journalled;
    // - refused for good (is_final_refusal: 400, 404, 409 ...), or an entry whose effects cannot be
    //   summarised: the entry is set aside ("refused": the status, or "invalid_effects"), journalled as
    //   "backend-receipt-refused", and the next receipts go on;
    // - any other failure (transit, 401, 403, 408, 429, 5xx): journalled as "backend-unavailable" with
    //   "request" "receipts"; that game's later receipts wait, in their order, until its pause is over.
    // Request failures never leave this function: a receipt never asks the plug-in for HOLD. Posts no more
    // than the budget allows. Throws LedgerWriteError only, when the ledger cannot be written.
    void send_receipts(BackendChannel& channel, const ReceiptBudget& budget = {});

    // A copy of the ledger (for inspection).
    Json ledger() const;

private:
    // Drops the settled entries beyond the latest kKeptSettled, gives up the entries still to report beyond
    // the latest kKeptUnreported (each journalled as "ledger-receipt-given-up" with "commandId", "gameId",
    // "version" and "status"), and writes the file, unless the file already holds that text.
    void save_locked();

    Context context_;
    mutable std::mutex lock_;
    Json ledger_ = Json::object();
    std::string written_; // the ledger text last written by this run
    Authority authority_;
    StateOrder last_order_;
    std::optional<StateOrder> fresh_order_; // the last state processed fresh
    Json last_public_;                      // null until something is published
    std::size_t players_cut_from_ = 0;      // the player count last journalled as cut; 0 while none is cut
    // The monotonic time each pending command of this run was proposed at, by id.
    std::map<std::string, std::int64_t> sent_at_;
    MusicHoldOff music_hold_off_;

    // Per game: failures of its receipts in a row and the monotonic time before which none is tried.
    struct ReceiptPause {
        int failures = 0;
        std::int64_t until = 0;
    };
    std::map<std::string, ReceiptPause> receipt_pauses_; // worker only

    // Journals "overlay-players-cut" when the state has more players than the overlay shows, once for each
    // number of players in a row.
    void note_players_cut_locked(const GameState& game);

    // Journals a failed receipt and pauses its game's receipts.
    void pause_receipts(ReceiptPause& pause, const Json& status, std::optional<std::int64_t> retry_after_ms);
};

// The name under which an unreadable ledger is kept, in the root directory.
std::string set_aside_name(std::int64_t now);

} // namespace helper
