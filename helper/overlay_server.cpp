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

#include <httplib.h>

#include "output.hpp"
#include "overlay_routes.hpp"
#include "public_state.hpp"

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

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

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0; // SIGPIPE is ignored by the helper's main
#endif

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (result != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// Whether a request head announces a body (which the handler never reads).
bool announces_body(std::string_view head) {
    std::string lower(head.substr(0, head.find("\r\n\r\n")));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("\ncontent-length:") != std::string::npos ||
           lower.find("\ntransfer-encoding:") != std::string::npos;
}

// One accepted connection as cpp-httplib sees it: the request head that the gate has read, then the
// socket for the answer, written within a deadline.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::string request, Clock::time_point write_deadline)
        : fd_(fd), request_(std::move(request)), write_deadline_(write_deadline) {
        dropped() = false;
    }

    // Ends the connection being answered on this thread without an answer: nothing more is written.
    static void drop_current() { dropped() = true; }

    bool is_readable() const override { return offset_ < request_.size(); }
    bool is_writable() const override { return !dropped(); }

    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, request_.size() - offset_);
        std::memcpy(ptr, request_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (dropped()) {
            return -1;
        }
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd_, ptr + sent, size - sent, kSendFlags);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < write_deadline_) {
                pollfd ready{fd_, POLLOUT, 0};
                ::poll(&ready, 1, milliseconds_until(write_deadline_));
                continue;
            }
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }

    // No descriptor is handed out: the library would check it against select's FD_SETSIZE, which the
    // descriptors of a busy helper can pass, and everything it reads or writes goes through this stream.
    socket_t socket() const override { return INVALID_SOCKET; }

    const std::string& request() const { return request_; }

private:
    static bool& dropped() {
        thread_local bool flag = false;
        return flag;
    }

    int fd_;
    std::string request_;
    std::size_t offset_ = 0;
    Clock::time_point write_deadline_;
};

// cpp-httplib's request handling (parsing, routing to the handler, writing the answer) on a stream of ours.
class RequestProcessor final : public httplib::Server {
public:
    void serve(httplib::Stream& stream) {
        bool closed = true;
        process(*this, stream, closed, 0);
    }

private:
    // cpp-httplib up to 0.1x (Debian 12's 0.11) takes the stream alone and asks it for the addresses;
    // later releases (Debian 13's 0.18) are handed the peer's and the local address by the caller.
    template <typename Server>
    static auto process(Server& server, httplib::Stream& stream, bool& closed, int)
        -> decltype(server.process_request(stream, true, closed, nullptr)) {
        return server.process_request(stream, true, closed, nullptr);
    }
    template <typename Server>
    static bool process(Server& server, httplib::Stream& stream, bool& closed, long) {
        std::string remote_address, local_address;
        int remote_port = 0, local_port = 0;
        stream.get_remote_ip_and_port(remote_address, remote_port);
        stream.get_local_ip_and_port(local_address, local_port);
        return server.process_request(stream, remote_address, remote_port, local_address, local_port, true,
                                      closed, nullptr);
    }
};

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
            ConnectionStream::drop_current();
            return;
        }
        response.set_content(std::move(*bytes), route.content_type);
    }

    const OverlayServerSettings& settings_;
    PublicState& state_;
    const Journal& journal_;
};

} // namespace

struct OverlayServer::Impl {
    Impl(OverlayServerSettings settings_in, PublicState& state, const Journal& journal)
        : settings(std::move(settings_in)) {
        processor.set_pre_routing_handler(PublicHandler(settings, state, journal));
    }

    OverlayServerSettings settings;
    RequestProcessor processor;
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

    void run_gate();
    void run_server();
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
                    {
                        std::lock_guard<std::mutex> guard(ready_lock);
                        ready.push_back(std::move(connection));
                    }
                    ready_wake.notify_one();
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

void OverlayServer::Impl::run_server() {
    for (;;) {
        Ready connection;
        {
            std::unique_lock<std::mutex> guard(ready_lock);
            ready_wake.wait(guard, [this] { return stopping || !ready.empty(); });
            if (ready.empty()) {
                return;
            }
            connection = std::move(ready.front());
            ready.pop_front();
        }
        answer(std::move(connection));
    }
}

void OverlayServer::Impl::answer(Ready connection) {
    const int fd = connection.fd;
    const bool body = announces_body(connection.request);
    ConnectionStream stream(fd, std::move(connection.request), Clock::now() + limits.write_deadline);
    processor.serve(stream);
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
    for (std::size_t i = 0; i < kServingThreads; ++i) {
        impl.servers.emplace_back([&impl] { impl.run_server(); });
    }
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
