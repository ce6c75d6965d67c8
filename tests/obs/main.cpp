// In-process tests against a real libobs, with the Qt event loop the
// plug-in's timers and sockets need.
#include "obs_environment.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Under ASan, LeakSanitizer cannot attribute what Mesa's GL driver keeps (the
// driver is unloaded before the report); libobs's own allocation count is
// checked at shutdown instead.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::ObsEnvironment);
    return RUN_ALL_TESTS();
}
