// The overlay HTTP module: cpp-httplib's request handling (parsing, the answer's headers and body, their
// writing) on a connection whose request head the gate has read.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include "modules/overlay_http.hpp"

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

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
#ifdef CH_HTTPLIB_STREAM_WAITS
    // Nothing to wait for: the request is read already, and a write waits within its own deadline.
    bool wait_readable() const override {
        return is_readable();
    }
    bool wait_writable() const override {
        return !dropped();
    }
    // How long the connection has been open, for the library's overall limit, which the gate keeps instead.
    time_t duration() const override {
        return 0;
    }
#else
    bool is_writable() const override {
        return !dropped();
    }
#endif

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
    socket_t socket() const override {
        return INVALID_SOCKET;
    }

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

// Every request goes to the answerer before cpp-httplib's own routing, so that methods the library would
// answer itself get the answerer's 405 and 501 too.
class Responder final : public HttpResponder {
public:
    explicit Responder(HttpAnswerer answerer) : answerer_(std::move(answerer)) {
        processor_.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                HttpAnswer answer = answerer_(request.method, request.target);
                response.status = answer.status;
                for (auto& [name, value] : answer.headers) {
                    response.set_header(name, value);
                }
                if (answer.drop) {
                    ConnectionStream::drop_current();
                } else {
                    response.set_content(std::move(answer.content), answer.content_type);
                }
                return httplib::Server::HandlerResponse::Handled;
            });
    }

    void answer(int fd, std::string request, Clock::time_point write_deadline) override {
        ConnectionStream stream(fd, std::move(request), write_deadline);
        processor_.serve(stream);
    }

private:
    HttpAnswerer answerer_;
    RequestProcessor processor_;
};

} // namespace

} // namespace helper

helper::HttpResponder* ch_helper_new_http_responder(const helper::HttpAnswerer* answerer) {
    return new helper::Responder(*answerer);
}
