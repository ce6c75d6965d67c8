// The one way the helper rewrites its files (public-state.json, integration-ledger.json,
// integration-config.json): the new content goes to a temporary file of its own in the same directory, is
// flushed to the disk, renamed over the file, and the directory is flushed too, so that after a crash or a
// power cut the file holds the old or the new content whole, and the new one once this has returned.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace helper {

// Flushes one open file or directory to the disk: 0, or -1 with errno set (fsync's contract).
using FileSync = std::function<int(int fd)>;

// Flushes through the drive's own cache: `full` first and, only when the file system refuses that request
// (ENOTSUP, EOPNOTSUPP, EINVAL, ENOTTY: some network and FUSE file systems), `plain` instead. Any other
// failure of `full` is the flush's failure: an I/O error is never retried into an apparent success.
int sync_through_drive_cache(int fd, const FileSync& full, const FileSync& plain);

// macOS's fsync leaves the data in the drive's cache, where a power cut loses it; fcntl F_FULLFSYNC pushes
// it to the medium. Elsewhere fsync does that itself (Linux flushes the drive's cache in fsync).
int full_fsync(int fd);

// The flush write_file_durably makes by default: on macOS sync_through_drive_cache(fd, full_fsync, fsync);
// elsewhere fsync.
int platform_sync(int fd);

// Replaces `target` by `bytes` through a temporary file named `prefix` and six random characters (in the
// same directory), unique to this write, flushing the file and then the directory with `sync`. Returns an
// error text (the step that failed and the system's reason), empty on success; on failure before the
// rename the target is unchanged and the temporary file gone.
std::string write_file_durably(const std::filesystem::path& target, const std::filesystem::path& prefix,
                               std::string_view bytes, const FileSync& sync = platform_sync);

} // namespace helper
