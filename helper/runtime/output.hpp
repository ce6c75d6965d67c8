// The helper's two writers: `emit` sends one message line to the plug-in, `journal` appends one record to
// helper.jsonl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "json/json_text.hpp"

namespace helper {

// The line for one message: "session" set (added last, or overwritten in place), spaced JSON, UTF-8
// unescaped, ending in a line feed.
std::string message_line(Json message, const std::string& session);

// The line for one journal record: "event" and "at" first, then the fields in their order, non-ASCII
// characters escaped, ending in a line feed. Fields named "event" or "at" cannot displace the first two.
std::string journal_line(const std::string& event, std::int64_t at, const Json& fields);

// Writes whole messages to one file descriptor (the helper's standard output). Safe to use from any thread:
// each line is written and flushed under the output lock, so lines never interleave.
class Output {
public:
    Output(int fd, std::string session);

    // Sends one message. A broken pipe is ignored: the plug-in that reads the other end has gone, and the
    // heartbeat ends the process when it notices.
    void emit(Json message);

    const std::string& session() const { return session_; }

private:
    int fd_;
    std::string session_;
    std::mutex lock_;
};

// Appends records to helper.jsonl: the file is opened in append mode for each record and closed again, and
// each record is one write, whole or not at all (what part of it a full disk took is cut off again). A
// record that would take the file past `limit` bytes first moves it to "<file>.1", replacing the older
// one: the journal keeps at most twice the limit on the disk.
class Journal {
public:
    static constexpr std::uintmax_t kLimitBytes = 8 * 1024 * 1024;

    explicit Journal(std::filesystem::path file, std::uintmax_t limit = kLimitBytes);

    void journal(const std::string& event, const Json& fields = Json::object()) const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::uintmax_t limit_;
    mutable std::mutex lock_; // one record, and one rotation, at a time
};

// Writes all of `data` to `fd`, retrying after interruptions; false on any other failure.
bool write_all(int fd, const std::string& data);

} // namespace helper
