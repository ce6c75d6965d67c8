// Local clients that attack the overlay port, for the hostile-client tests and the benchmark: idle
// connections that never send a byte, and slow clients that send a request one byte at a time and never
// finish it, each reconnecting as soon as the server has cut it off.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace overlay_attack {

// Raises this process's soft limit of open files to its hard limit (the attack needs over a thousand).
inline void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A connection to 127.0.0.1:port, -1 when it fails.
inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed this connection (end of stream or reset), without waiting.
inline bool closed_by_server(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) {
        return false;
    }
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class Attack {
public:
    Attack(int port, int idle, int slow, std::chrono::milliseconds drip_period, const std::string& path)
        : port_(port), drip_period_(drip_period),
          request_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n") {
        for (int i = 0; i < idle; ++i) {
            const int fd = connect_to(port);
            if (fd >= 0) {
                idle_.push_back(fd);
            }
        }
        slow_.assign(static_cast<std::size_t>(slow), -1);
        sent_.assign(static_cast<std::size_t>(slow), 0);
        dripper_ = std::thread([this] { drip(); });
    }

    ~Attack() {
        stopping_ = true;
        dripper_.join();
        for (const int fd : idle_) {
            ::close(fd);
        }
        for (const int fd : slow_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int idle_opened() const { return static_cast<int>(idle_.size()); }

    // The idle connections the server has closed so far.
    int idle_closed() const {
        int closed = 0;
        for (const int fd : idle_) {
            closed += closed_by_server(fd) ? 1 : 0;
        }
        return closed;
    }

    // How often the server has cut off a slow client.
    int slow_cut_off() const { return cut_off_.load(); }

private:
    void drip() {
        while (!stopping_) {
            for (std::size_t i = 0; i < slow_.size(); ++i) {
                if (slow_[i] >= 0 && closed_by_server(slow_[i])) {
                    ::close(slow_[i]);
                    slow_[i] = -1;
                    ++cut_off_;
                }
                if (slow_[i] < 0) {
                    slow_[i] = connect_to(port_);
                    sent_[i] = 0;
                }
                if (slow_[i] >= 0) {
                    // Always one byte more of a request whose blank line never comes.
                    const char byte = sent_[i] < request_.size() ? request_[sent_[i]] : 'x';
                    ::send(slow_[i], &byte, 1, MSG_NOSIGNAL);
                    ++sent_[i];
                }
            }
            std::this_thread::sleep_for(drip_period_);
        }
    }

    int port_;
    std::chrono::milliseconds drip_period_;
    std::string request_;
    std::vector<int> idle_;
    std::vector<int> slow_;
    std::vector<std::size_t> sent_;
    std::atomic<int> cut_off_{0};
    std::atomic<bool> stopping_{false};
    std::thread dripper_;
};

} // namespace overlay_attack
