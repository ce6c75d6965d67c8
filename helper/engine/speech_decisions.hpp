// What the speech engine (speech_engine.hpp) decides, as plain data in and plain data out: which states
// count, what is published for a state, which commands are recorded and proposed, how an acknowledgement
// or a receipt's answer settles a ledger entry, and which settled entries the ledger drops. The engine
// keeps the lock, the clocks, the ledger file and the outputs; nothing here reads a clock or writes.
//
// The ledger is a JSON object, command id -> entry, in the order the commands were proposed. An entry is
// {"gameId", "version", "status", "actual", "sentAt"} when it is recorded, "pending" until the plug-in
// acknowledges it ("applied" or "unknown", with "actual" and "effects"), and settled for good once its
// receipt is "received" (true) or set aside ("refused": why). Entries read from the file may be anything:
// what is not an object is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_contract.hpp"
#include "backend/game_state.hpp"
#include "json/json_text.hpp"

namespace helper {

// A state is stale when the backend's age of it is above kMaxServerAgeMs or below kMinServerAgeMs, or when
// the request round trip took longer than kMaxRoundTripMs.
inline constexpr std::int64_t kMaxServerAgeMs = 15000;
inline constexpr std::int64_t kMinServerAgeMs = -1000;
inline constexpr std::int64_t kMaxRoundTripMs = 3000;
// Settled entries (receipt accepted or set aside) kept in the ledger, the latest ones; older ones are
// dropped when the ledger is saved, so that a long night of games does not grow the file (rewritten with
// every change) without end.
inline constexpr std::size_t kKeptSettled = 512;
// Entries still waiting to report their receipt kept in the ledger, the latest ones: while the backend
// refuses or loses receipts for hours, the oldest beyond these are given up (journalled and dropped), so
// that the file stays bounded too. Pending entries (their acknowledgement due within seconds) never go.
inline constexpr std::size_t kKeptUnreported = 512;
// A proposal may run until this long after it was sent.
inline constexpr std::int64_t kProposalLifetimeMs = 2000;
// A command not acknowledged this long after it was sent is settled as "unknown".
inline constexpr std::int64_t kAcknowledgementTimeoutMs = 3000;

// --- States -------------------------------------------------------------------------------------------

// The plug-in's authority: proposals carry its epoch, and under HOLD only privacy is proposed. Until the
// plug-in has told its authority, the engine holds.
struct Authority {
    std::int64_t epoch = -1;
    bool hold = true;
};

// The plug-in's "authority" message: epoch (an integer, else -1) and hold (the boolean true, else false).
Authority read_authority(const Json& message);

// Whether a state (its order read first: backend/game_state.hpp, StateAnswer) comes before the last one
// processed, and is ignored. An equal one is processed again.
bool is_older(const StateOrder& state, const StateOrder& last);
bool same_order(const StateOrder& a, const StateOrder& b);

// Why a state is stale, if it is. The backend stamps a state's acceptedAtMs when it accepts it; whether it
// stamps it again while the state stays unchanged is the service's own affair, so the age is read so that
// either way is safe:
// - late: a state not seen fresh before (a new version, or the first of this run) whose acceptance lies more
//   than kMaxServerAgeMs behind the answer: it lost its time on the way and its change was not followed;
// - clock_off: the acceptance time more than -kMinServerAgeMs ahead of the answer (or no usable time at
//   all): the game service's own clocks disagree;
// - link_slow: the request's round trip above kMaxRoundTripMs.
// A state that was fresh once and has not changed since grows old without going stale: it asks for nothing
// new. A late or clock_off state that also came slowly is stale for its times.
enum class Staleness {
    fresh,
    clock_off,
    late,
    link_slow,
};

// The server age (serverNowMs - acceptedAtMs) and the round trip, judged against the bounds above;
// `seen_fresh`: the same state (version and presentation revision) was processed fresh before.
Staleness staleness(double server_age_ms, std::int64_t roundtrip_ms, bool seen_fresh = false);
bool is_stale(double server_age_ms, std::int64_t roundtrip_ms, bool seen_fresh = false);

// Milliseconds left on the speech timer as the overlay should show it now.
std::int64_t remaining_ms(bool running, std::int64_t remaining_at_anchor_ms, double server_age_ms,
                          std::int64_t roundtrip_ms);

// The overlay state published for a state that counts, and whether the state is stale.
struct Publication {
    Json state;
    bool stale = false;
    Staleness staleness = Staleness::fresh;
};

// For `game`, fetched in `roundtrip_ms`, at wall-clock `now` (`seen_fresh`: as for staleness): gameId,
// version, player ("<seat>. <name>", or "Ожидание речи" when nobody speaks), running, remainingMs, anchorMs
// (now), synthetic (false), stale, then the overlay_state fields (`backend_url` for its image filter).
Publication publication(const GameState& game, std::int64_t roundtrip_ms, std::int64_t now,
                        const Json& backend_url, bool seen_fresh = false);

// A command to record in the ledger and propose to the plug-in.
struct NewCommand {
    std::string id;
    Json entry;    // pending, sent `now`
    Json proposal; // "propose" with epoch, due (now), expires, then the intent's fields
};

// The commands a fresh state asks for, in the order to propose them: the state's command_intents for the
// authority's epoch (`night_mode`: the configured fallback), under HOLD only privacy, and none that the
// ledger already has. Throws ContractError when the state's intents cannot be made.
std::vector<NewCommand> commands_to_propose(const GameState& game, const Authority& authority,
                                            const Json& ledger, std::string_view night_mode,
                                            std::int64_t now);

// No pumping between speakers: the music goes down at a speaker's first word, but goes back up only once
// the state has asked for it for kRiseHoldOffMs without a break, so that when the next speaker follows
// within that time the music stays down. A rise held back is not proposed at all (nor recorded): the
// state that still asks for it after the hold-off is.
inline constexpr std::int64_t kRiseHoldOffMs = 1000;

struct MusicHoldOff {
    std::optional<double> proposed;               // the last music gain proposed by this run
    std::optional<std::int64_t> rise_asked_since; // monotonic: since when a higher gain is asked for
};

// Whether a music command for `gain` goes out at monotonic `steady_now`: a gain no higher than the last one
// proposed (or the first of the run) at once, a higher one after the hold-off. Updates the hold-off as if
// it went out when it does.
bool music_goes_out(MusicHoldOff& hold_off, double gain, std::int64_t steady_now);

// --- The ledger's entries -----------------------------------------------------------------------------

// One entry as it becomes.
struct EntryUpdate {
    std::string id;
    Json entry;
};

// The plug-in's "ack" for a pending command: the entry "applied" when success is true, "unknown" otherwise,
// with actual (a number, else null) and effects (as sent; an empty object when absent or null). nullopt
// when the acknowledgement changes nothing: no text id, no such entry, or an entry no longer pending.
std::optional<EntryUpdate> acknowledged(const Json& ledger, const Json& message);

// Whether the ledger records a command of this game's state version: the state was then followed fresh
// once, by this run or an earlier one (commands are proposed from fresh states only).
bool ledger_has_version(const Json& ledger, std::string_view game_id, std::int64_t version);

// The pending entries, in ledger order. When a run starts, they become "unknown": their acknowledgements
// can no longer arrive.
std::vector<std::string> pending_commands(const Json& ledger);

// The pending entries sent more than kAcknowledgementTimeoutMs before `steady_now`, in ledger order: they
// become "unknown". The times are monotonic milliseconds, `sent` holding each proposal's by id (an entry's
// wall-clock "sentAt" says when it was sent, not how long ago: the wall clock may step); a pending entry
// with no time there was not proposed by this run and is overdue.
std::vector<std::string> overdue_commands(const Json& ledger, const std::map<std::string, std::int64_t>& sent,
                                          std::int64_t steady_now);

// The entries whose receipt is still to be reported, in ledger order: acknowledged (or given up), neither
// received nor set aside.
std::vector<std::string> unreported_commands(const Json& ledger);

// The settled entries to drop so that only the latest `kept` remain, oldest first.
std::vector<std::string> settled_to_drop(const Json& ledger, std::size_t kept = kKeptSettled);

// The entries still to report (unreported_commands) to give up so that only the latest `kept` remain,
// oldest first.
std::vector<std::string> unreported_to_give_up(const Json& ledger, std::size_t kept = kKeptUnreported);

// --- Receipts -----------------------------------------------------------------------------------------

// The receipt an entry reports: its version (default 0), status (default "unknown"), actual volume and the
// receipt_effects of its effects. nullopt when those effects cannot be summarised.
std::optional<Receipt> receipt_for(const std::string& id, const Json& entry);

// What became of one receipt.
struct ReceiptAttempt {
    enum class Kind {
        unsendable, // receipt_for had none: nothing was posted
        accepted,
        http_error, // the backend answered `status` (with its Retry-After, if any)
        failed,     // in transit, or an answer that broke the contract
    };
    Kind kind = Kind::failed;
    long status = 0;
    std::optional<std::int64_t> retry_after_ms;
};

// What that means for the entry and its game.
struct ReceiptOutcome {
    enum class Kind {
        received, // the entry is settled as "received"
        refused,  // the entry is set aside for good, "refused": `status`; the game's next receipts go on
        later,    // the entry stays; the game's receipts pause (`status` and Retry-After for the journal)
    };
    Kind kind = Kind::later;
    Json status;
    std::optional<std::int64_t> retry_after_ms;
};

// Accepted: received. Unsendable: refused "invalid_effects". An HTTP status that is_final_refusal: refused
// with that status; any other: later, with it. A failure in transit: later, "transport_or_contract".
ReceiptOutcome receipt_outcome(const ReceiptAttempt& attempt);

} // namespace helper
