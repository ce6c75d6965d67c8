// BackendTransport against loopback servers: the simulator over HTTP and HTTPS, and raw servers that go
// silent or drip their answer.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "backend/backend_transport.hpp"
#include "certificates.hpp"
#include "simulator.hpp"
#include "temp_root.hpp"

namespace {

using namespace backend_test;
using helper::BackendTransport;
using helper::HttpError;
using helper::TransportError;

// The outcome of one request: the answer, or the error's kind and code.
struct Outcome {
    std::string kind; // "ok", "http" or "transport"
    // Stays empty on success, so a case that expects "ok" also expects an empty code.
    std::string code; // what() of the error
    // Set only for an HttpError. Successes and transport errors leave it at 0, which is why their
    // rows in the case tables expect 0.
    long status = 0;
    Json answer;
};

// Turns the exceptions of a request into plain values, so that a test can compare kind, code and
// status in one table. Only the two error types below are caught; any other exception leaves this
// function and fails the test that called it.
Outcome attempt(const std::function<Json()>& request) {
    Outcome outcome;
    try {
        outcome.answer = request();
        outcome.kind = "ok";
    } catch (const HttpError& error) {
        outcome.kind = "http";
        outcome.code = error.what();
        outcome.status = error.status();
    } catch (const TransportError& error) {
        outcome.kind = "transport";
        outcome.code = error.what();
    }
    return outcome;
}

// Shared by all simulators here. A paused game moves only when it is advanced, which no test in
// this file does, so the answers don't depend on timing.
simulator::Options http_options() {
    simulator::Options options;
    options.paused = true;
    return options;
}

TEST(BackendTransport, BaseUrlLosesEveryTrailingSlash) {
    EXPECT_EQ(helper::trim_base_url("https://backend.test//"), "https://backend.test");
    EXPECT_EQ(helper::trim_base_url("https://backend.test/api/"), "https://backend.test/api");
    EXPECT_EQ(helper::trim_base_url("https://backend.test"), "https://backend.test");

    // The same trimming seen through the constructor: the simulator's URL with "//" appended must
    // come back from base_url() as it was, and a request must still reach its route.
    simulator::BackendSimulator backend(http_options());
    backend.start();
    MemoryStore store;
    BackendTransport transport(backend.url() + "//", "device-a", store);
    EXPECT_EQ(transport.base_url(), backend.url());
    // The store is empty, so this also shows that a pairing request goes out without a token.
    const auto outcome = attempt([&] { return transport.request(helper::pairing_request()); });
    // Stops here on failure, because the answer is filled in only when the request succeeded.
    ASSERT_EQ(outcome.kind, "ok") << outcome.code;
    EXPECT_TRUE(outcome.answer.contains("code"));
}

TEST(BackendTransport, TokenIsReadOnceAtCreation) {
    simulator::BackendSimulator backend(http_options());
    backend.start();
    MemoryStore store;
    store.save_token("device-a", backend.issue_token());
    BackendTransport transport(backend.url(), "device-a", store);
    // Changes the store after the transport was built. If the transport read the store again for
    // each request, it would send this value, which the simulator never issued, and the state
    // request would not succeed.
    store.save_token("device-a", "replaced-later");
    const auto outcome = attempt([&] { return transport.request(helper::state_request("sim-game-1")); });
    ASSERT_EQ(outcome.kind, "ok") << outcome.code;
    EXPECT_EQ(outcome.answer.at("gameId"), "sim-game-1");
}

TEST(BackendTransport, AuthenticatedRequestWithoutTokenSendsNothing) {
    simulator::BackendSimulator backend(http_options());
    backend.start();
    // The simulator counts requests by route; this server counts connections, so it also shows
    // whether one was opened without a request being sent.
    StallingServer silent;
    MemoryStore store;
    for (const std::string& url : {backend.url(), "http://127.0.0.1:" + std::to_string(silent.port())}) {
        BackendTransport transport(url, "device-a", store);
        EXPECT_FALSE(transport.has_token());
        const auto outcome = attempt([&] { return transport.request(helper::state_request("sim-game-1")); });
        EXPECT_EQ(outcome.kind, "transport") << url;
        EXPECT_EQ(outcome.code, "device_not_paired") << url;
    }
    EXPECT_EQ(backend.request_counts().count("state"), 0u);
    // Gives a connection opened by mistake time to be accepted and counted before the zero is
    // checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(silent.connections(), 0);
}

TEST(BackendTransport, ErrorPaths) {
    simulator::BackendSimulator backend(http_options());
    backend.start();
    MemoryStore store;
    const std::string token = backend.issue_token();
    store.save_token("device-a", token);

    const RefusingPort closed;

    struct Case {
        std::string name;
        simulator::Fault fault; // route "none": no fault
        std::string url;        // empty: the simulator
        std::string game_id;
        std::string kind;
        long status;
        std::string code;
    };
    simulator::Fault none;
    none.route = "none";
    auto fault = [](int status, bool non_json) {
        simulator::Fault f;
        f.route = "state";
        f.status = status;
        f.kind = non_json ? "non-json" : "";
        f.count = 1;
        return f;
    };
    const std::vector<Case> cases = {
        {"answer", none, "", "sim-game-1", "ok", 0, ""},
        {"401", fault(401, false), "", "sim-game-1", "http", 401, "http_status_401"},
        {"403", fault(403, false), "", "sim-game-1", "http", 403, "http_status_403"},
        {"500", fault(500, false), "", "sim-game-1", "http", 500, "http_status_500"},
        {"unknown game", none, "", "another-game", "http", 404, "http_status_404"},
        {"not json", fault(0, true), "", "sim-game-1", "transport", 0, "transport_invalid_json"},
        {"refused", none, "http://127.0.0.1:" + std::to_string(closed.port()), "sim-game-1", "transport", 0,
         "transport_connect_failed"},
        {"no such scheme", none, "ftp://127.0.0.1:1", "sim-game-1", "transport", 0, "transport_bad_url"},
    };
    for (const auto& c : cases) {
        backend.clear_faults();
        if (c.fault.route != "none") {
            backend.add_fault(c.fault);
        }
        BackendTransport transport(c.url.empty() ? backend.url() : c.url, "device-a", store);
        const auto outcome = attempt([&] { return transport.request(helper::state_request(c.game_id)); });
        EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.code;
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
    }
    // A revoked token is refused by the backend like any other 401.
    backend.revoke_tokens();
    BackendTransport transport(backend.url(), "device-a", store);
    const auto revoked = attempt([&] { return transport.request(helper::state_request("sim-game-1")); });
    EXPECT_EQ(revoked.status, 401);
}

// The limit must cover the whole request. With a byte every 200 ms, a time-out that restarted at
// each read would never expire, so the dripping server would hold the request far beyond three
// seconds.
TEST(BackendTransport, SilentAndDrippingServersTimeOutNearThreeSeconds) {
    struct Case {
        std::string name;
        // Pause between the bytes of the answer; 0 ms means that the server sends nothing.
        std::chrono::milliseconds drip;
    };
    for (const auto& c : std::vector<Case>{{"silent", 0ms}, {"dripping", 200ms}}) {
        StallingServer server(c.drip);
        MemoryStore store;
        BackendTransport transport("http://127.0.0.1:" + std::to_string(server.port()), "device-a", store);
        // Taken after the server and transport are set up, so that only the request is measured,
        // and on a clock that system time changes don't affect.
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = attempt([&] { return transport.request(helper::pairing_request()); });
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.kind, "transport") << c.name;
        EXPECT_EQ(outcome.code, "transport_timeout") << c.name;
        // Not before the time-out, and not much after it (generous for sanitizer builds).
        EXPECT_GE(elapsed, 2900ms) << c.name;
        EXPECT_LT(elapsed, 6000ms) << c.name;
        // One connection means that the timed-out request was not tried again.
        EXPECT_EQ(server.connections(), 1) << c.name;
    }
}

TEST(BackendTransport, CertificatesAreVerifiedAgainstTheNamedCa) {
    helper_test::TempRoot trusted;
    helper_test::TempRoot other;
    // Creates a second, unrelated CA. The "another CA" case thus names a valid CA file that did
    // not sign the simulator's certificate, so the refusal is due to trust and not to an
    // unreadable file.
    simulator::generate_certificates(other.path());
    simulator::Options options = http_options();
    options.scheme = "https";
    options.cert_dir = trusted.path();
    simulator::BackendSimulator backend(options);
    backend.start();
    // With a plain HTTP address no certificate would be checked and the cases below would prove
    // nothing, so the test stops here.
    ASSERT_EQ(backend.url().rfind("https://", 0), 0u);

    struct Case {
        std::string name;
        // An empty path names no CA, which leaves the system's own; they don't know the test CA,
        // so the connection must fail.
        std::filesystem::path ca_file;
        std::string kind;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"trusted test CA", backend.ca_file(), "ok", ""},
        {"another CA", simulator::certificate_files(other.path()).ca, "transport", "transport_tls_failed"},
        {"the system's CAs", {}, "transport", "transport_tls_failed"},
    };
    for (const auto& c : cases) {
        MemoryStore store;
        // Each case gets its own transport, since the CA file is given at construction. The empty
        // store doesn't matter: pairing needs no token, so the outcome depends on the certificate
        // alone.
        BackendTransport transport(backend.url(), "device-a", store, c.ca_file);
        const auto outcome = attempt([&] { return transport.request(helper::pairing_request()); });
        EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.code;
        EXPECT_EQ(outcome.code, c.code) << c.name;
    }
}

} // namespace
