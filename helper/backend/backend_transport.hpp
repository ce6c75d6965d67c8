// BackendTransport: sends one JSON request to the game backend over HTTP(S) with libcurl and returns the
// decoded JSON answer. Certificate verification is always on; a test set-up may name an extra CA bundle to
// trust (the configuration's `backendCAFile`), never turn verification off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend_contract.hpp"
#include "json/json_text.hpp"

namespace helper {

class CredentialStore;

// A failed request. what() is a short code: "http_status_<n>", "device_not_paired", or a transport code
// such as "transport_timeout".
class BackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend answered with a status outside 2xx.
class HttpError : public BackendError {
public:
    explicit HttpError(long status, std::optional<std::int64_t> retry_after_ms = std::nullopt);
    long status() const { return status_; }
    // The delay asked for by a Retry-After header of a 429 or 503 answer (bounded); nullopt without one.
    std::optional<std::int64_t> retry_after_ms() const { return retry_after_ms_; }

private:
    long status_;
    std::optional<std::int64_t> retry_after_ms_;
};

// No answer usable as JSON: connection, TLS or time-out failures, an oversized or undecodable body, and an
// authenticated request without a token ("device_not_paired", raised before any network activity).
class TransportError : public BackendError {
public:
    using BackendError::BackendError;
};

// Whatever sends backend requests; the speech engine and the integration client see only this.
class BackendChannel {
public:
    virtual ~BackendChannel() = default;
    virtual Json request(const BackendRequest& request) = 0;
};

// The base URL with every trailing "/" removed.
std::string trim_base_url(std::string url);

class BackendTransport final : public BackendChannel {
public:
    static constexpr std::chrono::milliseconds kTimeout{3000};
    // Answers larger than this are refused rather than buffered.
    static constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

    // Reads the stored token for `account` once; credential store errors propagate. `ca_file`, when not
    // empty, is a PEM bundle trusted in place of the system's.
    BackendTransport(std::string url, std::string account, CredentialStore& store,
                     std::filesystem::path ca_file = {});
    ~BackendTransport() override;
    BackendTransport(const BackendTransport&) = delete;
    BackendTransport& operator=(const BackendTransport&) = delete;

    // Sends the request: GET without a body, POST with its body as JSON; "Authorization: Bearer <token>"
    // when authenticated. Throws HttpError for a non-2xx status and TransportError for everything else.
    Json request(const BackendRequest& request) override;
    Json request(const std::string& path, const std::optional<Json>& body = std::nullopt,
                 bool authenticated = true);

    // Ends a request in progress at once (on any thread) and makes every later one fail at once with
    // "transport_cancelled": the helper is stopping and must not wait for a stalled backend.
    void cancel();

    const std::string& base_url() const { return base_url_; }
    const std::string& account() const { return account_; }
    bool has_token() const { return !token_.empty(); }
    // Replaces the token (after pairing).
    void set_token(std::string token);

private:
    std::string base_url_;
    std::string account_;
    std::filesystem::path ca_file_;
    std::string token_;
    void* multi_ = nullptr; // the curl multi handle each request runs in, so that cancel() can wake it
    std::atomic<bool> cancelled_{false};
};

} // namespace helper
