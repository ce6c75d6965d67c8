// The device token's home: the operating system's per-user credential store. One implementation per
// platform, each in its own file under credentials/ and compiled only on its platform; every one reads a
// missing token as no token (nullopt) rather than an error. The token passes only through memory and the
// store's own channel: never a file of ours, a log, standard output or a command line.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace helper {

// The label under which the token is kept (the keychain's service, the Secret Service item's label).
inline constexpr const char* kCredentialService = "Corvidhall Broadcast Local Pilot Device";

// A failure of the credential store; what() is a short code such as "credential_read_failed".
class CredentialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The token stored under `account`, nullopt when there is none. Throws CredentialError on a failure of
    // the store itself.
    virtual std::optional<std::string> read_token(const std::string& account) = 0;

    // Stores `token` under `account`, replacing any earlier one, and reads it back: a read-back that differs
    // throws CredentialError like a failed write.
    virtual void save_token(const std::string& account, const std::string& token) = 0;
};

// The store of the platform this program was built for; on a platform without one, a store whose every
// operation throws "unsupported_credential_platform".
std::unique_ptr<CredentialStore> platform_credential_store();

} // namespace helper
