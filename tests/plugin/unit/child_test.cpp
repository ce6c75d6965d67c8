#include "helper_link/child.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ch::Child;
using ch::ChildStop;

namespace {

const QString kShell = QStringLiteral("/bin/sh");

// Polls exited() until the process has ended.
std::optional<int> waitForExit(Child& child, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto code = child.exited())
            return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A timeout gives no value, which compares unequal to any expected exit code.
    return std::nullopt;
}

// Standard output of a process that runs to its end.
QByteArray outputOf(const QString& script) {
    Child child;
    EXPECT_TRUE(child.start(kShell, {QStringLiteral("-c"), script}));
    QByteArray out;
    // Reaping closes Child's own descriptors, so a duplicate keeps the read end open. Nothing is
    // read until the process has ended, so the script's output must fit in the pipe.
    const int fd = ::dup(child.stdoutFd());
    waitForExit(child);
    // One drain may stop with data left, so it is repeated until a round brings nothing.
    for (QByteArray chunk = Child::drain(fd); !chunk.isEmpty(); chunk = Child::drain(fd))
        out += chunk;
    ::close(fd);
    return out;
}

// Gives the state letter from /proc, or '?' if it cannot be read. The command name before it
// stands in parentheses and may contain spaces or ')', hence the search from the end: in "12 (sh)
// T 1" the last ')' is at index 6 and the letter at 8.
char processState(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() ? text.at(close + 2) : '?';
}

} // namespace

TEST(Child, ExitCodesOfNormalExitAndSignals) {
    struct Case {
        const char* script;
        std::optional<ChildStop> stop;
        // An end by signal counts as 128 plus the signal number: 137 for SIGKILL (9), 143 for
        // SIGTERM (15). The scripts use exec so that the signal hits sleep itself and not a shell
        // waiting for it.
        int code;
    } cases[] = {
        {"exit 3", std::nullopt, 3},
        {"exit 0", std::nullopt, 0},
        {"exec sleep 30", ChildStop::Kill, 137},
        {"exec sleep 30", ChildStop::Terminate, 143},
    };
    for (const Case& c : cases) {
        Child child;
        ASSERT_TRUE(child.start(kShell, {QStringLiteral("-c"), QString::fromUtf8(c.script)}));
        EXPECT_GT(child.pid(), 0);
        if (c.stop)
            child.stop(*c.stop);
        EXPECT_EQ(waitForExit(child), c.code) << c.script;
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.stdinFd(), -1);
        EXPECT_EQ(child.stdoutFd(), -1);
        EXPECT_EQ(child.stderrFd(), -1);
        EXPECT_FALSE(child.exited()) << "reported once";
    }
}

TEST(Child, TerminateResumesAStoppedProcessFirst) {
    Child child;
    ASSERT_TRUE(child.start(kShell, {QStringLiteral("-c"), QStringLiteral("exec sleep 30")}));
    child.stop(ChildStop::Hang);
    // Signals take effect asynchronously, so the test waits for state T before it relies on the
    // stop.
    ASSERT_TRUE(test_support::waitUntil([&] { return processState(child.pid()) == 'T'; }, 2000));
    EXPECT_FALSE(child.exited());
    // SIGTERM stays pending while a process is stopped. Unless it is also continued, it would not
    // end and the wait below would time out.
    child.stop(ChildStop::Terminate);
    EXPECT_EQ(waitForExit(child), 143);
}

TEST(Child, OnlyOneProcessAtATime) {
    Child child;
    ASSERT_TRUE(child.start(kShell, {QStringLiteral("-c"), QStringLiteral("exec sleep 30")}));
    EXPECT_FALSE(child.start(kShell, {QStringLiteral("-c"), QStringLiteral("exit 0")}));
    child.stop(ChildStop::Kill);
    // 137 and not 0: the refused start did not replace the sleeping process.
    EXPECT_EQ(waitForExit(child), 137);
}

TEST(Child, DrainStopsAfterOneRoundAndLeavesTheRest) {
    Child child;
    ASSERT_TRUE(child.start(
        kShell, {QStringLiteral("-c"), QStringLiteral("head -c 100000 /dev/zero; exec sleep 30")}));
    // Let the writer fill the pipe.
    QThread::msleep(300);
    const QByteArray first = Child::drain(child.stdoutFd());
    // A round may pass 65536 by less than 4096 bytes, as happens when the limit is checked only
    // between reads of up to 4096.
    EXPECT_GE(first.size(), 65536);
    EXPECT_LT(first.size(), 65536 + 4096);
    int total = first.size();
    // head can write the remaining bytes, at most 34464, only as the pipe empties, so they may
    // arrive over several rounds.
    test_support::waitUntil(
        [&] {
            total += Child::drain(child.stdoutFd()).size();
            return total >= 100000;
        },
        3000);
    EXPECT_EQ(total, 100000);
    // The sleeping process still holds the write end, so this is an empty pipe and not the end of
    // the stream.
    EXPECT_TRUE(Child::drain(child.stdoutFd()).isEmpty()) << "an empty pipe ends a drain without blocking";
    // -1 is what the descriptor getters return when no process is held.
    EXPECT_TRUE(Child::drain(-1).isEmpty());
    child.stop(ChildStop::Kill);
    waitForExit(child);
}

TEST(Child, EnvironmentLosesOnlyDyldInsertLibraries) {
    qputenv("DYLD_INSERT_LIBRARIES", "/tmp/inject.dylib");
    // A second variable shows that the rest of the environment is passed on.
    qputenv("CH_BROADCAST_PROBE_ROOT", "/some/root");
    const QByteArray env = outputOf(QStringLiteral("env"));
    qunsetenv("DYLD_INSERT_LIBRARIES");
    qunsetenv("CH_BROADCAST_PROBE_ROOT");
    EXPECT_FALSE(env.contains("DYLD_INSERT_LIBRARIES"));
    // The variable may be on the first line of the output, where no newline precedes it.
    EXPECT_TRUE(env.contains("\nCH_BROADCAST_PROBE_ROOT=/some/root\n") ||
                env.startsWith("CH_BROADCAST_PROBE_ROOT="));
    EXPECT_TRUE(env.contains("PATH="));
}

TEST(Child, InheritsNoDescriptorButTheThreeStandardOnes) {
    // A descriptor opened without close-on-exec, as a careless library might.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // The duplicate does not have close-on-exec either, so if it leaked, 47 would appear in the
    // list.
    const int stray = ::dup2(opened, 47);
    ::close(opened);
    ASSERT_EQ(stray, 47);
    // The shell's glob reads /proc/$$/fd through one descriptor of its own (3).
    const QByteArray fds = outputOf(QStringLiteral("for f in /proc/$$/fd/*; do echo ${f##*/}; done"));
    ::close(stray);
    EXPECT_EQ(fds, QByteArray("0\n1\n2\n3\n"));
}

TEST(Child, StandardErrorHasItsOwnPipe) {
    Child child;
    ASSERT_TRUE(
        child.start(kShell, {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exec sleep 30")}));
    // Both are accumulated, since either line may arrive in a later round than the other.
    QByteArray out, err;
    test_support::waitUntil(
        [&] {
            out += Child::drain(child.stdoutFd());
            err += Child::drain(child.stderrFd());
            return out == "out\n" && err == "err\n";
        },
        3000);
    EXPECT_EQ(out, QByteArray("out\n"));
    EXPECT_EQ(err, QByteArray("err\n"));
    child.stop(ChildStop::Kill);
    waitForExit(child);
}

TEST(Child, WritesReachTheHelperAndFailWithoutSigpipeOnceItIsGone) {
    // This test binary keeps SIGPIPE's default action: a raised SIGPIPE would
    // end it here.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Child child;
    ASSERT_TRUE(child.start(kShell, {QStringLiteral("-c"), QStringLiteral("read line; echo \"got $line\"")}));
    EXPECT_TRUE(child.write("hello\n"));
    QByteArray out;
    test_support::waitUntil(
        [&] {
            out += Child::drain(child.stdoutFd());
            return out.contains('\n');
        },
        3000);
    EXPECT_EQ(out, QByteArray("got hello\n"));

    // Gone but not yet reaped: our end is still open.
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the process for exited() to reap. The write below thus
    // meets a pipe without a reader while the descriptor is still open.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(child.write("anyone there?\n"));
    EXPECT_EQ(waitForExit(child), 0);
    EXPECT_FALSE(child.write("closed\n")) << "no descriptor after reaping";
}

TEST(Child, AFullInputFailsTheWriteInsteadOfBlocking) {
    Child child;
    ASSERT_TRUE(child.start(kShell, {QStringLiteral("-c"), QStringLiteral("exec sleep 30")}));
    // 4 MiB is far more than a pipe holds by default, and sleep never reads its input.
    const QByteArray big(4 * 1024 * 1024, 'x');
    EXPECT_FALSE(child.write(big));
    child.stop(ChildStop::Kill);
    waitForExit(child);
}

TEST(Child, MissingProgramLeavesNothingBehind) {
    const int before = test_support::openDescriptorCount();
    Child child;
    // The missing program shows up as a failed start, not as an exit code later.
    EXPECT_FALSE(child.start(QStringLiteral("/nonexistent/corvidhall-helper"), {}));
    EXPECT_FALSE(child.start(QString(), {}));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(child.stdinFd(), -1);
    EXPECT_EQ(test_support::openDescriptorCount(), before);
    EXPECT_FALSE(child.exited());
    child.stop(ChildStop::Kill); // nothing to signal
}

TEST(Child, DestructorKillsTheProcess) {
    pid_t pid = 0;
    {
        Child child;
        ASSERT_TRUE(child.start(kShell, {QStringLiteral("-c"), QStringLiteral("exec sleep 30")}));
        pid = child.pid();
    }
    int status = 0;
    // This succeeds only because the destructor kills without reaping; the test collects the
    // process itself.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// With an interpreter the helper's path becomes the first argument, and --assets is left out.
TEST(HelperArguments, WithAndWithoutInterpreter) {
    EXPECT_EQ(
        ch::helperArguments(QStringLiteral("/root"), QStringLiteral("s-1"), false, QStringLiteral("/data")),
        (QStringList{QStringLiteral("--root"), QStringLiteral("/root"), QStringLiteral("--session"),
                     QStringLiteral("s-1"), QStringLiteral("--assets"), QStringLiteral("/data")}));
    EXPECT_EQ(
        ch::helperArguments(QStringLiteral("/root"), QStringLiteral("s-1"), true, QStringLiteral("/data")),
        (QStringList{QStringLiteral("/root/package/helper"), QStringLiteral("--root"),
                     QStringLiteral("/root"), QStringLiteral("--session"), QStringLiteral("s-1")}));
}

TEST(HelperArguments, InterpreterFromTheEnvironment) {
    qputenv("CH_PROBE_INTERPRETER", "/usr/bin/env");
    EXPECT_EQ(ch::helperExecutable(), QStringLiteral("/usr/bin/env"));
    // The two-argument form consults the same variable, so the path comes first here too.
    EXPECT_EQ(ch::helperArguments(QStringLiteral("/r"), QStringLiteral("s")).first(),
              QStringLiteral("/r/package/helper"));
    qunsetenv("CH_PROBE_INTERPRETER");
}
