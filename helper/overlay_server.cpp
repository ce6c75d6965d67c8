#include "overlay_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "output.hpp"
#include "overlay_routes.hpp"
#include "public_state.hpp"

namespace helper {

namespace {

constexpr std::size_t kServerThreads = 8;
constexpr time_t kKeepAliveSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 2;

std::optional<std::string> read_file(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return bytes;
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// Ends the connection that carries `request` without an answer: finds its socket among the process's
// descriptors by the pair of ports and shuts it down, so the server's own write fails and the client sees
// the connection close. The server closes the descriptor itself.
void drop_connection(const httplib::Request& request) {
    DIR* descriptors = ::opendir("/dev/fd");
    if (!descriptors) {
        return;
    }
    const int own = ::dirfd(descriptors);
    while (const dirent* entry = ::readdir(descriptors)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        if (port_of(local) == request.local_port && port_of(peer) == request.remote_port) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            break;
        }
    }
    ::closedir(descriptors);
}

// Answers every request of the overlay server. It runs before cpp-httplib's own routing, so that methods
// the library would answer itself get 405 and 501, and the capability check is made in this one place.
class PublicHandler {
public:
    PublicHandler(const OverlayServerSettings& settings, PublicState& state, const Journal& journal)
        : settings_(settings), state_(state), journal_(journal) {}

    httplib::Server::HandlerResponse operator()(const httplib::Request& request,
                                                httplib::Response& response) {
        const Route route = route_request(request.method, request.target, settings_.capability);
        response.status = route.status;
        response.set_header("Cache-Control", "no-store");
        response.set_header("Date", http_date(std::time(nullptr)));
        response.set_header("Content-Security-Policy",
                            content_security_policy(image_origin(settings_.configuration)));
        if (request.method != "GET") {
            // A request body that was not read must not be taken for the next request.
            response.set_header("Connection", "close");
        }
        switch (route.kind) {
        case RouteKind::State:
            response.set_content(state_.serialized(), route.content_type);
            break;
        case RouteKind::Asset:
            serve_asset(route, request, response);
            break;
        case RouteKind::NotImplemented:
        case RouteKind::NotFound:
        case RouteKind::Forbidden:
        case RouteKind::MethodNotAllowed:
            response.set_content("{}", route.content_type);
            break;
        }
        return httplib::Server::HandlerResponse::Handled;
    }

private:
    void serve_asset(const Route& route, const httplib::Request& request, httplib::Response& response) {
        if (route.asset == "index.html") {
            Json fields = Json::object();
            fields["version"] = state_.version();
            journal_.journal("graphic-load", fields);
        }
        const std::filesystem::path file = settings_.served_directory / route.asset;
        std::string error;
        auto bytes = read_file(file, error);
        if (!bytes) {
            std::fprintf(stderr, "asset_unreadable: %s: %s\n", file.c_str(), error.c_str());
            drop_connection(request);
            response.set_header("Connection", "close");
            return;
        }
        response.set_content(std::move(*bytes), route.content_type);
    }

    const OverlayServerSettings& settings_;
    PublicState& state_;
    const Journal& journal_;
};

} // namespace

OverlayServer::OverlayServer(OverlayServerSettings settings, PublicState& state, const Journal& journal)
    : settings_(std::move(settings)), state_(state), journal_(journal),
      server_(std::make_unique<httplib::Server>()) {}

OverlayServer::~OverlayServer() {
    stop();
}

int OverlayServer::start() {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    server_->set_read_timeout(kReadTimeoutSeconds, 0);
    server_->set_pre_routing_handler(PublicHandler(settings_, state_, journal_));
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("overlay_server_bind_failed");
    }
    serving_ = std::thread([this] {
        server_->listen_after_bind();
        serving_ended_ = true;
    });
    return port;
}

void OverlayServer::stop() {
    if (!serving_.joinable()) {
        return;
    }
    // stop() only affects a serving loop that has begun; a stop right after start must wait for it.
    while (!server_->is_running() && !serving_ended_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
    serving_.join();
}

} // namespace helper
