#include "simulator.hpp"

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include <httplib.h>

#include "certificates.hpp"

namespace simulator {

namespace {

using Clock = std::chrono::steady_clock;

// Request bodies nest no deeper than this; a deeper one is refused like any other malformed body.
constexpr std::size_t kMaxBodyDepth = 64;

// Each server thread has its own generator, so no lock is needed here. The alphabet must not be
// empty, because size() - 1 would wrap around.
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

// Invalid UTF-8 is replaced instead of making dump() throw; text taken from request bodies, such
// as a stored receipt, can come back out through here.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_json(httplib::Response& response, const Json& body, int status = 200) {
    response.status = status;
    response.set_content(dump(body), "application/json");
}

void send_error(httplib::Response& response, int status, const char* code) {
    send_json(response, Json{{"error", code}}, status);
}

// Whether no array or object of a JSON text lies deeper than `limit` (brackets inside strings not counted).
bool nesting_within(const std::string& text, std::size_t limit) {
    // A plain scan without recursion, so its own cost does not grow with the nesting. With a limit
    // of 2, "[[1]]" passes and "[[[1]]]" stops at the third bracket.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and the second of two backslashes does not escape what follows.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The request body as a JSON object; nullopt when it is not one.
std::optional<Json> body_object(const httplib::Request& request) {
    // Checked before parsing, so that no deeply nested value is built that would later be copied
    // or dumped level by level.
    if (!nesting_within(request.body, kMaxBodyDepth)) {
        return std::nullopt;
    }
    // With exceptions turned off, the parser returns a discarded value for malformed text.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return std::nullopt;
    }
    return body;
}

// A field of the wrong type counts as missing, so callers get the fallback and never a type error.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::int64_t integer_or(const Json& object, const char* key, std::int64_t fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// Requires the key to be present. That keeps a missing field apart from an explicit null, which
// only is_number_or_null accepts.
bool has(const Json& object, const char* key, bool (*check)(const Json&)) {
    const auto it = object.find(key);
    return it != object.end() && check(*it);
}

bool is_boolean(const Json& value) {
    return value.is_boolean();
}
bool is_number(const Json& value) {
    return value.is_number();
}
bool is_number_or_null(const Json& value) {
    return value.is_number() || value.is_null();
}
bool is_text(const Json& value) {
    return value.is_string();
}

// Returns an empty string when nothing is wrong, otherwise the code of the first problem met. Null
// is a valid value for the effects as a whole; an object must carry every field checked here, so
// one without "cover" gives "effects_cover_invalid".
std::string effects_problem(const Json& effects) {
    if (effects.is_null()) {
        return {};
    }
    if (!effects.is_object()) {
        return "effects_invalid";
    }
    for (const char* key : {"cover", "filterPresent", "grayscale", "success"}) {
        if (!has(effects, key, is_boolean)) {
            return std::string("effects_") + key + "_invalid";
        }
    }
    if (!has(effects, "saturation", is_number_or_null)) {
        return "effects_saturation_invalid";
    }
    const auto audio = effects.find("audio");
    if (audio == effects.end() || !audio->is_array()) {
        return "effects_audio_invalid";
    }
    for (const auto& element : *audio) {
        if (!element.is_object() || !has(element, "uuid", is_text) || !has(element, "muted", is_boolean) ||
            !has(element, "volume", is_number)) {
            return "effects_audio_invalid";
        }
    }
    return {};
}

// Replaces the field at `pointer` of `answer` by the fault's change; the answer's text.
std::string transformed_text(Json answer, const Fault& fault) {
    const Json::json_pointer pointer(fault.at);
    if (fault.kind == "drop-field") {
        // The empty pointer names the whole answer, which has no parent to be erased from. When
        // the field is absent, the answer goes out unchanged.
        if (!pointer.empty() && answer.contains(pointer)) {
            // For "/timer/deadlineServerMs" the parent is "/timer" and the erased key
            // "deadlineServerMs"; in an array the last part of the pointer is the index.
            Json& parent = answer.at(pointer.parent_pointer());
            if (parent.is_object()) {
                parent.erase(pointer.back());
            } else if (parent.is_array()) {
                parent.erase(static_cast<std::size_t>(std::stoul(pointer.back())));
            }
        }
        return dump(answer);
    }
    if (fault.kind == "long-text") {
        // Indexing by pointer creates a missing object member, so this also adds a field that the
        // answer does not normally have.
        answer[pointer] = std::string(fault.bytes, 'W');
        return dump(answer);
    }
    // "deep-nesting": the text of arrays nested `depth` deep, put in place of a marker.
    const std::string marker = "@@deep-nesting-" + random_text(8, kHex) + "@@";
    // The brackets are spliced into the finished text because dumping a real value would recurse
    // once per level, which a depth of a million would not survive. The random part keeps the
    // marker from matching other text in the answer.
    answer[pointer] = marker;
    std::string text = dump(answer);
    const auto at = text.find("\"" + marker + "\"");
    if (at != std::string::npos) {
        // The two extra characters are the quotes around the marker. A depth of 3 puts [[[]]] in
        // its place, as an array and not as a string.
        text.replace(at, marker.size() + 2, std::string(fault.depth, '[') + std::string(fault.depth, ']'));
    }
    return text;
}

} // namespace

// Used for the times that appear in answers. Step lengths are measured on the steady clock
// instead, so setting the host's clock does not skip or stretch a step.
std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Chooses a field that the route's normal answer relies on: dropping a field hits "/timer" in a
// state, "/approved" in a poll and "/code" elsewhere. Other kinds do not touch a field and get an
// empty pointer.
std::string default_fault_field(const std::string& kind, const std::string& route) {
    if (kind == "long-text") {
        return route == "state" ? "/phase" : "/code";
    }
    if (kind == "deep-nesting") {
        return route == "state" ? "/design" : route == "poll" ? "/approved" : "/code";
    }
    if (kind == "drop-field") {
        return route == "state" ? "/timer" : route == "poll" ? "/approved" : "/code";
    }
    return {};
}

// Missing or mistyped fields take their defaults, so an empty body gives a fault that matches any
// route but has no effect. Kind and route must be read before "at", whose default depends on both.
Fault fault_from_json(const Json& body) {
    Fault fault;
    fault.route = text_or(body, "route", "any");
    fault.status = static_cast<int>(integer_or(body, "status", 0));
    fault.retry_after_s = static_cast<int>(integer_or(body, "retryAfter", -1));
    fault.kind = text_or(body, "kind", "");
    fault.delay_ms = static_cast<int>(integer_or(body, "delayMs", 4000));
    fault.at = text_or(body, "at", default_fault_field(fault.kind, fault.route));
    // The size is bounded before the cast to an unsigned type: a depth of -5 becomes 1 and 9000000
    // becomes 4000000.
    fault.depth =
        static_cast<std::size_t>(std::clamp<std::int64_t>(integer_or(body, "depth", 1000000), 1, 4000000));
    fault.bytes =
        static_cast<std::size_t>(std::clamp<std::int64_t>(integer_or(body, "bytes", 200000), 0, 4000000));
    fault.command_id = text_or(body, "commandId", "");
    // A positive count is the number of requests the fault will hit; the default of -1 keeps it
    // until the faults are cleared.
    fault.count = static_cast<int>(integer_or(body, "count", -1));
    return fault;
}

// Checks the fields in a fixed order and returns the code of the first bad one, or an empty string
// for a valid receipt.
std::string receipt_problem(const Json& body) {
    if (!body.is_object()) {
        return "body_invalid";
    }
    const auto command = body.find("commandId");
    if (command == body.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
        return "commandId_invalid";
    }
    const auto version = body.find("broadcastVersion");
    // The parser stores 7 as unsigned and -1 as signed, and both count as integers; only the
    // signed one needs the sign test. 7.0 is a floating-point number and is refused.
    if (version == body.end() || !version->is_number_integer() ||
        (version->is_number_integer() && !version->is_number_unsigned() &&
         version->get<std::int64_t>() < 0)) {
        return "broadcastVersion_invalid";
    }
    const auto status = body.find("status");
    if (status == body.end() || (*status != "applied" && *status != "unknown")) {
        return "status_invalid";
    }
    if (!has(body, "actualVolume", is_number_or_null)) {
        return "actualVolume_invalid";
    }
    // The key must be there even when there are no effects to report: null passes, leaving the key
    // out does not.
    const auto effects = body.find("effects");
    if (effects == body.end()) {
        return "effects_invalid";
    }
    return effects_problem(*effects);
}

// Parameters, spaces and letter case do not matter: "Application/JSON; charset=utf-8" is cut at
// the semicolon, lowercased and accepted. The lambdas take unsigned char because isspace and
// tolower are undefined for negative values.
bool is_json_content_type(const std::string& value) {
    std::string media = value.substr(0, value.find(';'));
    media.erase(std::remove_if(media.begin(), media.end(), [](unsigned char c) { return std::isspace(c); }),
                media.end());
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return media == "application/json";
}

BackendSimulator::BackendSimulator(Options options) : options_(std::move(options)) {
    // The scale divides step durations, so zero or a negative value falls back to normal speed.
    if (options_.time_scale <= 0) {
        options_.time_scale = 1.0;
    }
    acceptance_ = options_.acceptance;
    clocks_ = options_.clocks;
    // A repeated identifier is kept once, since lookup by identifier would only ever find the
    // first of two equal games. The main game stays in front, where it serves as the default when
    // a caller names none.
    std::vector<std::string> ids = {options_.game_id};
    for (const auto& id : options_.more_game_ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    // No other thread knows the object yet; the lock keeps to the rule that enter_step_locked runs
    // with it held.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& id : ids) {
        Game game;
        game.id = id;
        game.paused = options_.paused;
        games_.push_back(std::move(game));
    }
    for (auto& game : games_) {
        enter_step_locked(game, 0);
    }
}

// Covers an owner that never called stop(), and a start() that threw after its thread had begun,
// since destroying a joinable std::thread would terminate the process.
BackendSimulator::~BackendSimulator() {
    stop();
}

// Returns the bound port once the server accepts connections, or throws. Binding happens in the
// calling thread, so a port that is taken is reported here and not lost in the server's thread.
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
    // A worker waits at most one second for the next request on an idle connection, which also
    // keeps stop() from waiting long for it.
    server_->set_keep_alive_timeout(1);
    install_routes();
    // Port 0 lets the system pick a free one. Both ways of binding give -1 on failure, so a single
    // test below covers them.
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

// The order matters. Requests held by a "silence" or "slow" fault must be released first, or the
// join would wait for handlers that are still sleeping. The mutex is given up before the join
// because those handlers need it to finish. A second call, such as the destructor's after an
// explicit stop(), finds nothing left to join.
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

// Holds the real port only after start() has succeeded, because port 0 is resolved there.
std::string BackendSimulator::url() const {
    return options_.scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path BackendSimulator::ca_file() const {
    return certificate_files(options_.cert_dir).ca;
}

// The capture groups are part of the contract with the handlers: group 1 is the game, the media
// name or the control action, and group 2 the seat number. Control actions accept GET and POST
// alike, and handle_control tells the two apart where it matters.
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
    server_->Get(R"(/media/(avatar-([0-9]{1,2})|logo)\.svg)",
                 [this](const Request& q, Response& r) { handle_media(q, r); });
    server_->Get(R"(/control/([a-z-]+))", [this](const Request& q, Response& r) { handle_control(q, r); });
    server_->Post(R"(/control/([a-z-]+))", [this](const Request& q, Response& r) { handle_control(q, r); });
}

// Needs lock_ held. The first match in the order of adding wins, so an earlier fault for "any"
// hides a later one for a single route. A fault with a command identifier matches only requests
// that carry the same one.
std::optional<Fault> BackendSimulator::take_fault(const std::string& route, const std::string& command_id) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->route != "any" && it->route != route) {
            continue;
        }
        if (!it->command_id.empty() && it->command_id != command_id) {
            continue;
        }
        // Copied before the count goes down, since the last use removes the entry: a count of 2
        // hits two matching requests and is gone after the second.
        Fault fault = *it;
        if (it->count > 0 && --it->count == 0) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

// Returns answered = true when the response is already complete and the handler must stop.
// Otherwise the handler goes on, and a returned transform has to be applied to its successful
// answer by send_answer.
BackendSimulator::Admission BackendSimulator::apply_fault(const std::string& route,
                                                          const std::string& command_id,
                                                          httplib::Response& response) {
    std::unique_lock<std::mutex> guard(lock_);
    // Counted before any fault or check, so the statistics include requests that are refused
    // later.
    ++counts_[route];
    const auto fault = take_fault(route, command_id);
    if (!fault) {
        return {};
    }
    if (fault->kind == "silence") {
        // Holds the request until the fault is cleared or the simulator stops; the client times out first.
        faults_changed_.wait(guard, [this] {
            return stopping_ || std::none_of(faults_.begin(), faults_.end(),
                                             [](const Fault& f) { return f.kind == "silence"; });
        });
        response.status = 503;
        return {true, std::nullopt};
    }
    if (fault->kind == "slow") {
        // Only stopping cuts the delay short; clearing the faults does not. Afterwards the request
        // is handled normally.
        faults_changed_.wait_for(guard, std::chrono::milliseconds(fault->delay_ms),
                                 [this] { return stopping_; });
        return {};
    }
    // The fault is a private copy, so the shared state is not needed any more and the mutex is not
    // held while the answer is built.
    guard.unlock();
    // A status takes precedence over the kinds tested below, but not over "silence" and "slow",
    // which have already returned.
    if (fault->status != 0) {
        if (fault->retry_after_s >= 0) {
            response.set_header("Retry-After", std::to_string(fault->retry_after_s));
        }
        send_error(response, fault->status, "injected");
        return {true, std::nullopt};
    }
    if (fault->kind == "non-json") {
        response.status = 200;
        response.set_content("<html>upstream error</html>", "text/html");
        return {true, std::nullopt};
    }
    if (fault->kind == "deep-nesting" || fault->kind == "drop-field" || fault->kind == "long-text") {
        return {false, fault};
    }
    return {};
}

// Sends the 415 itself when it returns false, so a caller just returns.
bool BackendSimulator::json_content(const httplib::Request& request, httplib::Response& response) {
    if (is_json_content_type(request.get_header_value("Content-Type"))) {
        return true;
    }
    send_error(response, 415, "content_type_not_json");
    return false;
}

// Returns the game the bearer token was issued for, or an empty string when the header is missing,
// has another form or carries an unknown token. Takes lock_ itself, so it must not be called with
// the mutex held.
std::string BackendSimulator::token_game(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = tokens_.find(header.substr(prefix.size()));
    return it == tokens_.end() ? std::string() : it->second;
}

// The pointer is into games_, which is filled in the constructor and not resized afterwards, so it
// stays valid; what it points to may only be used under the mutex.
BackendSimulator::Game* BackendSimulator::game_locked(const std::string& id) {
    const auto it =
        std::find_if(games_.begin(), games_.end(), [&](const Game& game) { return game.id == id; });
    return it == games_.end() ? nullptr : &*it;
}

// An empty or unknown identifier gives the first game. The constructor makes at least one, so
// front() exists.
BackendSimulator::Game& BackendSimulator::game_or_first_locked(const std::string& id) {
    Game* game = game_locked(id);
    return game ? *game : games_.front();
}

// The version goes up on every entry, a restart included, so a client never sees it go back when
// the script begins again.
void BackendSimulator::enter_step_locked(Game& game, std::size_t index) {
    const auto& script = game_script();
    game.step = std::min(index, script.size() - 1);
    game.step_started = Clock::now();
    game.accepted_at_ms = wall_ms();
    ++game.version;
    // Table effects add up from step to step, so a restart has to clear them before step 0 is
    // applied. For the same reason steps must be entered one after another.
    if (game.step == 0) {
        game.table = Table{};
    }
    game.table.apply(script[game.step]);
}

// Replays every step that has ended by `now`, one at a time, so fouls and eliminations of steps
// nobody looked at still reach the table. The last step has no successor and stays, whatever its
// duration.
void BackendSimulator::catch_up_locked(Game& game, Clock::time_point now) {
    const auto& script = game_script();
    while (!game.paused && game.step + 1 < script.size()) {
        // At time scale 10 a step of 60000 ms lasts 6000 ms.
        const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(
            static_cast<double>(script[game.step].duration_ms) / options_.time_scale));
        if (now - game.step_started < duration) {
            break;
        }
        const auto next_start = game.step_started + duration;
        enter_step_locked(game, game.step + 1);
        // The next step began when this one ended, not when someone looked.
        game.accepted_at_ms -=
            std::chrono::duration_cast<std::chrono::milliseconds>(now - next_start).count();
        game.step_started = next_start;
    }
}

Json BackendSimulator::state_locked(Game& game) {
    const std::int64_t now = wall_ms();
    // The game runs on the host's clock; its times are then read off the backend's own clocks.
    const std::int64_t answering = clocks_.offset_ms;
    const std::int64_t accepting = clocks_.offset_ms + clocks_.acceptance_offset_ms;
    // A fixed state replaces the scripted one, and time stamps it brings along are sent as they
    // are. The script is not caught up here; the steps missed meanwhile are replayed at the next
    // look without a fixed state.
    if (!game.fixed_state.is_null()) {
        Json state = game.fixed_state;
        state["gameId"] = game.id;
        if (!state.contains("serverNowMs")) {
            state["serverNowMs"] = now + answering;
        }
        if (!state.contains("acceptedAtMs")) {
            state["acceptedAtMs"] = now + accepting;
        }
        return state;
    }
    catch_up_locked(game, Clock::now());
    Json state = game_state(game.id, game.version, game_script()[game.step], game.table, game.accepted_at_ms,
                            now, options_.time_scale, acceptance_);
    // With offset_ms 2000 and acceptance_offset_ms -500, serverNowMs moves by 2000 but
    // acceptedAtMs and the deadline by 1500, because the accepting clock stamps both of those.
    state["serverNowMs"] = state["serverNowMs"].get<std::int64_t>() + answering;
    state["acceptedAtMs"] = state["acceptedAtMs"].get<std::int64_t>() + accepting;
    Json& deadline = state["timer"]["deadlineServerMs"];
    // A state without a running timer has no integer deadline, and that value must stay as it is.
    if (deadline.is_number_integer()) {
        deadline = deadline.get<std::int64_t>() + accepting;
    }
    return state;
}

// The one place where field faults take effect. Handlers send refusals through send_error instead,
// so a transform never alters an error.
void BackendSimulator::send_answer(httplib::Response& response, Json answer,
                                   const std::optional<Fault>& transform) {
    if (!transform) {
        send_json(response, answer);
        return;
    }
    response.status = 200;
    response.set_content(transformed_text(std::move(answer), *transform), "application/json");
}

void BackendSimulator::handle_pairing(const httplib::Request& request, httplib::Response& response) {
    const Admission admission = apply_fault("pairings", {}, response);
    if (admission.answered || !json_content(request, response)) {
        return;
    }
    // The body has to be an object, but nothing is read from it.
    if (!body_object(request)) {
        send_error(response, 400, "bad_request");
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
    send_answer(response,
                Json{{"code", pairing.code}, {"pairingId", pairing.id}, {"pollToken", pairing.poll_token}},
                admission.transform);
}

void BackendSimulator::handle_poll(const httplib::Request& request, httplib::Response& response) {
    const Admission admission = apply_fault("poll", {}, response);
    if (admission.answered || !json_content(request, response)) {
        return;
    }
    const auto body = body_object(request);
    if (!body) {
        send_error(response, 400, "bad_request");
        return;
    }
    std::unique_lock<std::mutex> guard(lock_);
    const auto pairing = std::find_if(pairings_.begin(), pairings_.end(), [&](const Pairing& p) {
        return text_or(*body, "pairingId", "") == p.id;
    });
    if (pairing == pairings_.end()) {
        guard.unlock();
        send_error(response, 404, "pairing_not_found");
        return;
    }
    if (text_or(*body, "pollToken", "") != pairing->poll_token) {
        guard.unlock();
        send_error(response, 403, "poll_token_mismatch");
        return;
    }
    // Only polls with the right token are counted. With auto_approve_after = 3, the first two
    // answer false and the third approves the pairing and already returns a device token.
    ++pairing->polls;
    if (!pairing->approved && options_.auto_approve_after > 0 &&
        pairing->polls >= options_.auto_approve_after) {
        pairing->approved = true;
        pairing->game_id = games_.front().id;
    }
    if (!pairing->approved) {
        guard.unlock();
        send_answer(response, Json{{"approved", false}}, admission.transform);
        return;
    }
    // Every poll of an approved pairing issues a fresh token, and the earlier ones stay valid.
    const std::string token = random_text(40, kHex);
    // Copied out while the mutex is held: once it is released, expire_pairings may clear the list
    // that `pairing` points into.
    const std::string game_id = pairing->game_id;
    tokens_[token] = game_id;
    issued_.push_back(token);
    guard.unlock();
    send_answer(response, Json{{"approved", true}, {"deviceToken", token}, {"gameId", game_id}},
                admission.transform);
}

// The shared entrance of the state and receipt routes. Returns the game's identifier, or nullopt
// once a refusal or a fault's answer has been written. The order decides which error a client
// sees: 415, then 401 for the token, 404 for an unknown game and 403 for a token of another game.
std::optional<std::string> BackendSimulator::admit_game_request(const std::string& route,
                                                                const std::string& command_id,
                                                                const httplib::Request& request,
                                                                httplib::Response& response,
                                                                std::optional<Fault>& transform) {
    const Admission admission = apply_fault(route, command_id, response);
    if (admission.answered || !json_content(request, response)) {
        return std::nullopt;
    }
    transform = admission.transform;
    const std::string token_for = token_game(request);
    if (token_for.empty()) {
        send_error(response, 401, "unauthorized");
        return std::nullopt;
    }
    const std::string game_id = request.matches[1];
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        known = game_locked(game_id) != nullptr;
    }
    if (!known) {
        send_error(response, 404, "game_not_found");
        return std::nullopt;
    }
    if (token_for != game_id) {
        send_error(response, 403, "token_not_for_this_game");
        return std::nullopt;
    }
    return game_id;
}

void BackendSimulator::handle_state(const httplib::Request& request, httplib::Response& response) {
    std::optional<Fault> transform;
    const auto game_id = admit_game_request("state", {}, request, response, transform);
    if (!game_id) {
        return;
    }
    Json state;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The lookup cannot come back empty, as admission found the game and games are not
        // removed.
        state = state_locked(*game_locked(*game_id));
    }
    send_answer(response, std::move(state), transform);
}

void BackendSimulator::handle_receipt(const httplib::Request& request, httplib::Response& response) {
    // Parsed before admission because a fault may aim at one commandId. A malformed body is
    // refused only afterwards, so a missing token still gives 401 rather than 400.
    const auto body = body_object(request);
    const std::string command_id = body ? text_or(*body, "commandId", "") : std::string();
    std::optional<Fault> transform;
    const auto game_id = admit_game_request("receipts", command_id, request, response, transform);
    if (!game_id) {
        return;
    }
    if (!body) {
        send_error(response, 400, "body_invalid");
        return;
    }
    const std::string problem = receipt_problem(*body);
    if (!problem.empty()) {
        send_error(response, 400, problem.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Searching and appending happen under the same lock, so of two identical receipts
        // arriving together one is stored and the other gets 409. The same commandId in another
        // game is a different receipt.
        for (const auto& earlier : receipts_) {
            if (earlier.at("gameId") == *game_id && earlier.at("commandId") == command_id) {
                send_error(response, 409, "receipt_already_received");
                return;
            }
        }
        // The two fields are set on a copy of the body and overwrite any of the same name that the
        // client sent.
        Json record = *body;
        record["gameId"] = *game_id;
        record["receivedAtMs"] = wall_ms();
        receipts_.push_back(std::move(record));
    }
    send_answer(response, Json{{"accepted", true}}, transform);
}

void BackendSimulator::handle_media(const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];
    // The logo has to be handled first: its seat group is empty, and stoi would throw on it.
    if (name == "logo") {
        response.set_content(logo_svg(), "image/svg+xml");
        return;
    }
    const int seat = std::stoi(request.matches[2].str());
    if (seat < 1 || seat > 99) {
        send_error(response, 404, "not_found");
        return;
    }
    response.set_content(avatar_svg(seat), "image/svg+xml");
}

// Runs a test's commands without token checks or faults, so a simulator made to fail can still be
// steered. A missing or malformed body counts as an empty object, which leaves each action with
// its defaults. A gameId in the query wins over one in the body, and none at all means the first
// game.
void BackendSimulator::handle_control(const httplib::Request& request, httplib::Response& response) {
    const std::string action = request.matches[1];
    const Json body = body_object(request).value_or(Json::object());
    const std::string game_id =
        request.has_param("gameId") ? request.get_param_value("gameId") : text_or(body, "gameId", "");
    if (action == "receipts") {
        send_json(response, receipts());
    } else if (action == "state") {
        if (request.method == "POST") {
            // A POST without "state" passes null, which removes the fixed state and brings the
            // scripted game back.
            set_fixed_state(body.contains("state") ? body["state"] : Json(), game_id);
        }
        send_json(response, current_state(game_id));
    } else if (action == "stats") {
        Json counts = Json::object();
        for (const auto& [route, count] : request_counts()) {
            counts[route] = count;
        }
        send_json(response, counts);
    } else if (action == "tokens") {
        send_json(response, Json(issued_tokens()));
    } else if (action == "issue-token") {
        send_json(response, Json{{"deviceToken", issue_token(game_id)}});
    } else if (action == "approve") {
        approve_pairings(game_id);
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
        send_json(response, Json{{"broadcastVersion", advance(game_id)}});
    } else if (action == "pause") {
        const auto paused = body.find("paused");
        // Pauses unless the body says "paused": false; a missing or non-boolean value also pauses.
        set_paused(paused == body.end() || !paused->is_boolean() || paused->get<bool>(), game_id);
        send_json(response, Json{{"ok", true}});
    } else if (action == "accepted-at") {
        const std::string mode = text_or(body, "mode", "");
        if (mode != "real" && mode != "reconfirmed") {
            send_error(response, 400, "mode_must_be_real_or_reconfirmed");
            return;
        }
        set_acceptance(mode == "real" ? Acceptance::Real : Acceptance::Reconfirmed);
        send_json(response, Json{{"ok", true}});
    } else if (action == "clock") {
        Clocks clocks;
        {
            std::lock_guard<std::mutex> guard(lock_);
            clocks = clocks_;
        }
        if (request.method == "POST") {
            // The current values are the fallbacks, so a POST that names one offset leaves the
            // other alone.
            clocks.offset_ms = integer_or(body, "offsetMs", clocks.offset_ms);
            clocks.acceptance_offset_ms = integer_or(body, "acceptanceOffsetMs", clocks.acceptance_offset_ms);
            set_clocks(clocks);
        }
        send_json(response,
                  Json{{"offsetMs", clocks.offset_ms}, {"acceptanceOffsetMs", clocks.acceptance_offset_ms}});
    } else {
        send_error(response, 404, "unknown_control");
    }
}

// Pairings that are already approved keep their game; only waiting ones are assigned to this one.
void BackendSimulator::approve_pairings(const std::string& game_id) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string id = game_or_first_locked(game_id).id;
    for (auto& pairing : pairings_) {
        if (!pairing.approved) {
            pairing.approved = true;
            pairing.game_id = id;
        }
    }
}

// Later polls of these pairings get 404. Device tokens already issued are stored separately and go
// on working.
void BackendSimulator::expire_pairings() {
    std::lock_guard<std::mutex> guard(lock_);
    pairings_.clear();
}

// Requests with the old tokens now get 401. The list behind issued_tokens() is a history and is
// kept.
void BackendSimulator::revoke_tokens() {
    std::lock_guard<std::mutex> guard(lock_);
    tokens_.clear();
}

std::string BackendSimulator::issue_token(const std::string& game_id) {
    const std::string token = random_text(40, kHex);
    std::lock_guard<std::mutex> guard(lock_);
    tokens_[token] = game_or_first_locked(game_id).id;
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

// The notification wakes the requests held by "silence", which find no such fault left and answer
// 503.
void BackendSimulator::clear_faults() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        faults_.clear();
    }
    faults_changed_.notify_all();
}

std::int64_t BackendSimulator::advance(const std::string& game_id) {
    std::lock_guard<std::mutex> guard(lock_);
    Game& game = game_or_first_locked(game_id);
    // The due steps are replayed first, so the move starts from the step a client would see now
    // and not from the one last looked at. A paused game skips this and moves by exactly one step.
    catch_up_locked(game, Clock::now());
    const auto& script = game_script();
    // After the last step the script starts again at step 0, which also resets the table.
    enter_step_locked(game, game.step + 1 < script.size() ? game.step + 1 : 0);
    return game.version;
}

void BackendSimulator::set_paused(bool paused, const std::string& game_id) {
    std::lock_guard<std::mutex> guard(lock_);
    Game& game = game_or_first_locked(game_id);
    // Must come before the flag changes: time that passed while the game was running still moves
    // it, and time that passed during a pause does not.
    catch_up_locked(game, Clock::now());
    game.paused = paused;
    // The current step gets its whole duration again from this moment, so the length of a pause is
    // not counted as playing time.
    game.step_started = Clock::now();
}

void BackendSimulator::set_fixed_state(const Json& state, const std::string& game_id) {
    std::lock_guard<std::mutex> guard(lock_);
    // Anything but an object clears the fixed state; null is the mark that state_locked tests for.
    game_or_first_locked(game_id).fixed_state = state.is_object() ? state : Json();
}

void BackendSimulator::set_auto_approve_after(int polls) {
    std::lock_guard<std::mutex> guard(lock_);
    options_.auto_approve_after = polls;
}

void BackendSimulator::set_acceptance(Acceptance acceptance) {
    std::lock_guard<std::mutex> guard(lock_);
    acceptance_ = acceptance;
}

void BackendSimulator::set_clocks(const Clocks& clocks) {
    std::lock_guard<std::mutex> guard(lock_);
    clocks_ = clocks;
}

// Not a pure read: looking at the scripted game may move it on to the step that is due, just as a
// client's state request does.
Json BackendSimulator::current_state(const std::string& game_id) {
    std::lock_guard<std::mutex> guard(lock_);
    return state_locked(game_or_first_locked(game_id));
}

// Returns a copy made under the lock, so the caller can use it while requests go on adding
// receipts.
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
