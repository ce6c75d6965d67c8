// The Windows Credential Manager store, with the one operation that only this platform's store offers:
// deleting the token.
#pragma once

#include <optional>
#include <string>

#include "credential_store.hpp"

namespace helper {

class CredentialManagerStore final : public CredentialStore {
public:
    // Accounts must be 1 to 100 characters of A-Z, a-z, 0-9, ".", "_" and "-", else every operation throws
    // "invalid_credential_account".
    std::optional<std::string> read_token(const std::string& account) override;
    // The token is stored as its UTF-8 bytes, 1 to 2560 of them ("invalid_credential_size" otherwise).
    void save_token(const std::string& account, const std::string& token) override;
    // Removes the stored token; a token that does not exist counts as removed.
    void delete_token(const std::string& account);
};

} // namespace helper
