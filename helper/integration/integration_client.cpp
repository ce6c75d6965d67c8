#include "integration_client.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "backend/backend_transport.hpp"
#include "credentials/credential_store.hpp"
#include "runtime/durable_file.hpp"
#include "runtime/output.hpp"
#include "overlay/public_state.hpp"
#include "engine/speech_engine.hpp"

namespace helper {

namespace {

constexpr const char* kConnected = "Подключено";
// The "reason" of a "backend-hold" that is the helper's own: it cannot write its files.
constexpr const char* kHelperWriteFailed = "helper-write-failed";

// A required, non-empty text of the configuration.
std::string required_setting(const Json& configuration, const char* key, const char* error) {
    const auto it = configuration.find(key);
    if (it == configuration.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        throw std::runtime_error(error);
    }
    return it->get<std::string>();
}

std::string optional_text(const Json& configuration, const char* key, const std::string& fallback) {
    const auto it = configuration.find(key);
    return it != configuration.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool non_empty_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

} // namespace

bool bindings_allow_worker(const Json& configuration) {
    const auto bindings = configuration.find("bindings");
    if (bindings == configuration.end()) {
        return true;
    }
    if (!bindings->is_object()) {
        return false;
    }
    const auto audio = bindings->find("audioUUIDs");
    return non_empty_text(*bindings, "sceneUUID") && non_empty_text(*bindings, "musicUUID") &&
           audio != bindings->end() && audio->is_array() && !audio->empty();
}

IntegrationClient::IntegrationClient(Context context)
    : context_(std::move(context)), contact_(context_.steady_now(), context_.timing.contact_limit.count()) {
    const std::string url = required_setting(context_.configuration, "backendURL", "missing_backend_url");
    if (const std::string problem = backend_url_problem(url); !problem.empty()) {
        context_.journal("backend-url-refused", Json{{"reason", problem}});
        throw std::runtime_error(
            problem + ": " + url +
            (problem == "insecure_backend_url"
                 ? ": the device token would cross the network in the clear; use https:// "
                   "(plain http:// only to 127.0.0.1, ::1 or localhost)"
                 : ": backendURL must be an http:// or https:// address with a host"));
    }
    account_ = required_setting(context_.configuration, "keychainAccount", "missing_keychain_account");
    transport_ = std::make_unique<BackendTransport>(
        url, account_, context_.store, optional_text(context_.configuration, "backendCAFile", ""));
    game_id_ = optional_text(context_.configuration, "gameId", "");

    const std::string night_mode = optional_text(context_.configuration, "nightMode", "closed");
    engine_ = std::make_unique<SpeechEngine>(SpeechEngine::Context{
        context_.root, context_.emit, context_.publish, context_.journal, Json(transport_->base_url()),
        night_mode.empty() ? std::string("closed") : night_mode, now_ms, steady_ms,
        context_.timing.receipt_retry_first.count(), context_.timing.receipt_retry_limit.count()});

    if (!bindings_allow_worker(context_.configuration)) {
        context_.journal("operator-source-setup-required", Json::object());
        return;
    }
    worker_ = std::thread([this] { run(); });
    contact_watch_ = std::thread([this] { watch_contact(); });
}

IntegrationClient::~IntegrationClient() {
    stop();
}

void IntegrationClient::authority(const Json& message) {
    engine_->authority(message);
}

void IntegrationClient::acknowledge(const Json& message) {
    engine_->acknowledge(message);
}

void IntegrationClient::stop() {
    {
        std::lock_guard<std::mutex> guard(stop_lock_);
        stopping_ = true;
    }
    stop_wake_.notify_all();
    // A request in progress ends now rather than at its time-out.
    transport_->cancel();
    if (worker_.joinable()) {
        worker_.join();
    }
    if (contact_watch_.joinable()) {
        contact_watch_.join();
    }
}

void IntegrationClient::busy() {
    if (context_.watch) {
        context_.watch->busy(context_.steady_now());
    }
}

void IntegrationClient::run() {
    std::unique_lock<std::mutex> guard(stop_lock_);
    while (!stopping_) {
        guard.unlock();
        busy();
        cycle();
        if (context_.watch) {
            context_.watch->idle();
        }
        guard.lock();
        stop_wake_.wait_for(guard, context_.timing.cycle, [this] { return stopping_; });
    }
}

void IntegrationClient::watch_contact() {
    std::unique_lock<std::mutex> guard(stop_lock_);
    while (!stop_wake_.wait_for(guard, context_.timing.contact_check, [this] { return stopping_; })) {
        guard.unlock();
        check_contact();
        guard.lock();
    }
}

void IntegrationClient::check_contact() {
    const std::int64_t now = context_.steady_now();
    std::vector<Json> out;
    {
        std::lock_guard<std::mutex> guard(contact_lock_);
        std::optional<Json> hold = contact_.overdue(now);
        if (!hold) {
            hold_asked_ = false;
            return;
        }
        // Asked again every cycle's time while it lasts, as the worker did at the end of every cycle. The
        // HOLD goes first, so that the plug-in latches with its reason before it hears the game is lost.
        if (!hold_asked_ || now - hold_asked_at_ >= context_.timing.cycle.count()) {
            hold_asked_ = true;
            hold_asked_at_ = now;
            out.push_back(std::move(*hold));
        }
        not_followed_locked(out);
        if (out.empty()) {
            return;
        }
    }
    engine_->invalidate();
    for (Json& message : out) {
        context_.emit(std::move(message));
    }
}

void IntegrationClient::followed(std::int64_t now_ms) {
    {
        std::lock_guard<std::mutex> guard(contact_lock_);
        contact_.reached(now_ms);
        following_ = true;
    }
    context_.emit(Json{{"type", "game"}, {"followed", true}});
}

void IntegrationClient::contact_failed(ContactFailure failure, std::int64_t now_ms) {
    std::lock_guard<std::mutex> guard(contact_lock_);
    contact_.failed(failure, now_ms);
}

void IntegrationClient::hold_and_lose(Json hold) {
    std::vector<Json> out{std::move(hold)};
    {
        std::lock_guard<std::mutex> guard(contact_lock_);
        not_followed_locked(out);
    }
    for (Json& message : out) {
        context_.emit(std::move(message));
    }
}

void IntegrationClient::not_followed_locked(std::vector<Json>& out) {
    if (following_) {
        following_ = false;
        out.push_back(Json{{"type", "game"}, {"followed", false}});
    }
}

void IntegrationClient::cycle() {
    try {
        if (context_.steady_now() < next_request_) {
            // The backend asked for a pause; the contact rule still applies.
        } else if (!transport_->has_token() || game_id_.empty()) {
            pairing_step();
            // Answered, and an approval taken as far as it goes: pairing waits for a person, so an
            // answered pairing request or poll keeps the contact rule quiet, however long the operator
            // takes. It is not a followed game: the plug-in grants no AUTO on it.
            std::lock_guard<std::mutex> guard(contact_lock_);
            contact_.reached(context_.steady_now());
        } else {
            polling_step();
        }
    } catch (const HttpError& error) {
        context_.journal("backend-unavailable", Json{{"status", error.status()}});
        if (error.retry_after_ms()) {
            next_request_ = context_.steady_now() + *error.retry_after_ms();
        }
        if (error.status() == 401 || error.status() == 403) {
            contact_failed(ContactFailure::refused, context_.steady_now());
            hold_and_lose(backend_hold(ContactFailure::refused));
        } else {
            contact_failed(ContactFailure::unreachable, context_.steady_now());
        }
        if (error.status() == 404 && pairing_) {
            pairing_.reset();
        }
    } catch (const LedgerWriteError& error) {
        // Not the backend's fault, and no contact lost: the automation cannot record what it proposes,
        // so the plug-in is asked for HOLD now, every cycle until a write succeeds again.
        context_.journal("ledger-write-failed", Json{{"error", error.what()}});
        context_.emit(Json{{"type", "backend-hold"}, {"reason", kHelperWriteFailed}});
    } catch (const CredentialError&) {
        // The backend answered (an approval), but the token could not be kept: the next cycle polls the
        // same pairing again. Its text is no business of the journal.
        context_.journal("backend-unavailable", Json{{"status", "transport_or_contract"}});
        contact_failed(ContactFailure::credential_store, context_.steady_now());
    } catch (const std::exception&) {
        // The error's text is not journalled: a transport message is no business of the journal, and the
        // status says what kind of failure it was.
        context_.journal("backend-unavailable", Json{{"status", "transport_or_contract"}});
        contact_failed(ContactFailure::unreachable, context_.steady_now());
    }
}

void IntegrationClient::pairing_step() {
    if (!pairing_) {
        const Json answer = transport_->request(pairing_request());
        try {
            pairing_ = read_pairing(answer);
        } catch (const ContractError& error) {
            if (error.field() == "code" && error.code().rfind("pairing_code_", 0) == 0) {
                // Never passed on: the plug-in shows the code as it is, in one line of the protocol.
                const auto code = answer.find("code");
                context_.journal("pairing-code-refused",
                                 Json{{"reason", error.code()},
                                      {"bytes", code->is_string() ? code->get_ref<const std::string&>().size()
                                                                  : code->dump().size()}});
            }
            throw;
        }
        context_.emit(Json{{"type", "pairing"}, {"code", pairing_->code}});
    }
    const PairingPoll poll = read_pairing_poll(transport_->request(pairing_poll_request(*pairing_)));
    if (!poll.approved) {
        return;
    }
    busy(); // a step of its own: the credential store's tool or service, then the configuration's write
    context_.store.save_token(account_, poll.device_token);
    transport_->set_token(poll.device_token);
    game_id_ = poll.game_id;
    pairing_.reset();
    context_.configuration["gameId"] = game_id_;
    if (!write_configuration()) {
        return;
    }
    context_.emit(Json{{"type", "pairing"}, {"code", kConnected}});
    context_.journal("device-paired", Json{{"gameId", game_id_}});
}

void IntegrationClient::polling_step() {
    const std::int64_t started = context_.steady_now();
    const Json state = transport_->request(state_request(game_id_));
    const std::int64_t answered = context_.steady_now();
    // Only a fresh state the engine has processed counts as contact: answers that break the contract
    // (reconcile throws), that go back to an older state, or that are stale keep the contact rule running
    // towards HOLD, a stale one with its cause as the reason. A new state that is stale for its times
    // (late, or stamped by clocks that disagree) asks for HOLD at once: what it asks for is not followed.
    Reconciled outcome;
    try {
        outcome = engine_->reconcile(state, answered - started);
    } catch (const LedgerWriteError&) {
        // A state came; only the helper's own disk failed. No contact lost, but nothing followed either:
        // the plug-in is not told the game is followed while nothing can be proposed.
        std::lock_guard<std::mutex> guard(contact_lock_);
        contact_.reached(answered);
        throw;
    }
    if (outcome.fresh()) {
        followed(answered);
    } else if (outcome) {
        const ContactFailure failure = outcome.staleness == Staleness::clock_off ? ContactFailure::clock_off
                                       : outcome.staleness == Staleness::late    ? ContactFailure::late
                                                                                 : ContactFailure::link_slow;
        contact_failed(failure, answered);
        if (outcome.changed && failure != ContactFailure::link_slow) {
            hold_and_lose(backend_hold(failure));
        }
    }
    // Receipts take their share of the cycle after the state poll, so that a backlog of them, answered
    // slowly, never keeps the next poll waiting.
    engine_->send_receipts(*transport_,
                           ReceiptBudget{context_.timing.receipts_per_cycle,
                                         context_.steady_now() + context_.timing.receipt_share.count()});
}

bool IntegrationClient::write_configuration() {
    // The plug-in writes this file too (the setup dialog's bindings, at any time): its content as it is now
    // gets the game id, so that nothing saved since the helper started is reverted. Only when it can no
    // longer be read does the configuration read at start stand in for it.
    const auto file = context_.root / "integration-config.json";
    Json configuration = context_.configuration;
    try {
        if (auto current = read_json_object_file(file)) {
            configuration = std::move(*current);
        }
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "integration_config_reread_failed: %s\n", error.what());
    }
    configuration["gameId"] = game_id_;
    const std::string error =
        write_file_durably(file, context_.root / "integration-config.tmp", dump_spaced(configuration) + "\n");
    if (!error.empty()) {
        std::fprintf(stderr, "integration_config_write_failed: %s\n", error.c_str());
        return false;
    }
    return true;
}

} // namespace helper
