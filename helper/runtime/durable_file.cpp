#include "durable_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

std::string failure(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

bool write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

int sync_through_drive_cache(int fd, const FileSync& full, const FileSync& plain) {
    if (full(fd) == 0) {
        return 0;
    }
    const int refused = errno;
    if (refused != ENOTSUP && refused != EOPNOTSUPP && refused != EINVAL && refused != ENOTTY) {
        return -1;
    }
    return plain(fd);
}

int full_fsync(int fd) {
#if defined(__APPLE__)
    return ::fcntl(fd, F_FULLFSYNC);
#else
    return ::fsync(fd);
#endif
}

int platform_sync(int fd) {
#if defined(__APPLE__)
    return sync_through_drive_cache(fd, full_fsync, ::fsync);
#else
    return ::fsync(fd);
#endif
}

std::string write_file_durably(const std::filesystem::path& target, const std::filesystem::path& prefix,
                               std::string_view bytes, const FileSync& sync) {
    // A name of its own for every write: two writers of one file (two helpers on one root) never write
    // into, or rename away, each other's temporary file.
    std::string name = prefix.string() + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return failure("open");
    }
    const std::filesystem::path temporary = name;
    if (::fchmod(fd, 0644) != 0) {
        const std::string error = failure("open");
        ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    }
    if (!write_all_bytes(fd, bytes)) {
        const std::string error = failure("write");
        ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    }
    if (sync(fd) != 0) {
        const std::string error = failure("fsync");
        ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::close(fd) != 0) {
        const std::string error = failure("close");
        ::unlink(temporary.c_str());
        return error;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string error = failure("rename");
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself is durable only once the directory's entry is on the disk.
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return failure("open directory");
    }
    const bool synced = sync(dir) == 0;
    const std::string error = synced ? std::string() : failure("fsync directory");
    ::close(dir);
    return error;
}

} // namespace helper
