#include "exit_crash.hpp"
#include "build_paths.hpp"

#include <gtest/gtest.h>

#include <QFile>

namespace {

QByteArray fixture(const char* name) {
    QFile file(QString::fromUtf8(build_paths::get("CH_EXIT_CRASH_FIXTURES")) + QLatin1Char('/') +
               QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing fixture " << name;
    return file.readAll();
}

// A frame of the plug-in (by its module or by a symbol of its namespace) put
// into the real stack right under the crashing frame.
QString withFrame(QString stack, const QString& frame) {
    const int second = stack.indexOf(QStringLiteral("\n#1 "));
    return stack.insert(second + 1, frame + QLatin1Char('\n'));
}

} // namespace

// gdb's stack of OBS 32.2.2's own crash at exit (a core of the real app, the
// plug-in not loaded) and the log of an OBS whose plug-in finished unloading.
TEST(ObsExitCrash, OnlyAStackWithoutThePlugInAfterItsUnloadIsOBSsOwn) {
    const QString stack = QString::fromUtf8(fixture("obs32-exit-crash.bt"));
    const QByteArray unloaded = fixture("obs32-exit-crash.log") + "\ninfo: [CH Probe] module unloaded\n";
    const QByteArray stillLoaded = fixture("obs32-exit-crash.log");
    const QByteArray aliveRunning =
        stillLoaded + "\nerror: Not all sources were cleared when clearing scene data:\n\n- CH Probe Music\n";
    const QByteArray leftAlive =
        stillLoaded + "\ninfo: ==== Shutting down ====\n" +
        "error: Not all sources were cleared when clearing scene data:\n\n- CH Probe Music\n" +
        "info: [CH Probe] controller-shutdown\n";
    ASSERT_TRUE(stack.contains(QLatin1String("obs_source_release")));

    struct Case {
        const char* what;
        QByteArray log;
        QString stack;
        bool own;
    };
    const Case cases[] = {
        {"OBS's own teardown after the unload", unloaded, stack, true},
        {"the plug-in had not unloaded", stillLoaded, stack, false},
        {"a frame in the plug-in's module", unloaded,
         withFrame(stack, QStringLiteral("#1  0x00007f3a1c2b4e10 in ?? () from "
                                         "/usr/lib/x86_64-linux-gnu/obs-plugins/corvidhall-broadcast.so")),
         false},
        {"a symbol of the plug-in", unloaded,
         withFrame(stack, QStringLiteral("#1  0x00007f3a1c2b4e10 in ch::NightControls::release() () at "
                                         "plugin/night/night_controls.cpp:107")),
         false},
        {"a frame gdb names only by its library (an older gdb's words)", unloaded,
         withFrame(stack, QStringLiteral(
                              "#1  0x00007fe510d3a67e in ?? () from /usr/lib/x86_64-linux-gnu/libobs.so.0")),
         true},
        {"an unnamed frame (an unloaded module's code)", unloaded,
         withFrame(stack, QStringLiteral("#1  0x00007f3a1c2b4e10 in ?? ()")), false},
        {"gdb printed no stack", unloaded, QStringLiteral("No stack."), false},
        // OBS 32.2 left the probe's sources alive at its teardown, and an
        // ffmpeg source's media thread ran into the audio OBS had ended.
        {"sources left alive by OBS after the controller's shutdown", leftAlive, stack, true},
        {"sources left alive, the controller still running", aliveRunning, stack, false},
        {"sources left alive, a frame of the plug-in", leftAlive,
         withFrame(stack, QStringLiteral("#1  0x00007f3a1c2b4e10 in ch::Controller::tick() () at "
                                         "plugin/controller/controller.cpp:150")),
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test_support::isObsOwnExitCrash(c.log, c.stack), c.own) << c.what;
}
