#include "speech_decisions.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/backend_retry.hpp"
#include "json/json_values.hpp"
#include "projections.hpp"

namespace helper {

namespace {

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

bool is_pending(const Json& entry) {
    return entry.is_object() && is_status(entry, "pending");
}

bool is_settled(const Json& entry) {
    return entry.is_object() && (entry.value("received", false) == true || entry.contains("refused"));
}

} // namespace

Authority read_authority(const Json& message) {
    const auto epoch = message.find("epoch");
    const auto hold = message.find("hold");
    Authority authority;
    authority.epoch = epoch != message.end() && epoch->is_number_integer() ? epoch->get<std::int64_t>() : -1;
    authority.hold = hold != message.end() && hold->is_boolean() && hold->get<bool>();
    return authority;
}

bool is_older(const StateOrder& state, const StateOrder& last) {
    return state.version < last.version ||
           (state.version == last.version && state.presentation < last.presentation);
}

bool same_order(const StateOrder& a, const StateOrder& b) {
    return a.version == b.version && a.presentation == b.presentation;
}

Staleness staleness(double server_age_ms, std::int64_t roundtrip_ms, bool seen_fresh) {
    // A NaN age (no usable clock at all) is the clock's too.
    if (!(server_age_ms >= static_cast<double>(kMinServerAgeMs))) {
        return Staleness::clock_off;
    }
    if (server_age_ms > static_cast<double>(kMaxServerAgeMs) && !seen_fresh) {
        return Staleness::late;
    }
    return roundtrip_ms > kMaxRoundTripMs ? Staleness::link_slow : Staleness::fresh;
}

bool is_stale(double server_age_ms, std::int64_t roundtrip_ms, bool seen_fresh) {
    return staleness(server_age_ms, roundtrip_ms, seen_fresh) != Staleness::fresh;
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

Publication publication(const GameState& game, std::int64_t roundtrip_ms, std::int64_t now,
                        const Json& backend_url, bool seen_fresh) {
    const double server_age = game.server_now_ms - game.accepted_at_ms;
    Publication out;
    out.staleness = staleness(server_age, roundtrip_ms, seen_fresh);
    out.stale = out.staleness != Staleness::fresh;

    Json& published = out.state;
    published = Json::object();
    published["gameId"] = game.game_id;
    published["version"] = game.broadcast_version;
    published["player"] = speaker_line(game.speaker);
    published["running"] = game.timer.running;
    published["remainingMs"] =
        remaining_ms(game.timer.running, game.timer.remaining_at_anchor_ms, server_age, roundtrip_ms);
    published["anchorMs"] = now;
    published["synthetic"] = false;
    published["stale"] = out.stale;
    const Json overlay = overlay_state(game, backend_url);
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        published[it.key()] = it.value();
    }
    return out;
}

std::vector<NewCommand> commands_to_propose(const GameState& game, const Authority& authority,
                                            const Json& ledger, std::string_view night_mode,
                                            std::int64_t now) {
    std::vector<NewCommand> commands;
    for (const Json& intent : command_intents(game, authority.epoch, night_mode)) {
        std::string id = intent.at("id").get<std::string>();
        const auto action = intent.find("action");
        const bool privacy = action != intent.end() && *action == "privacy";
        if ((authority.hold && !privacy) || ledger.contains(id)) {
            continue;
        }
        NewCommand command;
        command.entry = Json::object();
        command.entry["gameId"] = game.game_id;
        command.entry["version"] = game.broadcast_version;
        command.entry["status"] = "pending";
        command.entry["actual"] = nullptr;
        command.entry["sentAt"] = now;

        command.proposal = Json::object();
        command.proposal["type"] = "propose";
        command.proposal["epoch"] = authority.epoch;
        command.proposal["due"] = now;
        command.proposal["expires"] = now + kProposalLifetimeMs;
        for (auto it = intent.begin(); it != intent.end(); ++it) {
            command.proposal[it.key()] = it.value();
        }
        command.id = std::move(id);
        commands.push_back(std::move(command));
    }
    return commands;
}

bool music_goes_out(MusicHoldOff& hold_off, double gain, std::int64_t steady_now) {
    if (!hold_off.proposed || gain <= *hold_off.proposed) {
        hold_off.proposed = gain;
        hold_off.rise_asked_since.reset();
        return true;
    }
    if (!hold_off.rise_asked_since) {
        hold_off.rise_asked_since = steady_now;
    }
    if (steady_now - *hold_off.rise_asked_since < kRiseHoldOffMs) {
        return false;
    }
    hold_off.proposed = gain;
    hold_off.rise_asked_since.reset();
    return true;
}

std::optional<EntryUpdate> acknowledged(const Json& ledger, const Json& message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_string()) {
        return std::nullopt;
    }
    const auto entry = ledger.find(id->get<std::string>());
    if (entry == ledger.end() || !is_pending(*entry)) {
        return std::nullopt;
    }
    const auto success = message.find("success");
    const auto actual = message.find("actual");
    const auto effects = message.find("effects");
    EntryUpdate update{id->get<std::string>(), *entry};
    update.entry["status"] = success != message.end() && *success == true ? "applied" : "unknown";
    update.entry["actual"] = actual != message.end() && actual->is_number() ? *actual : Json();
    update.entry["effects"] = effects != message.end() && !effects->is_null() ? *effects : Json::object();
    return update;
}

bool ledger_has_version(const Json& ledger, std::string_view game_id, std::int64_t version) {
    for (const auto& [id, entry] : ledger.items()) {
        if (!entry.is_object()) {
            continue;
        }
        const auto game = entry.find("gameId");
        const auto number = entry.find("version");
        if (game != entry.end() && game->is_string() && game->get_ref<const std::string&>() == game_id &&
            number != entry.end() && number->is_number_integer() && number->get<std::int64_t>() == version) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> pending_commands(const Json& ledger) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : ledger.items()) {
        if (is_pending(entry)) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> overdue_commands(const Json& ledger, const std::map<std::string, std::int64_t>& sent,
                                          std::int64_t steady_now) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : ledger.items()) {
        if (!is_pending(entry)) {
            continue;
        }
        const auto at = sent.find(id);
        if (at == sent.end() || steady_now - at->second > kAcknowledgementTimeoutMs) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> unreported_commands(const Json& ledger) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : ledger.items()) {
        if (entry.is_object() && !is_status(entry, "pending") && entry.value("received", false) != true &&
            !entry.contains("refused")) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> settled_to_drop(const Json& ledger, std::size_t kept) {
    std::size_t count = 0;
    for (const auto& entry : ledger) {
        count += is_settled(entry) ? 1 : 0;
    }
    // The ledger keeps the order in which the entries were added: the oldest go first.
    std::vector<std::string> ids;
    for (auto it = ledger.begin(); count > kept && it != ledger.end(); ++it) {
        if (is_settled(*it)) {
            ids.push_back(it.key());
            --count;
        }
    }
    return ids;
}

std::vector<std::string> unreported_to_give_up(const Json& ledger, std::size_t kept) {
    std::vector<std::string> ids = unreported_commands(ledger);
    ids.resize(ids.size() > kept ? ids.size() - kept : 0);
    return ids;
}

std::optional<Receipt> receipt_for(const std::string& id, const Json& entry) {
    Receipt receipt;
    receipt.command_id = id;
    receipt.broadcast_version = entry.value("version", std::int64_t{0});
    receipt.status = entry.value("status", "unknown");
    receipt.actual_volume = entry.contains("actual") ? entry["actual"] : Json();
    try {
        receipt.effects = receipt_effects(entry.contains("effects") ? entry["effects"] : Json());
    } catch (const ContractError&) {
        return std::nullopt;
    }
    return receipt;
}

ReceiptOutcome receipt_outcome(const ReceiptAttempt& attempt) {
    switch (attempt.kind) {
    case ReceiptAttempt::Kind::accepted:
        return ReceiptOutcome{ReceiptOutcome::Kind::received, Json(), std::nullopt};
    case ReceiptAttempt::Kind::unsendable:
        return ReceiptOutcome{ReceiptOutcome::Kind::refused, "invalid_effects", std::nullopt};
    case ReceiptAttempt::Kind::http_error:
        if (is_final_refusal(attempt.status)) {
            return ReceiptOutcome{ReceiptOutcome::Kind::refused, attempt.status, std::nullopt};
        }
        return ReceiptOutcome{ReceiptOutcome::Kind::later, attempt.status, attempt.retry_after_ms};
    case ReceiptAttempt::Kind::failed:
        break;
    }
    return ReceiptOutcome{ReceiptOutcome::Kind::later, "transport_or_contract", std::nullopt};
}

} // namespace helper
