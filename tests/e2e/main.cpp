#include "build_paths.hpp"
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "test_support.hpp"

#ifdef CH_KEYRING_SESSION
#include "keyring_session.hpp"
#endif

int main(int argc, char** argv) {
    // The display of this test's drawing slot, for OBS and its screenshots.
    test_support::useAssignedDisplay();
#ifdef CH_KEYRING_SESSION
    // OBS and its helper keep the device token in a Secret Service: run in a
    // throw-away D-Bus session with an unlocked keyring.
    if (const int failed =
            helper_test::enter_keyring_session(build_paths::get("CH_KEYRING_WRAPPER"), argc, argv))
        return failed;
#endif
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
