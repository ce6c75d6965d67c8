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

// Replaces `target` by `bytes` through a temporary file named `prefix` and six random characters (in the
// same directory), unique to this write, flushing the file and then the directory with `sync`. Returns an
// error text (the step that failed and the system's reason), empty on success; on failure before the
// rename the target is unchanged and the temporary file gone.
std::string write_file_durably(const std::filesystem::path& target, const std::filesystem::path& prefix,
                               std::string_view bytes, const FileSync& sync = ::fsync);

} // namespace helper
