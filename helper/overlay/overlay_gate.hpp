// The decisions of the overlay server's connection gate, apart from its sockets: how many connections it
// keeps open, when a request has arrived whole, and which waiting connection goes first when there are too
// many. The gate (overlay_server.cpp) waits for every connection's request on one thread, so a client that
// sends slowly or not at all holds a descriptor for a bounded time and never a serving thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <sys/resource.h>

namespace helper {

struct GateLimits {
    // A request's line and headers must have arrived whole within this time of the connection's accept.
    std::chrono::milliseconds request_deadline{3000};
    // Writing one answer may take this long at most.
    std::chrono::milliseconds write_deadline{3000};
    // The largest request head (request line and headers) read; a larger one ends the connection.
    std::size_t max_head_bytes = 8192;
    // Open connections, waiting and being answered.
    std::size_t max_connections = 512;
};

// Descriptors the helper keeps for itself whatever its clients do: its standard streams, its files
// (helper.jsonl, public-state.json, the ledger, the configuration, their directory for fsync), the
// backend's connections and the credential store's.
inline constexpr std::size_t kReservedDescriptors = 128;
inline constexpr std::size_t kMostConnections = 512;
inline constexpr std::size_t kFewestConnections = 16;

// The bound on open connections for a process allowed `descriptor_limit` open files: what is left after
// the reserve, at most kMostConnections and at least kFewestConnections (a limit so low that the reserve
// leaves nothing is not this server's to fix).
std::size_t connection_bound(std::uint64_t descriptor_limit);

// The bound for this process, from its RLIMIT_NOFILE soft limit.
std::size_t connection_bound_of_process();

enum class HeadState {
    Incomplete, // more bytes may complete it
    Complete,   // the blank line after the headers has arrived
    TooLarge,   // max_head_bytes passed without a blank line
};

// Whether the bytes received so far hold a whole request head (ended by CRLF CRLF, or LF LF).
HeadState request_head_state(std::string_view received, std::size_t max_head_bytes);

// The waiting connections in the order they were accepted, each with its deadline. The oldest is the one
// closed first when the bound is reached.
template <typename Key> class WaitingQueue {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Key key;
        Clock::time_point deadline;
    };

    void add(Key key, Clock::time_point deadline) { entries_.push_back({key, deadline}); }

    void remove(const Key& key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key == key) {
                entries_.erase(it);
                return;
            }
        }
    }

    // The oldest waiting connection, removed from the queue; nullopt when none waits.
    std::optional<Key> take_oldest() {
        if (entries_.empty()) {
            return std::nullopt;
        }
        Key key = entries_.front().key;
        entries_.pop_front();
        return key;
    }

    // The connections whose deadline has passed at `now`, removed from the queue (oldest first).
    template <typename Out> void take_expired(Clock::time_point now, Out out) {
        while (!entries_.empty() && entries_.front().deadline <= now) {
            out(entries_.front().key);
            entries_.pop_front();
        }
    }

    // The earliest deadline, nullopt when none waits. Deadlines grow with the order of acceptance.
    std::optional<Clock::time_point> next_deadline() const {
        return entries_.empty() ? std::nullopt : std::optional<Clock::time_point>(entries_.front().deadline);
    }

    std::size_t size() const { return entries_.size(); }
    const std::deque<Entry>& entries() const { return entries_; }

private:
    std::deque<Entry> entries_;
};

} // namespace helper
