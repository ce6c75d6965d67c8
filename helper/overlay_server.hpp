// The overlay HTTP server: serves the public state and the overlay files on 127.0.0.1 under the capability
// prefix, on a port that the system chooses.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "json_text.hpp"

namespace httplib {
class Server;
}

namespace helper {

class Journal;
class PublicState;

struct OverlayServerSettings {
    std::string capability;
    std::filesystem::path served_directory;
    Json configuration = Json::object();
};

class OverlayServer {
public:
    OverlayServer(OverlayServerSettings settings, PublicState& state, const Journal& journal);
    ~OverlayServer();
    OverlayServer(const OverlayServer&) = delete;
    OverlayServer& operator=(const OverlayServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving on a background thread. Returns the port; throws
    // std::runtime_error when the socket cannot be bound.
    int start();

    // Stops serving and waits until the serving loop has returned.
    void stop();

private:
    OverlayServerSettings settings_;
    PublicState& state_;
    const Journal& journal_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serving_;
    std::atomic<bool> serving_ended_{false};
};

} // namespace helper
