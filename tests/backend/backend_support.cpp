#include "backend_support.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace backend_test {

// Takes no lock itself: token() locks the same mutex, and std::mutex cannot be locked twice by one
// thread.
std::optional<std::string> MemoryStore::read_token(const std::string& account) {
    return token(account);
}

void MemoryStore::save_token(const std::string& account, const std::string& token) {
    std::lock_guard<std::mutex> guard(lock_);
    tokens_[account] = token;
}

std::optional<std::string> MemoryStore::token(const std::string& account) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = tokens_.find(account);
    return it == tokens_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The callback keeps a pointer to this recorder, so the recorder must outlive it. The same holds
// for publish() and journal().
std::function<void(Json)> Recorder::emit() {
    return [this](Json message) {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(std::move(message));
    };
}

std::function<void(const Json&)> Recorder::publish() {
    return [this](const Json& state) {
        std::lock_guard<std::mutex> guard(lock_);
        published_.push_back(state);
    };
}

// Flattens the event and its fields into one object: "x" with {"status": 1} is kept as {"event":
// "x", "status": 1}, which lets records() filter by name. The record is built before locking, so
// the mutex covers only the append.
std::function<void(const std::string&, const Json&)> Recorder::journal() {
    return [this](const std::string& event, const Json& fields) {
        Json record = Json::object();
        record["event"] = event;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            record[it.key()] = it.value();
        }
        std::lock_guard<std::mutex> guard(lock_);
        records_.push_back(std::move(record));
    };
}

std::vector<Json> Recorder::messages(const std::string& type) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Json> out;
    for (const auto& message : messages_) {
        // An empty type matches everything without looking inside the message. A message that has
        // no "type" is returned only in that case.
        if (type.empty() || message.value("type", "") == type) {
            out.push_back(message);
        }
    }
    return out;
}

std::vector<Json> Recorder::published() const {
    std::lock_guard<std::mutex> guard(lock_);
    return published_;
}

std::vector<Json> Recorder::records(const std::string& event) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Json> out;
    for (const auto& record : records_) {
        if (event.empty() || record.value("event", "") == event) {
            out.push_back(record);
        }
    }
    return out;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
    published_.clear();
    records_.clear();
}

StallingServer::StallingServer(std::chrono::milliseconds drip_period) : drip_period_(drip_period) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back. Listening
    // starts before the thread does, so a client can connect as soon as the constructor returns.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

StallingServer::~StallingServer() {
    // The thread must end before the listener is closed, since it still polls that descriptor. It
    // sees the flag after at most about one 20 ms poll.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

void StallingServer::run() {
    std::vector<int> clients;
    // The head is 71 bytes and the body 67, 138 in all: at one byte per 100 ms the drip lasts
    // about 14 s. After that the connections stay open in silence.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"a\": \"" +
        std::string(60, 'x');
    std::size_t sent = 0;
    auto last_drip = std::chrono::steady_clock::now();
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        // The timeout paces the whole loop, so the stop flag and the drip are looked at even when
        // nobody connects. Accepting only after poll reports a connection keeps accept4 from
        // blocking.
        if (::poll(&ready, 1, 20) > 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients.push_back(client);
                ++connections_;
            }
        }
        if (drip_period_ > 0ms && !clients.empty() &&
            std::chrono::steady_clock::now() - last_drip >= drip_period_ && sent < answer.size()) {
            // All clients share one position in the answer. MSG_NOSIGNAL matters because a client
            // that has hung up would otherwise raise SIGPIPE and end the test process.
            for (const int client : clients) {
                ::send(client, answer.data() + sent, 1, MSG_NOSIGNAL);
            }
            ++sent;
            last_drip = std::chrono::steady_clock::now();
        }
    }
    // Sockets are closed only here, so until shutdown a client meets silence rather than an end of
    // stream.
    for (const int client : clients) {
        ::close(client);
    }
}

RefusingPort::RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(socket_);
}

std::vector<std::string> files_containing(const std::string& directory, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        // Passes over directories, and FIFOs too, whose opening would block until a writer
        // appears.
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        // Reads the file whole, so a needle that spans lines is found as well. The extra
        // parentheses keep this from being parsed as a function declaration.
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(needle) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

} // namespace backend_test
