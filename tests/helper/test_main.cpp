#include "build_paths.hpp"
#include <csignal>

#include <gtest/gtest.h>

#include "keyring_session.hpp"

int main(int argc, char** argv) {
#ifdef CH_KEYRING_SESSION
    // Suites that start the helper in integration mode need a Secret Service.
    if (const int failed =
            helper_test::enter_keyring_session(build_paths::get("CH_KEYRING_WRAPPER"), argc, argv)) {
        return failed;
    }
#endif
    // Writing to a helper that has exited must fail with EPIPE, not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
