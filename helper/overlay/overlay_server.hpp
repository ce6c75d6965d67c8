// The overlay HTTP server: serves the public state and the overlay files on 127.0.0.1 under the capability
// prefix, on a port that the system chooses.
//
// A gate of ours accepts the connections: one thread waits for every connection's request head, each with
// a deadline for the whole head, and keeps at most a bounded number of connections open, closing the
// oldest waiting one first. Only a request that has arrived whole goes to a serving thread, where
// cpp-httplib parses it and writes the answer (the HTTP module, overlay_http.hpp, loaded for the first
// request); every connection ends after its answer. Serving threads are started as requests wait for one. So
// slow or idle clients can neither hold the serving threads nor take the descriptors the helper needs for its
// files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "json/json_text.hpp"
#include "overlay_gate.hpp"

namespace helper {

class Journal;
class PublicState;

struct OverlayServerSettings {
    std::string capability;
    std::filesystem::path served_directory;
    Json configuration = Json::object();
    // Told once when the HTTP module cannot be used (its file and what went wrong); may be empty.
    std::function<void(const std::string& file, const std::string& reason)> module_unavailable;
};

class OverlayServer {
public:
    OverlayServer(OverlayServerSettings settings, PublicState& state, const Journal& journal);
    ~OverlayServer();
    OverlayServer(const OverlayServer&) = delete;
    OverlayServer& operator=(const OverlayServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts the gate: from then on connections are accepted, and the
    // serving threads start as requests arrive. Returns the port; throws
    // std::runtime_error when the socket cannot be bound. `limits` defaults to the connection bound of this
    // process (connection_bound_of_process) and the standard deadlines.
    int start();
    int start(const GateLimits& limits);

    // Stops accepting, closes every open connection and waits for the threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace helper
