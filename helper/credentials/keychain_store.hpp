// The macOS keychain store, reached through the `security` command-line tool. The tool's path is a
// parameter so that the same code can drive a stand-in of the tool; the helper itself always uses the
// system's own (platform_credential_store on macOS).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "credential_store.hpp"

namespace helper {

inline constexpr const char* kSecurityToolPath = "/usr/bin/security";
// A run of the tool that has not ended within this is killed, and the operation throws CredentialError
// "credential_store_timed_out". Saving runs the tool twice (store, read back): both together stay inside
// the integration worker's stuck limit (worker_watch.hpp).
inline constexpr std::chrono::milliseconds kSecurityToolTimeout{4000};

// A store that runs the `security` tool found at `security_tool` (started directly, never through a shell),
// each run bounded by `timeout`.
std::unique_ptr<CredentialStore>
keychain_credential_store(std::string security_tool = kSecurityToolPath,
                          std::chrono::milliseconds timeout = kSecurityToolTimeout);

} // namespace helper
