// The helper process: spawned with three pipes, read without blocking,
// signalled and reaped. Only the OBS user-interface thread uses a Child.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace ch {

enum class ChildStop { Terminate = 0, Kill = 1, Hang = 2 };

class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Spawns program (no PATH search) with the arguments; true when a process
    // was created. Fails when a process already exists.
    bool start(const QString& program, const QStringList& arguments);

    // SIGCONT, then the mode's signal. Nothing without a process.
    void stop(ChildStop mode);

    // The exit code (128 + signal for a signal) once the process has ended;
    // reaps it and closes the descriptors. Nothing while it runs.
    std::optional<int> exited();

    // Reads what is available on fd in chunks of 4096 bytes, stopping at an
    // empty read, an error, or once 65536 bytes or more were collected.
    static QByteArray drain(int fd);

    // Writes the bytes to the helper's standard input with one call. False
    // when the descriptor is closed, the call fails (a full pipe included) or
    // writes fewer bytes. Never raises SIGPIPE.
    bool write(const QByteArray& bytes);

    void closeDescriptors();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ != 0; }
    int stdinFd() const { return stdinFd_; }
    int stdoutFd() const { return stdoutFd_; }
    int stderrFd() const { return stderrFd_; }

private:
    pid_t pid_ = 0;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
};

// Absolute path of a module data file, or empty when OBS does not find it.
QString moduleFile(const char* name);

// The program to spawn: CH_PROBE_INTERPRETER when set, else the packaged helper.
QString helperExecutable();

// The helper's argument list. interpreter: whether CH_PROBE_INTERPRETER is
// set; assetsDir: the folder that contains "player-row" (used without one).
QStringList helperArguments(const QString& root, const QString& session, bool interpreter,
                            const QString& assetsDir);

// Reads the environment and the module's data files for the overload above.
QStringList helperArguments(const QString& root, const QString& session);

} // namespace ch
