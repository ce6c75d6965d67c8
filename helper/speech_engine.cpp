#include "speech_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend_contract.hpp"
#include "backend_retry.hpp"
#include "backend_transport.hpp"
#include "durable_file.hpp"
#include "output.hpp"
#include "projections.hpp"
#include "public_state.hpp"

namespace helper {

namespace {

constexpr const char* kLedgerFile = "integration-ledger.json";
constexpr const char* kLedgerTemporary = "integration-ledger.tmp";

std::string as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string speaker_line(const std::optional<Speaker>& speaker) {
    if (!speaker) {
        return "Ожидание речи";
    }
    return as_text(speaker->seat_number) + ". " + as_text(speaker->display_name);
}

bool is_status(const Json& entry, const char* status) {
    const auto it = entry.find("status");
    return it != entry.end() && *it == status;
}

} // namespace

bool is_stale(double server_age_ms, std::int64_t roundtrip_ms) {
    return server_age_ms > static_cast<double>(SpeechEngine::kMaxServerAgeMs) ||
           server_age_ms < static_cast<double>(SpeechEngine::kMinServerAgeMs) ||
           roundtrip_ms > SpeechEngine::kMaxRoundTripMs;
}

std::int64_t remaining_ms(bool running, std::int64_t remaining_at_anchor_ms, double server_age_ms,
                          std::int64_t roundtrip_ms) {
    // The backend's numbers can be anything a JSON number can be: the arithmetic is done on bounded
    // values, so that no conversion or subtraction overflows.
    constexpr double kLimit = 1.0e15; // milliseconds, some 30,000 years; exact in a double and an int64
    std::int64_t remaining = std::clamp<std::int64_t>(remaining_at_anchor_ms, 0, kLimit);
    if (running) {
        const double age = std::isnan(server_age_ms) ? 0.0 : std::clamp(server_age_ms, 0.0, kLimit);
        remaining -= static_cast<std::int64_t>(std::floor(age)) +
                     std::clamp<std::int64_t>(roundtrip_ms, 0, kLimit) / 2;
    }
    return std::max<std::int64_t>(remaining, 0);
}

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
    for (auto& [id, entry] : ledger_.items()) {
        if (entry.is_object() && is_status(entry, "pending")) {
            entry["status"] = "unknown";
        }
    }
}

void SpeechEngine::drop_old_settled_locked() {
    const auto settled = [](const Json& entry) {
        return entry.is_object() && (entry.value("received", false) == true || entry.contains("refused"));
    };
    std::size_t count = 0;
    for (const auto& entry : ledger_) {
        count += settled(entry) ? 1 : 0;
    }
    // The ledger keeps the order in which the entries were added: the oldest go first.
    for (auto it = ledger_.begin(); count > kKeptSettled && it != ledger_.end();) {
        if (settled(*it)) {
            it = ledger_.erase(it);
            --count;
        } else {
            ++it;
        }
    }
}

void SpeechEngine::save_locked() {
    drop_old_settled_locked();
    const std::string error = write_file_durably(context_.root / kLedgerFile,
                                                 context_.root / kLedgerTemporary, dump_escaped(ledger_));
    if (!error.empty()) {
        throw std::runtime_error("ledger_write_failed: " + error);
    }
}

void SpeechEngine::authority(const Json& message) {
    const auto epoch = message.find("epoch");
    const auto hold = message.find("hold");
    std::lock_guard<std::mutex> guard(lock_);
    epoch_ = epoch != message.end() && epoch->is_number_integer() ? epoch->get<std::int64_t>() : -1;
    hold_ = hold != message.end() && hold->is_boolean() && hold->get<bool>();
}

void SpeechEngine::acknowledge(const Json& message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_string()) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto entry = ledger_.find(id->get<std::string>());
    if (entry == ledger_.end() || !entry->is_object() || !is_status(*entry, "pending")) {
        return;
    }
    const auto success = message.find("success");
    const auto actual = message.find("actual");
    const auto effects = message.find("effects");
    (*entry)["status"] = success != message.end() && *success == true ? "applied" : "unknown";
    (*entry)["actual"] = actual != message.end() && actual->is_number() ? *actual : Json();
    (*entry)["effects"] = effects != message.end() && !effects->is_null() ? *effects : Json::object();
    try {
        save_locked();
    } catch (const std::exception& error) {
        // The entry stays settled in memory; the next change writes the file again.
        std::fprintf(stderr, "%s\n", error.what());
    }
}

bool SpeechEngine::reconcile(const Json& state, std::int64_t roundtrip_ms) {
    std::lock_guard<std::mutex> guard(lock_);

    const Fields top(state, "");
    const std::int64_t version = top.required_integer("broadcastVersion");
    const std::int64_t presentation = top.integer_or("presentationRevision", 0);
    if (version < last_version_ || (version == last_version_ && presentation < last_presentation_)) {
        return false;
    }
    last_version_ = version;
    last_presentation_ = presentation;

    const GameState game = read_game_state(state);
    const double server_age = game.server_now_ms - game.accepted_at_ms;
    const bool stale = is_stale(server_age, roundtrip_ms);
    const std::int64_t now = context_.now();

    Json published = Json::object();
    published["gameId"] = game.game_id;
    published["version"] = version;
    published["player"] = speaker_line(game.speaker);
    published["running"] = game.timer.running;
    published["remainingMs"] =
        remaining_ms(game.timer.running, game.timer.remaining_at_anchor_ms, server_age, roundtrip_ms);
    published["anchorMs"] = now;
    published["synthetic"] = false;
    published["stale"] = stale;
    const Json overlay = overlay_state(state, context_.backend_url);
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        published[it.key()] = it.value();
    }
    last_public_ = published;
    context_.publish(published);
    if (stale) {
        return true;
    }

    const Json intents = command_intents(state, epoch_, context_.night_mode);

    for (const Json& intent : intents) {
        const std::string id = intent.at("id").get<std::string>();
        const auto action = intent.find("action");
        const bool privacy = action != intent.end() && *action == "privacy";
        if (hold_ && !privacy) {
            continue;
        }
        if (ledger_.contains(id)) {
            continue;
        }
        Json entry = Json::object();
        entry["gameId"] = game.game_id;
        entry["version"] = version;
        entry["status"] = "pending";
        entry["actual"] = nullptr;
        entry["sentAt"] = now;
        ledger_[id] = std::move(entry);
        save_locked();

        Json fields = Json::object();
        fields["version"] = version;
        fields["commandId"] = id;
        context_.journal("backend-state-intent", fields);

        Json proposal = Json::object();
        proposal["type"] = "propose";
        proposal["epoch"] = epoch_;
        proposal["due"] = now;
        proposal["expires"] = now + kProposalLifetimeMs;
        for (auto it = intent.begin(); it != intent.end(); ++it) {
            proposal[it.key()] = it.value();
        }
        context_.emit(std::move(proposal));
    }
    return true;
}

void SpeechEngine::invalidate() {
    std::lock_guard<std::mutex> guard(lock_);
    if (last_public_.is_null()) {
        return;
    }
    // last_order_ is left alone, so the same state, fetched again, is not older and can replace
    // this one.
    last_public_["stale"] = true;
    context_.publish(last_public_);
}

void SpeechEngine::send_receipts(BackendChannel& channel) {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::int64_t now = context_.now();
        for (auto& [id, entry] : ledger_.items()) {
            if (entry.is_object() && is_status(entry, "pending") &&
                now - entry.value("sentAt", std::int64_t{0}) > kAcknowledgementTimeoutMs) {
                entry["status"] = "unknown";
                save_locked();
            }
        }
        for (const auto& [id, entry] : ledger_.items()) {
            if (entry.is_object() && !is_status(entry, "pending") && entry.value("received", false) != true &&
                !entry.contains("refused")) {
                keys.push_back(id);
            }
        }
    }

    for (const std::string& id : keys) {
        Json entry;
        {
            std::lock_guard<std::mutex> guard(lock_);
            entry = ledger_.at(id);
        }
        const std::string game_id = entry.value("gameId", "");
        ReceiptPause& pause = receipt_pauses_[game_id];
        if (context_.steady_now() < pause.until) {
            continue; // this game's receipts wait, in their order
        }

        Receipt receipt;
        receipt.command_id = id;
        receipt.broadcast_version = entry.value("version", std::int64_t{0});
        receipt.status = entry.value("status", "unknown");
        receipt.actual_volume = entry.contains("actual") ? entry["actual"] : Json();
        Json refused; // why the entry is set aside, if it is
        try {
            receipt.effects = receipt_effects(entry.contains("effects") ? entry["effects"] : Json());
        } catch (const ContractError&) {
            refused = "invalid_effects";
        }

        if (refused.is_null()) {
            try {
                // The network request runs without the engine lock.
                channel.request(receipt_request(game_id, receipt));
            } catch (const HttpError& error) {
                if (is_final_refusal(error.status())) {
                    refused = error.status();
                } else {
                    pause_receipts(pause, error.status(), error.retry_after_ms());
                    continue;
                }
            } catch (const std::exception&) {
                pause_receipts(pause, "transport_or_contract", std::nullopt);
                continue;
            }
        }

        pause = ReceiptPause{};
        std::lock_guard<std::mutex> guard(lock_);
        Json fields = Json::object();
        fields["commandId"] = id;
        if (refused.is_null()) {
            ledger_[id]["received"] = true;
            save_locked();
            fields["status"] = receipt.status;
            context_.journal("backend-receipt-confirmed", fields);
        } else {
            ledger_[id]["refused"] = refused;
            save_locked();
            fields["status"] = refused;
            fields["gameId"] = game_id;
            context_.journal("backend-receipt-refused", fields);
        }
    }
}

void SpeechEngine::pause_receipts(ReceiptPause& pause, const Json& status,
                                  std::optional<std::int64_t> retry_after_ms) {
    // Counted before the delay is worked out, so the first failure passes 1 to retry_delay_ms.
    ++pause.failures;
    const std::int64_t delay = retry_delay_ms(pause.failures, retry_after_ms, context_.receipt_retry_first_ms,
                                              context_.receipt_retry_limit_ms);
    // On the steady clock, as in the check in send_receipts, so a step of the wall clock neither
    // shortens nor stretches the pause.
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
