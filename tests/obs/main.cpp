// In-process tests against a real libobs, with the Qt event loop the
// plug-in's timers and sockets need.
#include "obs_environment.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::ObsEnvironment);
    return RUN_ALL_TESTS();
}
