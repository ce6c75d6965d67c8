#include "overlay_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modules/helper_modules.hpp"
#include "runtime/output.hpp"
#include "overlay_routes.hpp"
#include "public_state.hpp"

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

// The most serving threads, started as connections wait for one (Impl::hand_over).
constexpr std::size_t kServingThreads = 8;
// Connections accepted in one round of the gate, so that a flood of new ones cannot starve the reads.
constexpr int kAcceptsPerRound = 256;
// How long a connection whose request may carry a body is kept after the answer, reading what is left, so
// that closing it with unread bytes does not reset it before the client has read the answer.
constexpr std::chrono::milliseconds kLinger{200};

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

// Close-on-exec and non-blocking, set after the descriptor is made (accept4, pipe2 and the socket type
// flags are not everywhere the helper runs).
bool set_descriptor_flags(int fd) {
    const int descriptor = ::fcntl(fd, F_GETFD);
    const int status = ::fcntl(fd, F_GETFL);
    return descriptor >= 0 && status >= 0 && ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0 &&
           ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0;
}

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Whether a request head announces a body (which the handler never reads).
bool announces_body(std::string_view head) {
    std::string lower(head.substr(0, head.find("\r\n\r\n")));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("\ncontent-length:") != std::string::npos ||
           lower.find("\ntransfer-encoding:") != std::string::npos;
}

// Answers every request of the overlay server (on its serving threads). The HTTP layer asks it before
// cpp-httplib's own routing, so that methods the library would answer itself get 405 and 501, and the
// capability check is made in this one place.
class PublicHandler {
public:
    PublicHandler(const OverlayServerSettings& settings, PublicState& state, const Journal& journal)
        : settings_(settings), state_(state), journal_(journal) {}

    HttpAnswer operator()(const std::string& method, const std::string& target) const {
        const Route route = route_request(method, target, settings_.capability);
        HttpAnswer answer;
        answer.status = route.status;
        answer.content_type = route.content_type;
        answer.headers = {
            {"Cache-Control", "no-store"},
            {"Date", http_date(std::time(nullptr))},
            {"Content-Security-Policy", content_security_policy(image_origin(settings_.configuration))},
        };
        switch (route.kind) {
        case RouteKind::State:
            answer.content = state_.serialized();
            break;
        case RouteKind::Asset:
            serve_asset(route, answer);
            break;
        case RouteKind::NotImplemented:
        case RouteKind::NotFound:
        case RouteKind::Forbidden:
        case RouteKind::MethodNotAllowed:
            answer.content = "{}";
            break;
        }
        return answer;
    }

private:
    void serve_asset(const Route& route, HttpAnswer& answer) const {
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
            answer.drop = true;
            return;
        }
        answer.content = std::move(*bytes);
    }

    const OverlayServerSettings& settings_;
    PublicState& state_;
    const Journal& journal_;
};

} // namespace

struct OverlayServer::Impl {
    Impl(OverlayServerSettings settings_in, PublicState& state, const Journal& journal)
        : settings(std::move(settings_in)), handler(settings, state, journal) {}

    OverlayServerSettings settings;
    PublicHandler handler;
    // The HTTP layer, loaded for the first request that has to be answered.
    std::mutex http_lock;
    std::unique_ptr<HttpResponder> http;
    bool http_failed = false;
    GateLimits limits;
    int listener = -1;
    int wake[2] = {-1, -1};
    int spare = -1; // kept open to be given up when no descriptor is left for accepting and refusing
    std::thread gate;
    std::vector<std::thread> servers;
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};

    // Connections whose request head has arrived, waiting for a serving thread.
    struct Ready {
        int fd;
        std::string request;
    };
    std::mutex ready_lock;
    std::condition_variable ready_wake;
    std::deque<Ready> ready;
    std::size_t idle_servers = 0; // serving threads waiting for a connection

    void run_gate();
    void hand_over(Ready connection);
    void run_server();
    HttpResponder* http_layer();
    void answer(Ready connection);
    void close_connection(int fd) {
        ::close(fd);
        --open;
    }
};

void OverlayServer::Impl::run_gate() {
    // Connections waiting for their request head: what arrived so far, and their order and deadlines.
    std::map<int, std::string> received;
    WaitingQueue<int> waiting;
    const auto close_waiting = [&](int fd) {
        received.erase(fd);
        close_connection(fd);
    };
    std::vector<pollfd> descriptors;
    char chunk[4096];

    while (!stopping) {
        descriptors.clear();
        descriptors.push_back({wake[0], POLLIN, 0});
        descriptors.push_back({listener, POLLIN, 0});
        for (const auto& entry : waiting.entries()) {
            descriptors.push_back({entry.key, POLLIN, 0});
        }
        const auto next = waiting.next_deadline();
        const int timeout = next ? milliseconds_until(*next) : 1000;
        if (::poll(descriptors.data(), descriptors.size(), timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "overlay_gate_poll_failed: %s\n", std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (descriptors[0].revents != 0) {
            char drained[64];
            while (::read(wake[0], drained, sizeof drained) > 0) {
            }
        }
        if (stopping) {
            break;
        }

        waiting.take_expired(Clock::now(), close_waiting);

        for (std::size_t i = 2; i < descriptors.size(); ++i) {
            const int fd = descriptors[i].fd;
            if (descriptors[i].revents == 0 || received.count(fd) == 0) {
                continue;
            }
            std::string& bytes = received[fd];
            bool done = false;
            while (!done) {
                const std::size_t room =
                    limits.max_head_bytes + 1 - std::min(bytes.size(), limits.max_head_bytes);
                const ssize_t n = ::recv(fd, chunk, std::min(room, sizeof chunk), 0);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                if (n <= 0) {
                    // The client went away (or failed) before its request was whole.
                    waiting.remove(fd);
                    close_waiting(fd);
                    break;
                }
                bytes.append(chunk, static_cast<std::size_t>(n));
                switch (request_head_state(bytes, limits.max_head_bytes)) {
                case HeadState::Incomplete:
                    break;
                case HeadState::TooLarge:
                    waiting.remove(fd);
                    close_waiting(fd);
                    done = true;
                    break;
                case HeadState::Complete: {
                    Ready connection{fd, std::move(bytes)};
                    waiting.remove(fd);
                    received.erase(fd);
                    hand_over(std::move(connection));
                    done = true;
                    break;
                }
                }
            }
        }

        if (descriptors[1].revents == 0) {
            continue;
        }
        for (int round = 0; round < kAcceptsPerRound; ++round) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE) {
                    // Something else of the process holds the descriptors: make room with the oldest
                    // waiting connection, or refuse the newcomer through the spare descriptor.
                    if (const auto oldest = waiting.take_oldest()) {
                        close_waiting(*oldest);
                        continue;
                    }
                    if (spare >= 0) {
                        ::close(spare);
                        const int refused = ::accept(listener, nullptr, nullptr);
                        if (refused >= 0) {
                            ::close(refused);
                        }
                        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    }
                }
                break;
            }
            if (!set_descriptor_flags(fd)) {
                ::close(fd);
                continue;
            }
            if (open >= limits.max_connections) {
                if (const auto oldest = waiting.take_oldest()) {
                    close_waiting(*oldest);
                } else {
                    // Every open connection is being answered: the newcomer is refused.
                    ::close(fd);
                    continue;
                }
            }
            ++open;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            received[fd];
            waiting.add(fd, Clock::now() + limits.request_deadline);
        }
    }

    for (const auto& entry : waiting.entries()) {
        close_connection(entry.key);
    }
}

// Queues a connection for the serving threads, starting one more (up to kServingThreads) when there are
// more connections waiting than idle threads: a helper whose overlay is shown by one browser keeps one or
// two threads, and none before the first request.
void OverlayServer::Impl::hand_over(Ready connection) {
    bool more_threads = false;
    {
        std::lock_guard<std::mutex> guard(ready_lock);
        ready.push_back(std::move(connection));
        more_threads = ready.size() > idle_servers && servers.size() < kServingThreads;
    }
    ready_wake.notify_one();
    if (more_threads) {
        // Only the gate thread adds to `servers`; stop() reads it after the gate has ended.
        try {
            servers.emplace_back([this] { run_server(); });
        } catch (const std::system_error& error) {
            // The threads there are serve the queue; the next connection tries again.
            std::fprintf(stderr, "overlay_serving_thread_failed: %s\n", error.what());
        }
    }
}

void OverlayServer::Impl::run_server() {
    for (;;) {
        Ready connection;
        {
            std::unique_lock<std::mutex> guard(ready_lock);
            ++idle_servers;
            ready_wake.wait(guard, [this] { return stopping || !ready.empty(); });
            --idle_servers;
            if (ready.empty()) {
                return;
            }
            connection = std::move(ready.front());
            ready.pop_front();
        }
        answer(std::move(connection));
    }
}

HttpResponder* OverlayServer::Impl::http_layer() {
    std::lock_guard<std::mutex> guard(http_lock);
    if (!http && !http_failed) {
        try {
            http = new_http_responder([this](const std::string& method, const std::string& target) {
                return handler(method, target);
            });
        } catch (const ModuleUnavailable& error) {
            // Reported once, to the plug-in as well (the overlay is blank on air); every request is then
            // answered "503" by the gate's own few bytes.
            std::fprintf(stderr, "%s\n", error.what());
            http_failed = true;
            if (settings.module_unavailable) {
                settings.module_unavailable(error.file(), error.what());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            http_failed = true;
        }
    }
    return http.get();
}

void OverlayServer::Impl::answer(Ready connection) {
    const int fd = connection.fd;
    const bool body = announces_body(connection.request);
    if (HttpResponder* layer = http_layer()) {
        layer->answer(fd, std::move(connection.request), Clock::now() + limits.write_deadline);
    } else {
        // Without the HTTP layer: a fixed answer that a browser shows as an error, not an empty page.
        static const char kUnavailable[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                           "Content-Type: text/plain; charset=utf-8\r\n"
                                           "Content-Length: 26\r\n"
                                           "Connection: close\r\n"
                                           "\r\n"
                                           "helper_module_unavailable\n";
        (void)::send(fd, kUnavailable, sizeof kUnavailable - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(fd, SHUT_WR);
    if (body) {
        const auto until = Clock::now() + kLinger;
        char discard[4096];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, milliseconds_until(until)) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                break;
            }
        }
    }
    close_connection(fd);
}

OverlayServer::OverlayServer(OverlayServerSettings settings, PublicState& state, const Journal& journal)
    : impl_(std::make_unique<Impl>(std::move(settings), state, journal)) {}

OverlayServer::~OverlayServer() {
    stop();
}

int OverlayServer::start() {
    GateLimits limits;
    limits.max_connections = connection_bound_of_process();
    return start(limits);
}

int OverlayServer::start(const GateLimits& limits) {
    Impl& impl = *impl_;
    impl.limits = limits;
    impl.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (impl.listener < 0 || !set_descriptor_flags(impl.listener) ||
        ::bind(impl.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl.listener, SOMAXCONN) != 0 ||
        ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe(impl.wake) != 0 || !set_descriptor_flags(impl.wake[0]) ||
        !set_descriptor_flags(impl.wake[1])) {
        throw std::runtime_error("overlay_server_bind_failed");
    }
    impl.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    impl.gate = std::thread([&impl] { impl.run_gate(); });
    return ntohs(address.sin_port);
}

void OverlayServer::stop() {
    Impl& impl = *impl_;
    if (!impl.gate.joinable()) {
        return;
    }
    impl.stopping = true;
    const char wake = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(impl.wake[1], &wake, 1);
    impl.gate.join();
    { std::lock_guard<std::mutex> guard(impl.ready_lock); }
    impl.ready_wake.notify_all();
    for (auto& server : impl.servers) {
        server.join();
    }
    impl.servers.clear();
    for (const auto& connection : impl.ready) {
        impl.close_connection(connection.fd);
    }
    impl.ready.clear();
    for (int* fd : {&impl.listener, &impl.wake[0], &impl.wake[1], &impl.spare}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

} // namespace helper
