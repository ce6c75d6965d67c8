// The macOS keychain store, reached through the `security` command-line tool. The tool's path is a
// parameter so that the same code can drive a stand-in of the tool; the helper itself always uses the
// system's own (platform_credential_store on macOS).
#pragma once

#include <memory>
#include <string>

#include "credential_store.hpp"

namespace helper {

inline constexpr const char* kSecurityToolPath = "/usr/bin/security";

// A store that runs the `security` tool found at `security_tool` (started directly, never through a shell).
std::unique_ptr<CredentialStore> keychain_credential_store(std::string security_tool = kSecurityToolPath);

} // namespace helper
