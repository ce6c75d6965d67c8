#include "child.hpp"

#include "obs/raii.hpp"

#include <QDir>
#include <QFileInfo>

#include <obs-module.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The macOS branches below. CH_CHECK_MACOS_BRANCH compiles them on another
// system, with macOS's definitions given on the command line, as a syntax
// check; that object is never linked.
#if defined(__APPLE__) || defined(CH_CHECK_MACOS_BRANCH)
#define CH_MACOS 1
#endif

extern char** environ;

namespace ch {
namespace {

constexpr int kChunk = 4096;
constexpr int kRoundLimit = 65536;

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves a descriptor out of 0..2 so that the dup2 file actions below can
// never be asked to duplicate a descriptor onto itself.
bool keepAboveStdio(int& fd) {
    if (fd > 2)
        return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
    return fd >= 0;
}

bool makePipe(int ends[2]) {
#if defined(CH_MACOS)
    if (::pipe(ends) != 0)
        return false;
    for (int i = 0; i < 2; ++i)
        ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
#endif
    if (!keepAboveStdio(ends[0]) || !keepAboveStdio(ends[1])) {
        closeFd(ends[0]);
        closeFd(ends[1]);
        return false;
    }
    return true;
}

// The helper's standard input. On Linux a socket pair, so that writing to a
// helper that has gone away fails with EPIPE (send with MSG_NOSIGNAL) instead
// of raising SIGPIPE in OBS; macOS has F_SETNOSIGPIPE for a plain pipe.
// ends[0] is the helper's end, ends[1] ours.
bool makeInputChannel(int ends[2]) {
#if defined(CH_MACOS)
    return makePipe(ends);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    if (!keepAboveStdio(ends[0]) || !keepAboveStdio(ends[1])) {
        closeFd(ends[0]);
        closeFd(ends[1]);
        return false;
    }
    ::shutdown(ends[0], SHUT_WR); // the helper only reads from its end
    ::shutdown(ends[1], SHUT_RD);
    return true;
#endif
}

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::vector<QByteArray> helperEnvironment() {
    std::vector<QByteArray> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "DYLD_INSERT_LIBRARIES=", 22) == 0)
            continue;
        entries.emplace_back(*entry);
    }
    return entries;
}

} // namespace

Child::~Child() {
    stop(ChildStop::Kill);
    closeDescriptors();
}

bool Child::start(const QString& program, const QStringList& arguments) {
    if (pid_ != 0)
        return false;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]})
            closeFd(*fd);
    };
    if (!makeInputChannel(in) || !makePipe(out) || !makePipe(err)) {
        closeAll();
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
#if !defined(CH_MACOS)
    // macOS sets POSIX_SPAWN_CLOEXEC_DEFAULT below. glibc has no CLOEXEC_DEFAULT: every descriptor of ours is
    // O_CLOEXEC and anything a library opened without it is closed here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // A spawned helper starts with default signal handling and an empty mask,
    // whatever the spawning thread had blocked.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(CH_MACOS)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; // the child inherits no descriptor but 0, 1 and 2
#endif
    posix_spawnattr_setflags(&attributes, flags);

    const QByteArray path = program.toUtf8();
    std::vector<QByteArray> argStorage{path};
    for (const QString& argument : arguments)
        argStorage.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envStorage = helperEnvironment();
    std::vector<char*> envp;
    for (QByteArray& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    const int rc = path.isEmpty() ? ENOENT
                                  : ::posix_spawn(&child, path.constData(), &actions, &attributes,
                                                  argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    if (rc != 0) {
        pid_ = 0;
        closeAll();
        return false;
    }

    pid_ = child;
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
    for (int fd : {stdinFd_, stdoutFd_, stderrFd_})
        makeNonBlocking(fd);
#if defined(CH_MACOS)
    ::fcntl(stdinFd_, F_SETNOSIGPIPE, 1);
#endif
    return true;
}

void Child::stop(ChildStop mode) {
    if (pid_ == 0)
        return;
    ::kill(pid_, SIGCONT);
    switch (mode) {
    case ChildStop::Terminate:
        ::kill(pid_, SIGTERM);
        break;
    case ChildStop::Kill:
        ::kill(pid_, SIGKILL);
        break;
    case ChildStop::Hang:
        ::kill(pid_, SIGSTOP);
        break;
    }
}

std::optional<int> Child::exited() {
    if (pid_ == 0)
        return std::nullopt;
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0)
        return std::nullopt;
    int code = 0;
    if (rc < 0) {
        if (errno != ECHILD)
            return std::nullopt;
    } else if (WIFSIGNALED(status)) {
        code = (128 | WTERMSIG(status)) & 0xff;
    } else if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    } else {
        return std::nullopt; // stopped or continued: still there
    }
    pid_ = 0;
    closeDescriptors();
    return code;
}

QByteArray Child::drain(int fd) {
    QByteArray bytes;
    if (fd < 0)
        return bytes;
    char chunk[kChunk];
    while (bytes.size() < kRoundLimit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<int>(n));
    }
    return bytes;
}

bool Child::write(const QByteArray& bytes) {
    if (stdinFd_ < 0)
        return false;
#if defined(CH_MACOS)
    const ssize_t n = ::write(stdinFd_, bytes.constData(), static_cast<size_t>(bytes.size()));
#else
    const ssize_t n = ::send(stdinFd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
#endif
    return n == static_cast<ssize_t>(bytes.size());
}

void Child::closeDescriptors() {
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
}

QString moduleFile(const char* name) {
    const BString found(obs_find_module_file(obs_current_module(), name));
    return found ? QString::fromUtf8(found.get()) : QString();
}

namespace {
QString interpreter() {
    return QString::fromUtf8(qgetenv("CH_PROBE_INTERPRETER"));
}
} // namespace

QString helperExecutable() {
    const QString viaInterpreter = interpreter();
    if (!viaInterpreter.isEmpty())
        return viaInterpreter;
    return moduleFile("helper/corvidhall-broadcast-helper");
}

QStringList helperArguments(const QString& root, const QString& session, bool interpreter,
                            const QString& assetsDir) {
    QStringList arguments;
    if (interpreter)
        arguments << root + QStringLiteral("/package/helper");
    arguments << QStringLiteral("--root") << root << QStringLiteral("--session") << session;
    if (!interpreter)
        arguments << QStringLiteral("--assets") << assetsDir;
    return arguments;
}

QStringList helperArguments(const QString& root, const QString& session) {
    const bool viaInterpreter = !interpreter().isEmpty();
    QString assets;
    if (!viaInterpreter) {
        const QString page = moduleFile("player-row/index.html");
        // Without the overlay page there is no asset folder to name; the
        // helper then answers its overlay routes with errors.
        if (!page.isEmpty())
            assets = QFileInfo(QFileInfo(page).absolutePath() + QStringLiteral("/..")).canonicalFilePath();
    }
    return helperArguments(root, session, viaInterpreter, assets);
}

} // namespace ch
