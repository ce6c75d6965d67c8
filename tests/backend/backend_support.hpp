// Pieces shared by the backend suites: an in-memory credential store, a recorder of what the helper's
// writers receive, and raw loopback servers that misbehave in ways an HTTP library will not.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credentials/credential_store.hpp"
#include "json/json_text.hpp"
#include "wait.hpp"

namespace backend_test {

using helper::Json;
using namespace std::chrono_literals;

class MemoryStore : public helper::CredentialStore {
public:
    std::optional<std::string> read_token(const std::string& account) override;
    void save_token(const std::string& account, const std::string& token) override;
    std::optional<std::string> token(const std::string& account) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> tokens_;
};

// Collects emitted messages, published states and journal records, from any thread.
class Recorder {
public:
    std::function<void(Json)> emit();
    std::function<void(const Json&)> publish();
    std::function<void(const std::string&, const Json&)> journal();

    std::vector<Json> messages(const std::string& type = {}) const;
    std::vector<Json> published() const;
    std::vector<Json> records(const std::string& event = {}) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<Json> messages_;
    std::vector<Json> published_;
    std::vector<Json> records_;
};

using helper_test::eventually;

// A TCP server on 127.0.0.1 that accepts connections and then either never answers (`drip_period` zero) or
// answers with an HTTP head and body that trickle one byte per `drip_period`, forever.
class StallingServer {
public:
    explicit StallingServer(std::chrono::milliseconds drip_period = 0ms);
    ~StallingServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void run();

    int listener_ = -1;
    int port_ = 0;
    std::chrono::milliseconds drip_period_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A TCP port on 127.0.0.1 that refuses every connection for as long as this lives: a socket bound to it that
// never listens, so that no other server (another test's, running beside this one) can take the port.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Every regular file below `directory` whose bytes contain `needle`.
std::vector<std::string> files_containing(const std::string& directory, const std::string& needle);

} // namespace backend_test
