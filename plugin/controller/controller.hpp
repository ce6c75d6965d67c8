// The plug-in's central object: owns the helper process, the driver socket,
// the 50 ms tick, the authority latch and the plug-in's log.
#pragma once

#include "child.hpp"
#include "proposals.hpp"
#include "record_log.hpp"
#include "night/night_controls.hpp"
#include "ownership/native_ownership.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <vector>

class QLocalSocket;

namespace ch {

class Controller : public QObject {
public:
    explicit Controller(const QString& root);
    ~Controller() override;

    // Appends {fields..., "event", "at", "epoch"} to native.jsonl and writes
    // "[CH Probe] <event>" to the OBS log.
    void log(const QString& event, QJsonObject fields = {});

    void start();
    void launch();
    void tick();
    void shutdown();

    // Executes (or rejects, refuses or defers) one due proposal.
    void execute(const QJsonObject& proposal);

    enum class MessageOutcome {
        Handled,
        // Refused with one record and nothing else changed: the same message
        // again would only repeat that record.
        RefusedAndLogged,
    };
    // Handles one message read from the helper.
    MessageOutcome message(const QJsonObject& object);
    // Enters HOLD with a new epoch and tells the helper.
    void latch(const QString& reason);
    // Writes one line to the helper; a failed write latches HOLD and kills it.
    void send(const QJsonObject& object);

    // An operator's change of a watched setting, reported from any thread.
    void operatorChanged(const QString& source, const QString& field);
    int pendingOperatorChanges() const { return operatorChanges.load(); }
    int queuedProposals() const { return static_cast<int>(queue.size()); }

    // One command request (driver socket or panel) and its reply.
    QJsonObject request(const QJsonObject& request);
    QJsonObject status() const;

    // The operator's AUTO: granted only with the helper online, the journal
    // working and idle, and recovery done.
    void resume();
    // Launches a helper that is not running with a fresh restart budget.
    void restartHelper();
    void stopHelper(ChildStop how);
    // No change is applied for the next milliseconds (tests hold a prepared
    // change on disk with it).
    void pauseApply(int64_t milliseconds);
    // Sources, then the night controls; HOLD (and false) when either is not
    // ready.
    bool prepareAll();

    const QString& root() const { return rootPath; }
    const QString& driverSocket() const { return socketPath; }
    const QString& helperSession() const { return session; }
    const QString& statusLine() const { return statusText; }
    int32_t currentEpoch() const { return epoch; }
    bool inHold() const { return hold; }
    bool isOnline() const { return online; }
    bool isFaulted() const { return faulted; }
    bool isStopped() const { return stopped; }
    int launchAttempts() const { return attempts; }
    pid_t helperPid() const { return child.pid(); }
    NightControls& night() { return nightControls; }
    NativeOwnership& ownershipDocument() { return ownership; }
    const QJsonObject& heldAcknowledgement() const { return pendingAck; }

    std::atomic<bool> selfChange{false};

private:
    // Listens on the driver socket at path, replacing a stale one.
    bool listenOn(const QString& path);
    void acceptConnections();
    void serveRequest(QLocalSocket* socket);
    void copyHelperStderr();
    void readHelperOutput();
    void scheduleRestart(int64_t now);
    void killHelper();
    MessageOutcome receiveProposal(const QJsonObject& proposal);
    // What the proposal checks read, as of now.
    ProposalContext proposalContext() const;
    void handleOperatorChange(const QString& source, const QString& field);
    // Latches a failed ownership document once; releases the held
    // acknowledgement once the journal has stored everything.
    void journalStep();
    // The journal step and the queue step, run when the journal has become
    // idle (posted from its writer thread).
    void journalSettled();
    // Hands the due proposals to execute, in arrival order.
    void runDueProposals();
    void rejectExecution(const QString& id);

    QString statusText;
    QString rootPath;
    QString session;
    QString socketPath;
    Child child;
    NightControls nightControls{
        selfChange, [this](const QString& source, const QString& field) { operatorChanged(source, field); }};
    std::atomic<int32_t> operatorChanges{0};
    QTimer timer;
    QLocalServer server;
    NativeOwnership ownership;
    RecordLog records;
    QByteArray readBuffer;
    int64_t lastHeartbeatMs = 0;
    int64_t restartAtMs = 0;
    int64_t killAtMs = 0;
    int attempts = 0;
    int32_t epoch = 0;
    int port = 0;
    bool hold = true;
    bool stopped = false;
    bool online = false;
    bool faulted = false;
    bool journalFaulted = false;
    QJsonObject pendingAck;
    int64_t applyPausedUntilMs = 0;
    QString capability;
    std::vector<QJsonObject> queue;
};

int64_t nowMs();

// The epoch after this one; it stays at the largest value instead of
// wrapping (a hand-edited document may hold it).
constexpr int32_t nextEpoch(int32_t epoch) {
    return epoch < INT32_MAX ? epoch + 1 : epoch;
}

} // namespace ch
