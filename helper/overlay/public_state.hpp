// The public state in force (what the overlay shows) and its file public-state.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "json/json_text.hpp"

namespace helper {

// Reads a JSON object file; nullopt when the file does not exist. Throws std::runtime_error when it exists
// but cannot be read or is not a JSON object.
std::optional<Json> read_json_object_file(const std::filesystem::path& file);

// Writes `state` (spaced JSON, UTF-8) durably to public-state.json in `directory` through public-state.tmp
// (write_file_durably), so that a reader sees the old or the new file whole. Returns an error text, empty
// on success.
std::string persist_public_state(const std::filesystem::path& directory, const Json& state);

// Whether the state `next` says what `written` says, so that public-state.json need not be written again:
// equal in everything but the timer's anchor, which each polling cycle moves. A stopped timer is the same
// with the same remainingMs; a running one when it ends (anchorMs + remainingMs) within kTimerEndSlackMs of
// the written one's end, or when both have run out (remainingMs 0).
constexpr std::int64_t kTimerEndSlackMs = 250;
bool same_public_state(const Json& written, const Json& next);

// The state lock and the state it guards. The state is replaced whole. Writers persist it in the order
// they stored it, under a lock of the file of their own, so that requests for the state (which take only
// the state lock) never wait for the disk; a state that is the same as the one last written
// (same_public_state) is not written again.
class PublicState {
public:
    PublicState(std::filesystem::path directory, Json initial, Json configuration);

    // The state as spaced JSON text, serialised under the lock.
    std::string serialized() const;

    // A copy of the state's "version" (null when it has none).
    Json version() const;

    // A copy of the whole state.
    Json snapshot() const;

    // Builds the next state from the current one and stores and persists it, all under the lock.
    void replace(const std::function<Json(const Json& previous)>& build);

    // Stores a state built from backend data, with its nightMode settled against the configuration.
    void publish_actual(const Json& public_state);

private:
    void persist(const Json& state);

    std::filesystem::path directory_;
    Json configuration_;
    std::mutex file_lock_; // taken before lock_, held while writing the file
    Json written_;         // the state last written to the file (null: none yet); under file_lock_
    mutable std::mutex lock_;
    Json state_;
};

} // namespace helper
