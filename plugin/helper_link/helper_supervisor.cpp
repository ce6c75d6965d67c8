#include "helper_supervisor.hpp"

#include <QUuid>

namespace ch {

std::optional<int64_t> restartDelayMs(int attempts) {
    if (attempts >= HelperSupervisor::kMaxLaunches)
        return std::nullopt;
    return int64_t{1000} << (attempts > 0 ? attempts - 1 : 0);
}

HelperSupervisor::HelperSupervisor(const QString& root)
    : rootPath(root), stderrLog(root + QStringLiteral("/helper-stderr.log")) {}

std::optional<HelperSupervisor::Launch> HelperSupervisor::launch(int64_t now) {
    if (child.running() || attempts >= kMaxLaunches)
        return std::nullopt;
    ++attempts;
    currentSession = QUuid::createUuid().toString(QUuid::WithoutBraces);
    lastHeartbeatMs = now;
    isFaulted = false;
    readBuffer.clear();
    restartAtMs = 0;
    killAtMs = 0;
    const bool spawned = child.start(helperExecutable(), helperArguments(rootPath, currentSession));
    return Launch{attempts, spawned};
}

bool HelperSupervisor::scheduleRestart(int64_t now) {
    const std::optional<int64_t> delay = restartDelayMs(attempts);
    if (!delay)
        return false;
    restartAtMs = now + *delay;
    return true;
}

void HelperSupervisor::copyStderr(int64_t now) {
    stderrLog.append(Child::drain(child.stderrFd()), now);
}

Framed HelperSupervisor::readOutput() {
    return frameLines(readBuffer, Child::drain(child.stdoutFd()));
}

std::optional<int> HelperSupervisor::reap() {
    const std::optional<int> code = child.exited();
    if (code) {
        isOnline = false;
        readBuffer.clear();
    }
    return code;
}

void HelperSupervisor::ready(int64_t now) {
    isOnline = true;
    lastHeartbeatMs = now;
}

bool HelperSupervisor::heartbeatOverdue(int64_t now) const {
    return child.running() && !isFaulted && now - lastHeartbeatMs > kHeartbeatTimeoutMs;
}

void HelperSupervisor::fault() {
    isOnline = false;
    isFaulted = true;
}

void HelperSupervisor::terminate(int64_t now) {
    child.stop(ChildStop::Terminate);
    killAtMs = now + kKillGraceMs;
}

void HelperSupervisor::killAfterGrace(int64_t now) {
    if (killAtMs != 0 && now >= killAtMs && child.running()) {
        child.stop(ChildStop::Kill);
        killAtMs = 0;
    }
}

void HelperSupervisor::shutdown() {
    if (!child.running())
        return;
    child.stop(ChildStop::Kill);
    child.closeDescriptors();
    child.exited();
}

} // namespace ch
