// In-process tests against a real libobs, with the Qt event loop the
// plug-in's timers and sockets need.
#include "obs_environment.hpp"

#include <QApplication>

#include <gtest/gtest.h>

// Under ASan, LeakSanitizer cannot attribute what Mesa's GL driver keeps (the
// driver is unloaded before the report); libobs's own allocation count is
// checked at shutdown instead.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char** argv) {
    // The plug-in paints (the night curtain); Qt needs a GUI application for
    // fonts, and a widget application for the operator panel. Offscreen: libobs alone needs the X display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::ObsEnvironment);
    return RUN_ALL_TESTS();
}
