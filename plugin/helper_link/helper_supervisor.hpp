// The helper process over its life (every time here is monotonic
// milliseconds): at most three launches with a growing
// pause between them, a fresh session each time, its output lines and its
// standard error, its heartbeat, and stopping it (SIGTERM, then SIGKILL once
// a grace period is over). The controller decides what each event means.
#pragma once

#include "child.hpp"
#include "logs/log_files.hpp"
#include "protocol.hpp"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace ch {

// The pause before the next launch after `attempts` launches: 1 s, then 2 s;
// none once three were made.
std::optional<int64_t> restartDelayMs(int attempts);

class HelperSupervisor {
public:
    static constexpr int kMaxLaunches = 3;
    static constexpr int64_t kHeartbeatTimeoutMs = 1500;
    static constexpr int64_t kKillGraceMs = 800;

    explicit HelperSupervisor(const QString& root);

    struct Launch {
        int attempt = 0;
        bool spawned = false;
    };
    // Spawns the helper in a new session; nothing while one runs or once the
    // launches are spent.
    std::optional<Launch> launch(int64_t now);
    // The next launch after the pause; false when the launches are spent.
    bool scheduleRestart(int64_t now);
    bool restartDue(int64_t now) const { return restartAtMs != 0 && now >= restartAtMs; }
    // The operator's restart: three launches again.
    void resetBudget() { attempts = 0; }

    // Appends what the helper wrote to standard error to helper-stderr.log
    // (within its budget and size limit, log_files.hpp).
    void copyStderr(int64_t now);
    // The complete lines the helper wrote since the last read.
    Framed readOutput();
    // The exit code once the helper has ended (it is then offline).
    std::optional<int> reap();

    // "ready": online, and the heartbeat clock starts again.
    void ready(int64_t now);
    void heartbeat(int64_t now) { lastHeartbeatMs = now; }
    // Running, not yet faulted, and silent for longer than the timeout.
    bool heartbeatOverdue(int64_t now) const;
    // Offline and faulted: nothing it says counts until the next launch.
    void fault();
    void setOffline() { isOnline = false; }

    // One line to its standard input; false when the write failed.
    bool write(const QByteArray& line) { return child.write(line); }
    void stop(ChildStop how) { child.stop(how); }
    // SIGTERM now, SIGKILL when the grace period is over (see killAfterGrace).
    void terminate(int64_t now);
    void killAfterGrace(int64_t now);
    // OBS is closing: kill it and reap it now.
    void shutdown();

    const QString& session() const { return currentSession; }
    int launches() const { return attempts; }
    pid_t pid() const { return child.pid(); }
    bool running() const { return child.running(); }
    bool online() const { return isOnline; }
    bool faulted() const { return isFaulted; }

private:
    QString rootPath;
    HelperStderrLog stderrLog;
    Child child;
    QString currentSession;
    QByteArray readBuffer;
    int64_t lastHeartbeatMs = 0;
    int64_t restartAtMs = 0;
    int64_t killAtMs = 0;
    int attempts = 0;
    bool isOnline = false;
    bool isFaulted = false;
};

} // namespace ch
