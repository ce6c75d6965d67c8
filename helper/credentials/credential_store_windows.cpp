// Windows: the Credential Manager through Advapi32, loaded for each operation. The token is the blob of a
// generic credential named "Corvidhall Broadcast/device/<account>", kept for this user on this computer.
#include <windows.h>

#include <wincred.h>

#include <string>

#include "credential_manager_store.hpp"

namespace helper {

namespace {

// Bounds a token in bytes both ways: a save refuses 2561 bytes before the write, and a read
// refuses a larger blob before copying it.
constexpr std::size_t kMaxBlobBytes = 2560;
constexpr std::size_t kMaxAccountCharacters = 100;
constexpr DWORD kErrorNotFound = 1168; // ERROR_NOT_FOUND
constexpr DWORD kPersistLocalMachine = 2;

using CredReadFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, PCREDENTIALW*);
using CredWriteFn = BOOL(WINAPI*)(PCREDENTIALW, DWORD);
using CredDeleteFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD);
using CredFreeFn = VOID(WINAPI*)(PVOID);

// Advapi32 for the length of one operation.
class Advapi32 {
public:
    // A throw here skips the destructor, so FreeLibrary only gets a module that did load.
    Advapi32() : module_(::LoadLibraryW(L"Advapi32.dll")) {
        if (!module_) {
            throw CredentialError("credential_store_unavailable");
        }
    }
    ~Advapi32() { ::FreeLibrary(module_); }
    // Each object owns one load of the module; a copy would release it twice.
    Advapi32(const Advapi32&) = delete;
    Advapi32& operator=(const Advapi32&) = delete;

    // The pointer returned is good only while this object lives, so callers keep the object in
    // scope until their last call through it.
    template <typename Fn> Fn get(const char* name) const {
        auto address = ::GetProcAddress(module_, name);
        if (!address) {
            throw CredentialError("credential_store_unavailable");
        }
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
    }

private:
    HMODULE module_;
};

// Takes 1 to 100 ASCII letters, digits, dots, underscores and hyphens: "studio-1" passes, "a/b"
// fails at the slash, so an account cannot add a segment to the target name. The bytes of
// non-ASCII UTF-8 characters match no range and fail too.
bool valid_account(const std::string& account) {
    if (account.empty() || account.size() > kMaxAccountCharacters) {
        return false;
    }
    for (const char c : account) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// The target name; the account rule leaves only ASCII, so widening byte by byte is exact.
std::wstring target_name(const std::string& account) {
    if (!valid_account(account)) {
        throw CredentialError("invalid_credential_account");
    }
    std::wstring target = L"Corvidhall Broadcast/device/";
    for (const char c : account) {
        target += static_cast<wchar_t>(c);
    }
    return target;
}

} // namespace

// An absent credential gives nullopt while other failures throw, so a caller can tell a missing
// token from a failing store.
std::optional<std::string> CredentialManagerStore::read_token(const std::string& account) {
    const std::wstring target = target_name(account);
    const Advapi32 library;
    const auto cred_read = library.get<CredReadFn>("CredReadW");
    const auto cred_free = library.get<CredFreeFn>("CredFree");
    PCREDENTIALW credential = nullptr;
    const BOOL found = cred_read(target.c_str(), CRED_TYPE_GENERIC, 0, &credential);
    // Taken before CredFree, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    if (!found) {
        if (credential) {
            cred_free(credential);
        }
        if (error == kErrorNotFound) {
            return std::nullopt;
        }
        throw CredentialError("credential_read_failed");
    }
    if (credential->CredentialBlobSize > kMaxBlobBytes) {
        cred_free(credential);
        throw CredentialError("credential_size_invalid");
    }
    // The size is passed along because a blob need not end in a terminator; zero bytes inside it
    // survive. The copy must come before the wipe and the free below.
    std::string token(reinterpret_cast<const char*>(credential->CredentialBlob),
                      credential->CredentialBlobSize);
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    cred_free(credential);
    return token;
}

void CredentialManagerStore::save_token(const std::string& account, const std::string& token) {
    // The token arrives as UTF-8 already.
    if (token.empty() || token.size() > kMaxBlobBytes) {
        throw CredentialError("invalid_credential_size");
    }
    // Named, writable strings, because the credential structure holds non-const pointers to them
    // that must stay valid until the write returns.
    std::wstring target = target_name(account);
    std::wstring user = L"Corvidhall Broadcast";
    {
        const Advapi32 library;
        const auto cred_write = library.get<CredWriteFn>("CredWriteW");
        CREDENTIALW credential = {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.CredentialBlobSize = static_cast<DWORD>(token.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(token.data()));
        credential.Persist = kPersistLocalMachine;
        credential.UserName = user.data();
        if (!cred_write(&credential, 0)) {
            (void)::GetLastError();
            throw CredentialError("credential_write_failed");
        }
    }
    // Success is reported only once the stored bytes equal the given ones. A mismatch throws but
    // leaves the written credential in place.
    const auto read_back = read_token(account);
    if (!read_back || *read_back != token) {
        throw CredentialError("credential_readback_failed");
    }
}

void CredentialManagerStore::delete_token(const std::string& account) {
    const std::wstring target = target_name(account);
    const Advapi32 library;
    const auto cred_delete = library.get<CredDeleteFn>("CredDeleteW");
    // The last error is read only after a failed delete and before the library is released;
    // deleting a token that is not there counts as done.
    if (!cred_delete(target.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != kErrorNotFound) {
        throw CredentialError("credential_delete_failed");
    }
}

std::unique_ptr<CredentialStore> platform_credential_store() {
    return std::make_unique<CredentialManagerStore>();
}

} // namespace helper
