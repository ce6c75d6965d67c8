// Platforms without a credential store of ours: every operation fails, so integration mode cannot start
// (the helper ends with the error text on standard error).
#include "credential_store.hpp"

namespace helper {

namespace {

class UnsupportedStore final : public CredentialStore {
public:
    std::optional<std::string> read_token(const std::string&) override {
        throw CredentialError("unsupported_credential_platform");
    }
    void save_token(const std::string&, const std::string&) override {
        throw CredentialError("unsupported_credential_platform");
    }
};

} // namespace

std::unique_ptr<CredentialStore> platform_credential_store() {
    return std::make_unique<UnsupportedStore>();
}

} // namespace helper
