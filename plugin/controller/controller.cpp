#include "controller.hpp"

#include "night/curtain.hpp"
#include "protocol.hpp"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaObject>
#include <QUuid>

#include <obs.h>

#include <csignal>

namespace ch {
namespace {

constexpr int kTickMs = 50;
constexpr int kMaxLaunches = 3;
constexpr int64_t kHeartbeatTimeoutMs = 1500;
constexpr int64_t kKillGraceMs = 800;
constexpr qint64 kMaxRequestLine = 8192;

void appendTo(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bytes);
}

} // namespace

int64_t nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

Controller::Controller(const QString& root)
    : statusText(QStringLiteral("Подключение…")), rootPath(root), socketPath(driverSocketPath(root)),
      ownership(root), records(root + QStringLiteral("/native.jsonl")) {
    connect(&timer, &QTimer::timeout, this, [this] { tick(); });
    connect(&server, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
}

Controller::~Controller() = default;

void Controller::log(const QString& event, QJsonObject fields) {
    // The shutdown record is the run's last.
    if (stopped && event != QLatin1String("controller-shutdown"))
        return;
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("at"), static_cast<double>(nowMs()));
    fields.insert(QStringLiteral("epoch"), epoch);
    records.append(fields);
}

bool Controller::listenOn(const QString& path) {
    QLocalServer::removeServer(path);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    return server.listen(path);
}

void Controller::start() {
    if (!listenOn(socketPath)) {
        // Beside the root the socket is this user's alone: something is
        // badly wrong, and the controller stays idle.
        if (socketPath.startsWith(rootPath + QLatin1Char('/'))) {
            log(QStringLiteral("driver-listen-failed"));
            return;
        }
        // The shared /tmp name is someone else's: listen where only this
        // user can, and run the automation either way.
        const QString own = privateDriverSocketPath(rootPath);
        if (!own.isEmpty() && listenOn(own)) {
            log(QStringLiteral("driver-socket-private"), {{QStringLiteral("path"), own}});
            socketPath = own;
        } else {
            log(QStringLiteral("driver-listen-failed"), {{QStringLiteral("path"), socketPath}});
        }
    }
    // Without the night controls and the plug-in's own curtain (the sources
    // may not exist yet, or a source of the operator's has the curtain's
    // name) recovery waits for the helper's "ready" and its preparation.
    if (nightCurtainOwned() && nightControls.prepare())
        ownership.recover(nightControls, epoch);
    log(QStringLiteral("controller-start"));
    // A finished journal write releases what waits for it (a held ack, a
    // staged proposal) at once instead of at the next tick.
    ownership.journal.setOnIdle([this] {
        QMetaObject::invokeMethod(
            this, [this] { journalSettled(); }, Qt::QueuedConnection);
    });
    timer.start(kTickMs);
    launch();
}

void Controller::launch() {
    if (stopped || child.running() || attempts >= kMaxLaunches)
        return;
    ++attempts;
    session = QUuid::createUuid().toString(QUuid::WithoutBraces);
    lastHeartbeatMs = nowMs();
    faulted = false;
    readBuffer.clear();
    restartAtMs = 0;
    killAtMs = 0;

    const bool spawned = child.start(helperExecutable(), helperArguments(rootPath, session));
    log(QStringLiteral("helper-launch"), {{QStringLiteral("attempt"), attempts},
                                          {QStringLiteral("session"), session},
                                          {QStringLiteral("spawned"), spawned}});
    if (spawned)
        return;
    latch(QStringLiteral("spawn-failed"));
    if (attempts < kMaxLaunches)
        restartAtMs = nowMs() + (int64_t{1000} << (attempts - 1));
    else
        log(QStringLiteral("restart-budget-exhausted"));
}

void Controller::scheduleRestart(int64_t now) {
    if (attempts > 2)
        log(QStringLiteral("restart-budget-exhausted"));
    else
        restartAtMs = now + (int64_t{1000} << (attempts - 1));
}

void Controller::killHelper() {
    child.stop(ChildStop::Kill);
}

void Controller::copyHelperStderr() {
    const QByteArray bytes = Child::drain(child.stderrFd());
    if (!bytes.isEmpty())
        appendTo(rootPath + QStringLiteral("/helper-stderr.log"), bytes);
}

void Controller::readHelperOutput() {
    Framed framed = frameLines(readBuffer, Child::drain(child.stdoutFd()));
    if (framed.oversize) {
        latch(QStringLiteral("oversize-ipc"));
        killHelper();
        return;
    }
    // A flood of one line (a looping helper) is handled once in full; each
    // repeat of a message that was only refused and logged is counted into
    // that record instead of being judged again.
    const QJsonObject* refused = nullptr;
    for (const QJsonObject& object : framed.messages) {
        if (refused && object == *refused && !stopped) {
            records.repeatLast();
            continue;
        }
        refused = message(object) == MessageOutcome::RefusedAndLogged ? &object : nullptr;
    }
}

void Controller::tick() {
    if (stopped)
        return;
    // Everything this tick logs goes to the file in one append.
    RecordLog::Batch batch(records);
    journalStep();
    copyHelperStderr();
    readHelperOutput();

    if (const std::optional<int> code = child.exited()) {
        log(QStringLiteral("helper-exit"),
            {{QStringLiteral("code"), *code}, {QStringLiteral("closing"), stopped}});
        online = false;
        latch(QStringLiteral("helper-exit"));
        readBuffer.clear();
        scheduleRestart(nowMs());
    }

    int64_t now = nowMs();
    if (child.running() && !faulted && now - lastHeartbeatMs > kHeartbeatTimeoutMs) {
        online = false;
        faulted = true;
        latch(QStringLiteral("heartbeat-timeout"));
        child.stop(ChildStop::Terminate);
        killAtMs = nowMs() + kKillGraceMs;
    }

    now = nowMs();
    if (killAtMs != 0 && now >= killAtMs && child.running()) {
        killHelper();
        killAtMs = 0;
    }

    if (restartAtMs != 0 && nowMs() >= restartAtMs)
        launch();
    runDueProposals();
}

void Controller::journalSettled() {
    if (stopped)
        return;
    RecordLog::Batch batch(records);
    journalStep();
    runDueProposals();
}

void Controller::journalStep() {
    // Read before the failure check: a write that fails after this read is
    // caught here or on the next tick, and never releases the ack.
    const bool durable = ownership.durable();
    if (ownership.broken() && !journalFaulted) {
        journalFaulted = true;
        latch(QStringLiteral("ownership-journal-failed"));
    }
    if (!pendingAck.isEmpty() && durable && !journalFaulted) {
        send(pendingAck);
        log(QStringLiteral("ack-durable"), pendingAck);
        pendingAck = QJsonObject();
    }
}

void Controller::shutdown() {
    if (stopped)
        return;
    stopped = true;
    timer.stop();
    server.close();
    nightControls.disconnect();
    queue.clear();
    log(QStringLiteral("controller-shutdown"));
    if (child.running()) {
        killHelper();
        child.closeDescriptors();
        child.exited();
    }
}

void Controller::acceptConnections() {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serveRequest(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            serveRequest(socket);
    }
}

void Controller::serveRequest(QLocalSocket* socket) {
    // One request per connection: whatever follows the first line is ignored.
    if (socket->property("ch-served").toBool()) {
        socket->readAll();
        return;
    }
    if (!socket->canReadLine() && socket->bytesAvailable() < kMaxRequestLine)
        return;
    socket->setProperty("ch-served", true);
    QByteArray line = socket->readLine(kMaxRequestLine + 1);
    if (line.endsWith('\n'))
        line.chop(1);
    const QJsonObject reply = request(parseObject(line));
    socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    socket->flush();
    socket->disconnectFromServer();
}

} // namespace ch
