// Linux: the freedesktop Secret Service through libsecret (GNOME Keyring, KeePassXC and the like), reached
// over the user's D-Bus session. Items carry the service label and are found by their "account" attribute.
#include <libsecret/secret.h>

#include "credential_store.hpp"

namespace helper {

namespace {

const SecretSchema* token_schema() {
    static const SecretSchema schema = {
        "com.corvidhall.broadcast.DeviceToken",
        SECRET_SCHEMA_NONE,
        {
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Releases a GError, keeping nothing of its message (which could echo a value).
void drop(GError* error) {
    if (error) {
        g_error_free(error);
    }
}

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<std::string> read_token(const std::string& account) override {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(token_schema(), nullptr, &error, "account", account.c_str(), nullptr);
        if (error) {
            drop(error);
            if (secret) {
                secret_password_free(secret);
            }
            throw CredentialError("credential_read_failed");
        }
        if (!secret) {
            return std::nullopt;
        }
        std::string token(secret);
        secret_password_free(secret); // wipes the library's copy
        return token;
    }

    void save_token(const std::string& account, const std::string& token) override {
        if (token.empty()) {
            throw CredentialError("invalid_credential_size");
        }
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, kCredentialService,
                                       token.c_str(), nullptr, &error, "account", account.c_str(), nullptr);
        if (error || !stored) {
            drop(error);
            throw CredentialError("credential_write_failed");
        }
        const auto read_back = read_token(account);
        if (!read_back || *read_back != token) {
            throw CredentialError("secure_store_verification_failed");
        }
    }
};

} // namespace

std::unique_ptr<CredentialStore> platform_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

} // namespace helper
