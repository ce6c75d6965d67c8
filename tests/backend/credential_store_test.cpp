// The platform credential store (the Secret Service here), inside the throw-away D-Bus session with an
// unlocked keyring that this suite runs in.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "credentials/credential_store.hpp"

namespace {

using helper::platform_credential_store;

TEST(CredentialStore, StoresReadsBackAndOverwritesPerAccount) {
    ASSERT_NE(std::getenv("CH_TEST_KEYRING"), nullptr) << "runs inside scripts/with-keyring.sh";
    auto store = platform_credential_store();

    EXPECT_EQ(store->read_token("device-missing"), std::nullopt);

    store->save_token("device-a", "first-token");
    EXPECT_EQ(store->read_token("device-a"), std::optional<std::string>("first-token"));
    EXPECT_EQ(store->read_token("device-b"), std::nullopt) << "another account sees nothing";

    store->save_token("device-a", "second-token");
    EXPECT_EQ(store->read_token("device-a"), std::optional<std::string>("second-token"));

    store->save_token("device-b", "token-of-b");
    EXPECT_EQ(store->read_token("device-a"), std::optional<std::string>("second-token"));
    EXPECT_EQ(store->read_token("device-b"), std::optional<std::string>("token-of-b"));

    // A fresh store object (as in a new helper process) finds what was stored.
    EXPECT_EQ(platform_credential_store()->read_token("device-a"),
              std::optional<std::string>("second-token"));
}

TEST(CredentialStore, EmptyTokenIsRefused) {
    auto store = platform_credential_store();
    EXPECT_THROW(store->save_token("device-empty", ""), helper::CredentialError);
    EXPECT_EQ(store->read_token("device-empty"), std::nullopt);
}

} // namespace
