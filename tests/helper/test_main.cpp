#include <csignal>

#include <gtest/gtest.h>

#include "keyring_session.hpp"

#if defined(__SANITIZE_THREAD__)
// The tests' HTTP client comes from Debian's compiled cpp-httplib, the credential store's Secret Service
// client from GLib and libsecret; ThreadSanitizer cannot see their internal synchronisation, so accesses
// that they make through intercepted calls are not checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libsecret-1.so\n";
}
#endif

int main(int argc, char** argv) {
#ifdef CH_KEYRING_WRAPPER
    // Suites that start the helper in integration mode need a Secret Service.
    if (const int failed = helper_test::enter_keyring_session(CH_KEYRING_WRAPPER, argc, argv)) {
        return failed;
    }
#endif
    // Writing to a helper that has exited must fail with EPIPE, not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
