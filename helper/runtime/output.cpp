#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

std::string message_line(Json message, const std::string& session) {
    if (!message.is_object()) {
        message = Json::object();
    }
    message["session"] = session;
    std::string line = dump_spaced(message);
    line += '\n';
    return line;
}

std::string journal_line(const std::string& event, std::int64_t at, const Json& fields) {
    Json record = Json::object();
    record["event"] = event;
    record["at"] = at;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it.key() != "event" && it.key() != "at") {
                record[it.key()] = it.value();
            }
        }
    }
    std::string line = dump_escaped(record);
    line += '\n';
    return line;
}

bool write_all(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

Output::Output(int fd, std::string session) : fd_(fd), session_(std::move(session)) {}

void Output::emit(Json message) {
    const std::string line = message_line(std::move(message), session_);
    // The descriptor is unbuffered: once write returns, the line is in the pipe.
    std::lock_guard<std::mutex> guard(lock_);
    write_all(fd_, line);
}

Journal::Journal(std::filesystem::path file, std::uintmax_t limit) : file_(std::move(file)), limit_(limit) {}

void Journal::journal(const std::string& event, const Json& fields) const {
    const std::string line = journal_line(event, now_ms(), fields);
    std::lock_guard<std::mutex> guard(lock_);
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "journal_open_failed: %s: %s\n", file_.c_str(), std::strerror(errno));
        return;
    }
    struct stat status {};
    off_t before = ::fstat(fd, &status) == 0 ? status.st_size : -1; // -1: unknown, never cut
    if (before > 0 && static_cast<std::uintmax_t>(before) + line.size() > limit_) {
        ::close(fd);
        const std::string older = file_.string() + ".1";
        if (std::rename(file_.c_str(), older.c_str()) != 0) {
            std::fprintf(stderr, "journal_rotate_failed: %s: %s\n", file_.c_str(), std::strerror(errno));
        }
        fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "journal_open_failed: %s: %s\n", file_.c_str(), std::strerror(errno));
            return;
        }
        before = ::fstat(fd, &status) == 0 ? status.st_size : -1;
    }
    if (!write_all(fd, line)) {
        std::fprintf(stderr, "journal_write_failed: %s: %s\n", file_.c_str(), std::strerror(errno));
        // Whole records or none: the part that reached the file goes again.
        if (before >= 0 && ::ftruncate(fd, before) != 0) {
            std::fprintf(stderr, "journal_truncate_failed: %s: %s\n", file_.c_str(), std::strerror(errno));
        }
    }
    ::close(fd);
}

} // namespace helper
