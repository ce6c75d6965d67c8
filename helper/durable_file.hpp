// The one way the helper rewrites its files (public-state.json, integration-ledger.json,
// integration-config.json): the new content goes to a temporary file in the same directory, is flushed to
// the disk, renamed over the file, and the directory is flushed too, so that after a crash or a power cut
// the file holds the old or the new content whole, and the new one once this has returned.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace helper {

// Replaces `target` by `bytes` through `temporary` (a name in the same directory). Returns an error text
// (the step that failed and the system's reason), empty on success; on failure the target is unchanged.
std::string write_file_durably(const std::filesystem::path& target, const std::filesystem::path& temporary,
                               std::string_view bytes);

} // namespace helper
