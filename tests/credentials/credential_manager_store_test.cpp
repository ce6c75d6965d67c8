// The Windows Credential Manager store, cross-compiled with MinGW-w64 and run under Wine
// (run_windows_store_tests.sh), whose Advapi32 keeps credentials like Windows does. A plain program: each
// failed check prints a line, and the exit status is the number of failures (0: all passed).
#include <windows.h>

#include <wincred.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "credentials/credential_manager_store.hpp"

namespace {

// Shared by every check in the program and never reset, so it counts across all the test groups;
// main prints it and turns any non-zero count into exit status 1.
int failures = 0;

// A failed check is counted and printed but does not stop the run, so a test that cannot go on
// after one has to return by itself.
void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// The error code an operation throws, "(none)" when it succeeds.
std::string error_of(const std::function<void()>& operation) {
    // Only CredentialError becomes a result string. Any other exception passes through, and since
    // main catches nothing either, it ends the program.
    try {
        operation();
    } catch (const helper::CredentialError& error) {
        return error.what();
    }
    return "(none)";
}

// Passing "(none)" as the expected code demands that the operation succeeds; otherwise the whole
// error text must match, not just a part of it.
void check_error(const std::function<void()>& operation, const std::string& expected,
                 const std::string& what) {
    const std::string got = error_of(operation);
    check(got == expected, what + ": expected " + expected + ", got " + got);
}

// Must build the same target name as the store, or the direct Advapi32 reads look in the wrong
// place. Each char is widened on its own, which is right for ASCII only; the accounts passed here
// are all ASCII.
std::wstring target_of(const std::string& account) {
    return L"Corvidhall Broadcast/device/" + std::wstring(account.begin(), account.end());
}

// The token as read straight from Advapi32, "(missing)" when there is no credential.
std::string raw_blob(const std::string& account) {
    PCREDENTIALW credential = nullptr;
    // Any failure of the read counts as missing, not just "not found".
    if (!CredReadW(target_of(account).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return "(missing)";
    }
    // The blob is counted bytes without a terminator, so its size has to be passed. The copy is
    // made before CredFree releases the memory it points into.
    std::string blob(reinterpret_cast<const char*>(credential->CredentialBlob),
                     credential->CredentialBlobSize);
    CredFree(credential);
    return blob;
}

// The count is of pieces, not bytes: a two-byte piece repeated 1280 times gives 2560 bytes.
std::string utf8_repeat(const char* piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

void account_rule(helper::CredentialManagerStore& store) {
    struct Case {
        const char* name;
        std::string account;
        bool valid;
    };
    // The NUL case passes its length, 8, explicitly. Without it the string would end at the NUL
    // and become "device", which the rule accepts.
    const Case cases[] = {
        {"bootstrap account", "device-0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"every allowed character", "AZaz09._-", true},
        {"one character", "d", true},
        {"100 characters", std::string(100, 'a'), true},
        {"101 characters", std::string(101, 'a'), false},
        {"empty", "", false},
        {"space", "device 1", false},
        {"opening brace", "device-{1", false},
        {"closing brace", "device-1}", false},
        {"slash", "device/1", false},
        {"non-ASCII", "\xd1\x83\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb9\xd1\x81\xd1\x82\xd0\xb2\xd0\xbe",
         false},
        {"NUL inside", std::string("device\0x", 8), false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string("account rule, ") + c.name;
        if (c.valid) {
            // The token carries the account's length, so the 100-character account stores
            // "token-100" and a token left from a case of another length would not match.
            check_error([&] { store.save_token(c.account, "token-" + std::to_string(c.account.size())); },
                        "(none)", what + ", save");
            check(store.read_token(c.account) == "token-" + std::to_string(c.account.size()),
                  what + ", read");
            check_error([&] { store.delete_token(c.account); }, "(none)", what + ", delete");
            // Asks Advapi32 directly, so the deletion is not judged by the store's own read.
            check(raw_blob(c.account) == "(missing)", what + ", gone after delete");
        } else {
            // The token here has an acceptable size, which leaves the account as the only ground
            // for refusal.
            check_error([&] { store.save_token(c.account, "token"); }, "invalid_credential_account",
                        what + ", save");
            check_error([&] { (void)store.read_token(c.account); }, "invalid_credential_account",
                        what + ", read");
            check_error([&] { store.delete_token(c.account); }, "invalid_credential_account",
                        what + ", delete");
        }
    }
}

void token_sizes(helper::CredentialManagerStore& store) {
    struct Case {
        const char* name;
        std::string token;
        bool valid;
    };
    // The limit is in bytes, not characters: 1280 two-byte characters make exactly 2560 bytes and
    // pass, and one more "x" makes 2561 and fails.
    const Case cases[] = {
        {"one byte", "t", true},
        {"2560 ASCII bytes", std::string(2560, 'x'), true},
        {"2560 UTF-8 bytes in 1280 characters", utf8_repeat("\xd0\xb6", 1280), true},
        {"2561 ASCII bytes", std::string(2561, 'x'), false},
        {"2561 UTF-8 bytes in 1281 characters", utf8_repeat("\xd0\xb6", 1280) + "x", false},
        {"empty", "", false},
    };
    const std::string account = "device-sizes";
    // Gives refused saves an existing item to leave untouched. In the present order the accepted
    // cases have already replaced this token by then.
    store.save_token(account, "earlier-token");
    for (const auto& c : cases) {
        const std::string what = std::string("token size, ") + c.name;
        if (c.valid) {
            check_error([&] { store.save_token(account, c.token); }, "(none)", what + ", save");
            check(raw_blob(account) == c.token, what + ", blob holds the UTF-8 bytes");
            check(store.read_token(account) == c.token, what + ", read");
        } else {
            const std::string before = raw_blob(account);
            check_error([&] { store.save_token(account, c.token); }, "invalid_credential_size", what);
            check(raw_blob(account) == before, what + ": nothing written");
        }
    }
    store.delete_token(account);
}

void missing_and_delete(helper::CredentialManagerStore& store) {
    check(store.read_token("device-never-stored") == std::nullopt, "a missing credential reads as no token");
    check_error([&] { store.delete_token("device-never-stored"); }, "(none)",
                "deleting a missing credential");

    store.save_token("device-a", "token-a");
    store.save_token("device-b", "token-b");
    store.save_token("device-a", "token-a2");
    // An empty optional compares unequal to a string, so a missing token fails the check instead
    // of throwing.
    check(store.read_token("device-a") == std::string("token-a2"), "saving again replaces the token");
    check(store.read_token("device-b") == std::string("token-b"), "another account keeps its own token");
    store.delete_token("device-a");
    check(store.read_token("device-a") == std::nullopt, "a deleted credential reads as no token");
    check(store.read_token("device-b") == std::string("token-b"), "deleting one account leaves the other");
    check_error([&] { store.delete_token("device-a"); }, "(none)", "deleting twice");
    // Has to run while device-b is still stored: finding its token through the platform store
    // shows that both use the same records.
    check(helper::platform_credential_store()->read_token("device-b") == std::string("token-b"),
          "the platform store is this store");
    store.delete_token("device-b");
}

void stored_record(helper::CredentialManagerStore& store) {
    store.save_token("device-record", "token-r");
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_of("device-record").c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        check(false, "the credential is readable under its target name");
        return;
    }
    check(credential->Type == CRED_TYPE_GENERIC, "generic credential");
    check(credential->Persist == CRED_PERSIST_LOCAL_MACHINE, "kept on this computer");
    // The null test comes first because a wide string cannot be built from a null pointer.
    check(credential->UserName && std::wstring(credential->UserName) == L"Corvidhall Broadcast", "user name");
    check(credential->Flags == 0 && credential->AttributeCount == 0 && !credential->Comment &&
              !credential->TargetAlias,
          "every other field left empty");
    // Frees the record together with the strings its fields point to, so it follows the last field
    // check.
    CredFree(credential);
    store.delete_token("device-record");
}

// Windows refuses blobs over 2560 bytes but Wine keeps them, so this program (run only under Wine) can plant
// one and see the store refuse it on read.
void oversized_blob_on_read(helper::CredentialManagerStore& store) {
    std::wstring target = target_of("device-oversized");
    // One byte over the limit. The store's own save would refuse it, hence the direct write.
    std::string blob(2561, 'x');
    // Zeroing the structure leaves the fields not set below null or 0.
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) {
        check(false, "planting a 2561-byte blob (Wine keeps it, Windows would not)");
        return;
    }
    // Reading reports a different code from saving, which gives "invalid_credential_size" for a
    // token of this length.
    check_error([&] { (void)store.read_token("device-oversized"); }, "credential_size_invalid",
                "an oversized stored blob");
    // The record is persistent and would outlive the program if it were not deleted.
    store.delete_token("device-oversized");
}

} // namespace

int main() {
    helper::CredentialManagerStore store;
    // The groups share one store but use separate accounts and remove what they saved, so none
    // relies on an earlier one.
    account_rule(store);
    token_sizes(store);
    missing_and_delete(store);
    stored_record(store);
    oversized_blob_on_read(store);
    std::printf("%s: %d failed check(s)\n", failures ? "FAILED" : "passed", failures);
    return failures == 0 ? 0 : 1;
}
