#include <csignal>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// The tests' HTTP client comes from Debian's compiled cpp-httplib, whose internal synchronisation
// ThreadSanitizer cannot see; accesses it makes through intercepted calls are not checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

int main(int argc, char** argv) {
    // Writing to a helper that has exited must fail with EPIPE, not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
