#include "simulator.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

#include <httplib.h>

#include "certificates.hpp"

namespace simulator {

namespace {

using Clock = std::chrono::steady_clock;

std::string random_text(std::size_t length, const char* alphabet) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    const std::string letters(alphabet);
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += letters[pick(generator)];
    }
    return text;
}

constexpr const char* kHex = "0123456789abcdef";

void send_json(httplib::Response& response, const Json& body, int status = 200) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& response, int status, const char* code) {
    send_json(response, Json{{"error", code}}, status);
}

// The request body as a JSON object; nullopt when it is not one.
std::optional<Json> body_object(const httplib::Request& request) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return std::nullopt;
    }
    return body;
}

} // namespace

std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Fault fault_from_json(const Json& body) {
    Fault fault;
    fault.route = body.value("route", "any");
    fault.status = body.value("status", 0);
    const std::string kind = body.value("kind", "");
    fault.non_json = kind == "non-json";
    fault.silence = kind == "silence";
    fault.delay_ms = kind == "slow" ? body.value("delayMs", 4000) : 0;
    fault.count = body.value("count", -1);
    return fault;
}

BackendSimulator::BackendSimulator(Options options) : options_(std::move(options)) {
    if (options_.time_scale <= 0) {
        options_.time_scale = 1.0;
    }
    paused_ = options_.paused;
    std::lock_guard<std::mutex> guard(lock_);
    enter_step_locked(0);
}

BackendSimulator::~BackendSimulator() {
    stop();
}

int BackendSimulator::start() {
    if (options_.scheme == "https") {
        const CertificateFiles files = ensure_certificates(options_.cert_dir);
        server_ = std::make_unique<httplib::SSLServer>(files.server.c_str(), files.server_key.c_str());
    } else if (options_.scheme == "http") {
        server_ = std::make_unique<httplib::Server>();
    } else {
        throw std::runtime_error("unknown scheme: " + options_.scheme);
    }
    if (!server_->is_valid()) {
        throw std::runtime_error("server_setup_failed");
    }
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(1);
    install_routes();
    port_ = options_.port == 0 ? server_->bind_to_any_port("127.0.0.1")
                               : (server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port_ <= 0) {
        throw std::runtime_error("bind_failed");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that has begun its accept loop: wait for that (connections made meanwhile
    // already queue on the bound socket).
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!server_->is_running()) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("server_start_failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port_;
}

void BackendSimulator::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    faults_changed_.notify_all();
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string BackendSimulator::url() const {
    return options_.scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path BackendSimulator::ca_file() const {
    return certificate_files(options_.cert_dir).ca;
}

void BackendSimulator::install_routes() {
    using httplib::Request;
    using httplib::Response;
    server_->Post("/v1/broadcast/pairings", [this](const Request& q, Response& r) { handle_pairing(q, r); });
    server_->Post("/v1/broadcast/pairings/poll",
                  [this](const Request& q, Response& r) { handle_poll(q, r); });
    server_->Get(R"(/v1/broadcast/games/([^/]+)/state)",
                 [this](const Request& q, Response& r) { handle_state(q, r); });
    server_->Post(R"(/v1/broadcast/games/([^/]+)/receipts)",
                  [this](const Request& q, Response& r) { handle_receipt(q, r); });
    server_->Get(R"(/control/([a-z-]+))", [this](const Request& q, Response& r) { handle_control(q, r); });
    server_->Post(R"(/control/([a-z-]+))", [this](const Request& q, Response& r) { handle_control(q, r); });
}

std::optional<Fault> BackendSimulator::take_fault(const std::string& route) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->route != "any" && it->route != route) {
            continue;
        }
        Fault fault = *it;
        if (it->count > 0 && --it->count == 0) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

bool BackendSimulator::apply_fault(const std::string& route, httplib::Response& response) {
    std::unique_lock<std::mutex> guard(lock_);
    ++counts_[route];
    const auto fault = take_fault(route);
    if (!fault) {
        return false;
    }
    if (fault->silence) {
        // Holds the request until the fault is cleared or the simulator stops; the client times out first.
        faults_changed_.wait(guard, [this] {
            return stopping_ ||
                   std::none_of(faults_.begin(), faults_.end(), [](const Fault& f) { return f.silence; });
        });
        response.status = 503;
        return true;
    }
    if (fault->delay_ms > 0) {
        faults_changed_.wait_for(guard, std::chrono::milliseconds(fault->delay_ms),
                                 [this] { return stopping_; });
        return false;
    }
    if (fault->status != 0) {
        guard.unlock();
        send_error(response, fault->status, "injected");
        return true;
    }
    if (fault->non_json) {
        guard.unlock();
        response.status = 200;
        response.set_content("<html>upstream error</html>", "text/html");
        return true;
    }
    return false;
}

bool BackendSimulator::authorised(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string token = header.substr(prefix.size());
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
}

void BackendSimulator::enter_step_locked(std::size_t index) {
    const auto& script = game_script();
    step_ = std::min(index, script.size() - 1);
    step_started_ = Clock::now();
    accepted_at_ms_ = wall_ms();
    ++version_;
    if (step_ == 0) {
        table_ = Table{};
    }
    table_.apply(script[step_]);
}

void BackendSimulator::catch_up_locked(Clock::time_point now) {
    const auto& script = game_script();
    while (!paused_ && step_ + 1 < script.size()) {
        const auto duration = std::chrono::milliseconds(
            static_cast<std::int64_t>(static_cast<double>(script[step_].duration_ms) / options_.time_scale));
        if (now - step_started_ < duration) {
            break;
        }
        const auto next_start = step_started_ + duration;
        enter_step_locked(step_ + 1);
        // The next step began when this one ended, not when someone looked.
        accepted_at_ms_ -= std::chrono::duration_cast<std::chrono::milliseconds>(now - next_start).count();
        step_started_ = next_start;
    }
}

Json BackendSimulator::state_locked() {
    const std::int64_t now = wall_ms();
    if (!fixed_state_.is_null()) {
        Json state = fixed_state_;
        state["gameId"] = options_.game_id;
        if (!state.contains("serverNowMs")) {
            state["serverNowMs"] = now;
        }
        if (!state.contains("acceptedAtMs")) {
            state["acceptedAtMs"] = now;
        }
        return state;
    }
    catch_up_locked(Clock::now());
    return game_state(options_.game_id, version_, game_script()[step_], table_, accepted_at_ms_, now,
                      options_.time_scale);
}

void BackendSimulator::handle_pairing(const httplib::Request&, httplib::Response& response) {
    if (apply_fault("pairings", response)) {
        return;
    }
    Pairing pairing;
    pairing.id = "pairing-" + random_text(12, kHex);
    pairing.poll_token = random_text(32, kHex);
    pairing.code = random_text(3, "ABCDEFGHJKLMNPQRSTUVWXYZ") + "-" + random_text(3, "23456789");
    {
        std::lock_guard<std::mutex> guard(lock_);
        pairings_.push_back(pairing);
    }
    send_json(response,
              Json{{"code", pairing.code}, {"pairingId", pairing.id}, {"pollToken", pairing.poll_token}});
}

void BackendSimulator::handle_poll(const httplib::Request& request, httplib::Response& response) {
    if (apply_fault("poll", response)) {
        return;
    }
    const auto body = body_object(request);
    if (!body) {
        send_error(response, 400, "bad_request");
        return;
    }
    std::unique_lock<std::mutex> guard(lock_);
    const auto pairing = std::find_if(pairings_.begin(), pairings_.end(),
                                      [&](const Pairing& p) { return body->value("pairingId", "") == p.id; });
    if (pairing == pairings_.end()) {
        guard.unlock();
        send_error(response, 404, "pairing_not_found");
        return;
    }
    if (body->value("pollToken", "") != pairing->poll_token) {
        guard.unlock();
        send_error(response, 403, "poll_token_mismatch");
        return;
    }
    ++pairing->polls;
    if (options_.auto_approve_after > 0 && pairing->polls >= options_.auto_approve_after) {
        pairing->approved = true;
    }
    if (!pairing->approved) {
        guard.unlock();
        send_json(response, Json{{"approved", false}});
        return;
    }
    const std::string token = random_text(40, kHex);
    tokens_.push_back(token);
    issued_.push_back(token);
    guard.unlock();
    send_json(response, Json{{"approved", true}, {"deviceToken", token}, {"gameId", options_.game_id}});
}

bool BackendSimulator::admit_game_request(const std::string& route, const httplib::Request& request,
                                          httplib::Response& response) {
    if (apply_fault(route, response)) {
        return false;
    }
    if (!authorised(request)) {
        send_error(response, 401, "unauthorized");
        return false;
    }
    if (request.matches[1] != options_.game_id) {
        send_error(response, 404, "game_not_found");
        return false;
    }
    return true;
}

void BackendSimulator::handle_state(const httplib::Request& request, httplib::Response& response) {
    if (!admit_game_request("state", request, response)) {
        return;
    }
    Json state;
    {
        std::lock_guard<std::mutex> guard(lock_);
        state = state_locked();
    }
    send_json(response, state);
}

void BackendSimulator::handle_receipt(const httplib::Request& request, httplib::Response& response) {
    if (!admit_game_request("receipts", request, response)) {
        return;
    }
    const auto body = body_object(request);
    if (!body) {
        send_error(response, 400, "bad_request");
        return;
    }
    Json record = *body;
    record["receivedAtMs"] = wall_ms();
    {
        std::lock_guard<std::mutex> guard(lock_);
        receipts_.push_back(std::move(record));
    }
    send_json(response, Json{{"accepted", true}});
}

void BackendSimulator::handle_control(const httplib::Request& request, httplib::Response& response) {
    const std::string action = request.matches[1];
    const Json body = body_object(request).value_or(Json::object());
    if (action == "receipts") {
        send_json(response, receipts());
    } else if (action == "state") {
        if (request.method == "POST") {
            set_fixed_state(body.contains("state") ? body["state"] : Json());
        }
        send_json(response, current_state());
    } else if (action == "stats") {
        Json counts = Json::object();
        for (const auto& [route, count] : request_counts()) {
            counts[route] = count;
        }
        send_json(response, counts);
    } else if (action == "tokens") {
        send_json(response, Json(issued_tokens()));
    } else if (action == "approve") {
        approve_pairings();
        send_json(response, Json{{"ok", true}});
    } else if (action == "expire-pairings") {
        expire_pairings();
        send_json(response, Json{{"ok", true}});
    } else if (action == "revoke") {
        revoke_tokens();
        send_json(response, Json{{"ok", true}});
    } else if (action == "fault") {
        add_fault(fault_from_json(body));
        send_json(response, Json{{"ok", true}});
    } else if (action == "clear-faults") {
        clear_faults();
        send_json(response, Json{{"ok", true}});
    } else if (action == "advance") {
        send_json(response, Json{{"broadcastVersion", advance()}});
    } else if (action == "pause") {
        set_paused(body.value("paused", true));
        send_json(response, Json{{"ok", true}});
    } else {
        send_error(response, 404, "unknown_control");
    }
}

void BackendSimulator::approve_pairings() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& pairing : pairings_) {
        pairing.approved = true;
    }
}

void BackendSimulator::expire_pairings() {
    std::lock_guard<std::mutex> guard(lock_);
    pairings_.clear();
}

void BackendSimulator::revoke_tokens() {
    std::lock_guard<std::mutex> guard(lock_);
    tokens_.clear();
}

std::string BackendSimulator::issue_token() {
    const std::string token = random_text(40, kHex);
    std::lock_guard<std::mutex> guard(lock_);
    tokens_.push_back(token);
    issued_.push_back(token);
    return token;
}

void BackendSimulator::add_fault(const Fault& fault) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        faults_.push_back(fault);
    }
    faults_changed_.notify_all();
}

void BackendSimulator::clear_faults() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        faults_.clear();
    }
    faults_changed_.notify_all();
}

std::int64_t BackendSimulator::advance() {
    std::lock_guard<std::mutex> guard(lock_);
    catch_up_locked(Clock::now());
    const auto& script = game_script();
    enter_step_locked(step_ + 1 < script.size() ? step_ + 1 : 0);
    return version_;
}

void BackendSimulator::set_paused(bool paused) {
    std::lock_guard<std::mutex> guard(lock_);
    catch_up_locked(Clock::now());
    paused_ = paused;
    step_started_ = Clock::now();
}

void BackendSimulator::set_fixed_state(const Json& state) {
    std::lock_guard<std::mutex> guard(lock_);
    fixed_state_ = state.is_object() ? state : Json();
}

Json BackendSimulator::current_state() {
    std::lock_guard<std::mutex> guard(lock_);
    return state_locked();
}

Json BackendSimulator::receipts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return receipts_;
}

std::vector<std::string> BackendSimulator::issued_tokens() const {
    std::lock_guard<std::mutex> guard(lock_);
    return issued_;
}

std::map<std::string, int> BackendSimulator::request_counts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
}

} // namespace simulator
