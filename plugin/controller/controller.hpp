// The plug-in's central object: owns and wires the helper's supervisor, the
// authority, the proposal pipeline, the night controls, the ownership
// document, the driver socket and the record log, and runs the 50 ms tick.
#pragma once

#include "operator/authority.hpp"
#include "helper_link/child.hpp"
#include "proposals/clock.hpp"
#include "driver/driver_server.hpp"
#include "operator/game_contact.hpp"
#include "helper_link/helper_supervisor.hpp"
#include "operator/operator_view.hpp"
#include "proposals/proposal_pipeline.hpp"
#include "logs/record_log.hpp"
#include "operator/remote_status.hpp"
#include "logs/report_writer.hpp"
#include "night/curtain.hpp"
#include "night/night_controls.hpp"
#include "night/picture_judge.hpp"
#include "obs/program_picture.hpp"
#include "ownership/native_ownership.hpp"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>

namespace ch {

class Controller : public QObject, public PipelineHost {
public:
    explicit Controller(const QString& root);
    ~Controller() override;

    // Appends {fields..., "event", "at", "epoch"} to native.jsonl and writes
    // "[CH Probe] <event>" to the OBS log.
    void log(const QString& event, QJsonObject fields = {}) override;

    void start();
    void launch();
    void tick();
    void shutdown();

    // Executes (or rejects, refuses or defers) one due proposal.
    void execute(const QJsonObject& proposal) { pipeline.execute(readProposal(proposal)); }

    enum class MessageOutcome {
        Handled,
        // Refused with one record and nothing else changed: the same message
        // again would only repeat that record.
        RefusedAndLogged,
    };
    // Handles one message read from the helper.
    MessageOutcome message(const QJsonObject& object);
    // Enters HOLD with a new epoch and tells the helper.
    void latch(const QString& reason) override { hold(reason, false); }
    // Writes one line to the helper; a failed write latches HOLD and kills it.
    void send(const QJsonObject& object) override;
    bool executionHealthy() const override;
    void acted(const ViewText& action) override { view.record(nowMs(), action); }
    void fadeStarted() override;

    // An operator's change of a watched setting, reported from any thread.
    void operatorChanged(const QString& source, const QString& field) override;
    int pendingOperatorChanges() const { return operatorChanges.load(); }
    int queuedProposals() const { return pipeline.queued(); }

    // One command request (driver socket or panel) and its reply.
    QJsonObject request(const QJsonObject& request);
    QJsonObject status() const;
    // Writes the report archive (logs, status, ownership document,
    // configuration, versions; never a secret) to path. Empty on success,
    // else why not.
    QString saveReport(const QString& path) const;
    // The same, written on a thread of its own while the tick goes on: false
    // (nothing started) while another report is being written. The
    // "report-saved" record and reportState() tell how it ended.
    bool saveReportInBackground(const QString& path);
    bool reportSaving() const { return reports.saving(); }
    // The last report written in the background, and how many have ended.
    const ReportWriter::Finished& lastReportSaved() const { return lastReport; }
    int reportsSaved() const { return reportsFinished; }
    // The overlay's address for a browser (with its capability), or empty
    // before the helper is ready.
    QString overlayAddress() const;

    // The operator's AUTO: granted only with the helper online, the journal
    // working and idle, and recovery done; else the view says what is missing.
    void resume();
    // Launches a helper that is not running with a fresh restart budget.
    void restartHelper();
    // The operator's "pair with a new game": HOLD, the running helper
    // stopped, the paired game forgotten once it has gone (so that it cannot
    // write it back), and a new helper that asks for a new pairing code.
    // NoBackend (nothing changes) without a backend to pair with.
    enum class PairAgain { Started, NoBackend };
    PairAgain pairAgain();
    void stopHelper(ChildStop how) { helper.stop(how); }
    // The operator's way out of an ownership document that cannot be used (a
    // damaged file, sources that are gone for good, another camera scene):
    // the document is set aside under another name (never deleted), HOLD,
    // and a new binding starts from OBS as it is now, the operator's values
    // of this moment being the ones to give back. Refused while the journal
    // writes, and after a failed write (the newest document is not on the
    // disk: restarting OBS writes it).
    // recoverNow false: the operator is about to choose other sources, which
    // the next start of OBS takes up; nothing is recovered before that.
    enum class StartAfresh { Started, JournalBusy, JournalFailed, NotMoved };
    StartAfresh startAfresh(bool recoverNow = true);
    // No change is applied for the next milliseconds (tests hold a prepared
    // change on disk with it).
    void pauseApply(int64_t milliseconds) { pipeline.pauseApplyFor(milliseconds); }
    // Sources, then the night controls; HOLD (and false) when either is not
    // ready.
    bool prepareAll();
    // OBS is about to unload the scene collection (a switch, a new or
    // imported collection): HOLD while the controlled objects are still
    // there, then nothing is watched or saved until one is loaded.
    void collectionLeaving();
    // OBS has unloaded the scene collection: at a switch after
    // collectionLeaving, or when OBS closes (the exit event follows). Nothing
    // is watched or saved from here on; the HOLD waits for a collection to
    // be loaded, so that closing OBS latches nothing.
    void collectionCleared();
    // A scene collection is loaded: in the bound one the controlled objects
    // are taken up again; in another one AUTO stays refused.
    void collectionLoaded();
    // The controlled objects are not all there (a collection away, a source
    // removed): HOLD was latched once and AUTO is refused until they are back.
    bool controlsLost() const { return lostControls || collectionAway; }

    const QString& root() const { return rootPath; }
    const QString& driverSocket() const { return driver.path(); }
    const QString& helperSession() const { return helper.session(); }
    const QString& statusLine() const { return statusText; }
    // The status line is a pairing code waiting to be entered on the game's
    // site (not a word of the connection's state).
    bool pairingCodeShown() const {
        return pairingCode && !statusText.isEmpty() && statusText != QStringLiteral("Подключено") &&
               statusText != QStringLiteral("Подключение…");
    }
    int32_t currentEpoch() const { return authority.epoch(); }
    bool inHold() const { return authority.hold(); }
    bool isOnline() const { return helper.online(); }
    bool isFaulted() const { return helper.faulted(); }
    bool isStopped() const { return stopped; }
    int launchAttempts() const { return helper.launches(); }
    pid_t helperPid() const { return helper.pid(); }
    NightControls& night() { return nightControls; }
    NativeOwnership& ownershipDocument() { return ownership; }
    const QJsonObject& heldAcknowledgement() const { return pipeline.heldAcknowledgement(); }
    // The mode's reason, a refused AUTO and the last actions, for the dock.
    const OperatorView& operatorView() const { return view; }

    // The operator's HOLD and AUTO from outside the dock (a hotkey, an
    // obs-websocket request; `via` names it in the record): the dock's own
    // decisions and refusals. HOLD over a HOLD keeps the reason it has; AUTO
    // in AUTO changes nothing. The reply is remoteStatus() with "ok", and
    // for a refused AUTO "refusal" (its code) and "refusalText" (the dock's
    // words, which the dock shows too).
    QJsonObject operatorInput(OperatorInput input, const QString& via);
    QJsonObject remoteStatus() const;
    // Told remoteStatus() after every change of the mode, whatever caused
    // it, on the user-interface thread and inside the change: a listener
    // that does more than note it posts the rest to the event loop.
    void setModeListener(std::function<void(const QJsonObject&)> listener) {
        modeListener = std::move(listener);
    }

    std::atomic<bool> selfChange{false};

private:
    void readHelperOutput();
    MessageOutcome helperReady(const QJsonObject& ready);
    // latched: HOLD was already taken for this change, inside libobs's
    // signal.
    void handleOperatorChange(const QString& source, const QString& field, bool latched);
    // Enters HOLD; musicSource: the reason is an operator's change of the
    // music. latched: the latch itself is taken already (what remains is
    // the document, the record and the helper's message).
    void hold(const QString& reason, bool musicSource, bool latched = false);
    // What AUTO needs, as of now.
    AutoFacts autoFacts() const;
    // Takes ownership from the stored documents (may raise the epoch).
    void recover();
    // Latches a failed ownership document once; releases the held
    // acknowledgement once the journal has stored everything.
    void journalStep();
    // The journal step and the queue step, run when the journal has become
    // idle (posted from its writer thread).
    void journalSettled();
    // Latches HOLD once when a controlled object vanishes; while lost, takes
    // the objects up again (at most once a second) once OBS has them back.
    void watchControls();
    // Latches HOLD (in AUTO) once what OBS sends out stops showing what the
    // plug-in put on for the night, or can no longer show it (a copy of the
    // scene on program in studio mode); keeps the fault for AUTO's refusal.
    void watchOnAir();
    // Reads the program's newest frame while a night's cover is on and
    // judges it; fails a held acknowledgement of a cover the picture never
    // showed.
    void followPicture(NightCover cover);
    // The operator's own hand on the cover is not held against the picture:
    // in HOLD, and for a few seconds after AUTO while the night comes back.
    bool operatorCoverExcused(NightCover cover, const OnAirFacts& facts) const;
    bool retakeControls();
    // The scene collection the ownership binding names is the one open (or
    // nothing is bound yet).
    bool boundCollectionOpen() const;
    // What the report holds, gathered on this thread.
    ReportContents reportContents() const;
    // Records a report the writer has finished.
    void reportStep();
    // The second half of pairAgain, once no helper runs.
    void finishPairAgain();
    // Tells the mode's listener.
    void modeChanged();

    // Latches HOLD (in AUTO) once the helper no longer follows a game in
    // integration mode: its own reason comes first, this is the backstop.
    void watchGame();
    // What AUTO stands on now (Offline while no helper is online).
    GameFollowing gameFollowing() const;

    QString statusText;
    bool pairingCode = false; // statusText came from the helper's "pairing" message
    GameContact game;
    QString rootPath;
    Authority authority;
    HelperSupervisor helper;
    NightControls nightControls{
        selfChange, [this](const QString& source, const QString& field) { operatorChanged(source, field); }};
    std::atomic<int32_t> operatorChanges{0};
    QTimer timer;
    // Steps a running music fade, faster than the tick.
    QTimer fadeTimer;
    NativeOwnership ownership;
    ProposalPipeline pipeline{*this, authority, ownership, nightControls, selfChange};
    DriverServer driver;
    RecordLog records;
    OperatorView view;
    int port = 0;
    bool stopped = false;
    bool journalFaulted = false;
    bool lostControls = false;
    bool collectionAway = false;
    // Cleared without a switch announced: HOLD when the next one is loaded.
    bool holdWhenLoaded = false;
    // pairAgain has stopped the helper and waits for it to end.
    bool pairAgainPending = false;
    int64_t lastRetakeMs = 0;
    // Why the program output does not show the night (empty when it does).
    QString onAirProblem;
    // The program's picture at night, and the curtain's own picture at the
    // same size to compare it with (read from its file when a cover starts).
    ProgramPicture frames{kJudgedWidth, kJudgedHeight, kPictureReadMs};
    PictureWatch picture;
    uint64_t judgedFrame = 0;
    int judgedCover = 0; // NightControls::coverChanges() the watch looks for
    // Since when a transition has been running at night (-1: none).
    int64_t transitionSinceMs = -1;
    int64_t grantedAtMs = 0; // monotonic, when AUTO was last granted
    SmallPicture curtainPicture;
    CurtainPictures curtainPictures;
    QString capability;
    std::function<void(const QJsonObject&)> modeListener;
    ReportWriter reports;
    ReportWriter::Finished lastReport;
    int reportsFinished = 0;
};

} // namespace ch
