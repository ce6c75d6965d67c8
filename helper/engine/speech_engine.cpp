#include "speech_engine.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/backend_contract.hpp"
#include "backend/game_state.hpp"
#include "backend/backend_retry.hpp"
#include "backend/backend_transport.hpp"
#include "runtime/durable_file.hpp"
#include "projections.hpp"
#include "overlay/public_state.hpp"

namespace helper {

namespace {

constexpr const char* kLedgerFile = "integration-ledger.json";
constexpr const char* kLedgerTemporary = "integration-ledger.tmp";

// Posts one receipt (without the engine lock) and tells what became of it.
ReceiptAttempt post_receipt(BackendChannel& channel, const std::string& game_id, const Receipt& receipt) {
    try {
        channel.request(receipt_request(game_id, receipt));
        return ReceiptAttempt{ReceiptAttempt::Kind::accepted, 0, std::nullopt};
    } catch (const HttpError& error) {
        return ReceiptAttempt{ReceiptAttempt::Kind::http_error, error.status(), error.retry_after_ms()};
    } catch (const std::exception&) {
        return ReceiptAttempt{ReceiptAttempt::Kind::failed, 0, std::nullopt};
    }
}

} // namespace

std::string set_aside_name(std::int64_t now) {
    return "integration-ledger.corrupt-" + std::to_string(now) + ".json";
}

SpeechEngine::SpeechEngine(Context context) : context_(std::move(context)) {
    const auto file = context_.root / kLedgerFile;
    try {
        if (auto stored = read_json_object_file(file)) {
            ledger_ = std::move(*stored);
        }
    } catch (const std::runtime_error& error) {
        // A ledger that cannot be read must not end the helper at every start: it is kept, untouched,
        // under a new name for whoever wants to look at it, and the engine starts with an empty ledger.
        const std::string aside = set_aside_name(context_.now());
        std::error_code failed;
        std::filesystem::rename(file, context_.root / aside, failed);
        if (failed) {
            throw std::runtime_error("ledger_set_aside_failed: " + failed.message());
        }
        context_.journal("ledger-set-aside", Json{{"file", aside}, {"reason", error.what()}});
    }
    for (const std::string& id : pending_commands(ledger_)) {
        ledger_[id]["status"] = "unknown";
    }
}

void SpeechEngine::save_locked() {
    for (const std::string& id : settled_to_drop(ledger_)) {
        ledger_.erase(id);
    }
    for (const std::string& id : unreported_to_give_up(ledger_)) {
        const Json& entry = ledger_.at(id);
        Json fields = Json::object();
        fields["commandId"] = id;
        fields["gameId"] = entry.contains("gameId") ? entry["gameId"] : Json();
        fields["version"] = entry.contains("version") ? entry["version"] : Json();
        fields["status"] = entry.contains("status") ? entry["status"] : Json();
        context_.journal("ledger-receipt-given-up", fields);
        ledger_.erase(id);
    }
    std::string text = dump_escaped(ledger_);
    if (text == written_) {
        return; // on the disk already
    }
    const std::string error =
        write_file_durably(context_.root / kLedgerFile, context_.root / kLedgerTemporary, text);
    if (!error.empty()) {
        throw LedgerWriteError("ledger_write_failed: " + error);
    }
    written_ = std::move(text);
}

void SpeechEngine::authority(const Json& message) {
    const Authority authority = read_authority(message);
    std::lock_guard<std::mutex> guard(lock_);
    authority_ = authority;
}

void SpeechEngine::acknowledge(const Json& message) {
    std::lock_guard<std::mutex> guard(lock_);
    std::optional<EntryUpdate> update = acknowledged(ledger_, message);
    if (!update) {
        return;
    }
    ledger_[update->id] = std::move(update->entry);
    sent_at_.erase(update->id);
    try {
        save_locked();
    } catch (const std::exception& error) {
        // The entry stays settled in memory; the next change writes the file again.
        std::fprintf(stderr, "%s\n", error.what());
    }
}

Reconciled SpeechEngine::reconcile(const Json& state, std::int64_t roundtrip_ms) {
    std::lock_guard<std::mutex> guard(lock_);

    const StateAnswer answer(state);
    if (is_older(answer.order(), last_order_)) {
        return Reconciled{};
    }
    const bool changed = !same_order(answer.order(), last_order_);
    last_order_ = answer.order(); // kept even when the rest of the state turns out unusable

    const GameState game = answer.read();
    const std::int64_t now = context_.now();
    // Seen fresh before: by this run, or by an earlier one that proposed from it (a helper restarted in the
    // middle of a long speech or a night reads a state the game service stamped once, long ago).
    const bool seen_fresh =
        (fresh_order_ && same_order(*fresh_order_, answer.order())) ||
        (!fresh_order_ && ledger_has_version(ledger_, game.game_id, game.broadcast_version));
    Publication published = publication(game, roundtrip_ms, now, context_.backend_url, seen_fresh);
    note_players_cut_locked(game);
    last_public_ = std::move(published.state);
    context_.publish(last_public_);
    const Reconciled outcome{true, published.staleness, changed};
    if (published.stale) {
        return outcome;
    }
    fresh_order_ = answer.order();

    for (NewCommand& command : commands_to_propose(game, authority_, ledger_, context_.night_mode, now)) {
        const auto gain = command.proposal.find("gain");
        if (gain != command.proposal.end() && gain->is_number() &&
            !music_goes_out(music_hold_off_, gain->get<double>(), context_.steady_now())) {
            continue; // a rise held back: the next state proposes it, if it still asks for it
        }
        // Proposed only once its entry is on disk: an entry kept in memory alone would stop the next
        // state from proposing it again, and would be reported "unknown" for a command never proposed.
        ledger_[command.id] = std::move(command.entry);
        try {
            save_locked();
        } catch (const LedgerWriteError&) {
            ledger_.erase(command.id);
            throw;
        }

        Json fields = Json::object();
        fields["version"] = game.broadcast_version;
        fields["commandId"] = command.id;
        context_.journal("backend-state-intent", fields);

        sent_at_[command.id] = context_.steady_now();
        context_.emit(std::move(command.proposal));
    }
    return outcome;
}

void SpeechEngine::note_players_cut_locked(const GameState& game) {
    const std::size_t count = game.player_count;
    if (count <= kMaxOverlayPlayers) {
        players_cut_from_ = 0;
        return;
    }
    if (count == players_cut_from_) {
        return; // said already; the same state is polled every cycle
    }
    players_cut_from_ = count;
    Json fields = Json::object();
    fields["gameId"] = game.game_id;
    fields["players"] = count;
    fields["kept"] = kMaxOverlayPlayers;
    context_.journal("overlay-players-cut", fields);
}

void SpeechEngine::invalidate() {
    std::lock_guard<std::mutex> guard(lock_);
    if (last_public_.is_null()) {
        return;
    }
    last_public_["stale"] = true;
    context_.publish(last_public_);
}

void SpeechEngine::send_receipts(BackendChannel& channel, const ReceiptBudget& budget) {
    std::size_t posted = 0;
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::vector<std::string> overdue = overdue_commands(ledger_, sent_at_, context_.steady_now());
        for (const std::string& id : overdue) {
            ledger_[id]["status"] = "unknown";
            sent_at_.erase(id);
        }
        if (!overdue.empty()) {
            save_locked();
        }
        keys = unreported_commands(ledger_);
    }

    for (const std::string& id : keys) {
        Json entry;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto found = ledger_.find(id);
            if (found == ledger_.end()) {
                continue; // given up meanwhile (the ledger's bound)
            }
            entry = *found;
        }
        const std::string game_id = entry.value("gameId", "");
        ReceiptPause& pause = receipt_pauses_[game_id];
        if (context_.steady_now() < pause.until) {
            continue; // this game's receipts wait, in their order
        }

        const std::optional<Receipt> receipt = receipt_for(id, entry);
        if (receipt && (posted >= budget.count || context_.steady_now() >= budget.until)) {
            break; // this cycle's share is spent: the state poll comes first
        }
        if (receipt) {
            ++posted;
        }
        const ReceiptOutcome outcome =
            receipt_outcome(receipt ? post_receipt(channel, game_id, *receipt)
                                    : ReceiptAttempt{ReceiptAttempt::Kind::unsendable, 0, std::nullopt});
        if (outcome.kind == ReceiptOutcome::Kind::later) {
            pause_receipts(pause, outcome.status, outcome.retry_after_ms);
            continue;
        }

        pause = ReceiptPause{};
        std::lock_guard<std::mutex> guard(lock_);
        if (!ledger_.contains(id)) {
            continue; // given up while its receipt was on the way: nothing is left to mark
        }
        Json fields = Json::object();
        fields["commandId"] = id;
        if (outcome.kind == ReceiptOutcome::Kind::received) {
            ledger_[id]["received"] = true;
            save_locked();
            fields["status"] = receipt->status;
            context_.journal("backend-receipt-confirmed", fields);
        } else {
            ledger_[id]["refused"] = outcome.status;
            save_locked();
            fields["status"] = outcome.status;
            fields["gameId"] = game_id;
            context_.journal("backend-receipt-refused", fields);
        }
    }
}

void SpeechEngine::pause_receipts(ReceiptPause& pause, const Json& status,
                                  std::optional<std::int64_t> retry_after_ms) {
    ++pause.failures;
    const std::int64_t delay = retry_delay_ms(pause.failures, retry_after_ms, context_.receipt_retry_first_ms,
                                              context_.receipt_retry_limit_ms);
    pause.until = context_.steady_now() + delay;
    Json fields = Json::object();
    fields["status"] = status;
    fields["request"] = "receipts";
    fields["retryInMs"] = delay;
    context_.journal("backend-unavailable", fields);
}

Json SpeechEngine::ledger() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ledger_;
}

} // namespace helper
