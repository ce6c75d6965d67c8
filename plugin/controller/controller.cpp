#include "controller.hpp"

#include "night/curtain.hpp"
#include "obs/raii.hpp"
#include "obs/texts.hpp"
#include "obs/ui_cost.hpp"
#include "sources/source_bindings.hpp"
#include "status.hpp"

#include <QJsonArray>
#include <QMetaObject>

#include <obs-frontend-api.h>

namespace ch {
namespace {

constexpr int kTickMs = 50;
constexpr int64_t kRetakeIntervalMs = 1000;
// Longer than any transition a club uses (OBS's fade is 300 ms, stingers a
// few seconds): a transition at night that lasts this long has been left
// part-way.
constexpr int64_t kTransitionLimitMs = 8000;
// How long after AUTO is granted over the operator's own cover (the curtain
// they hid) the night proposed again has to be back on the picture.
constexpr int64_t kCoverBackMs = 5000;

QString currentCollectionName() {
    const BString name(obs_frontend_get_current_scene_collection());
    return name ? QString::fromUtf8(name.get()) : QString();
}

} // namespace

Controller::Controller(const QString& root)
    : statusText(QStringLiteral("Подключение…")), rootPath(root), helper(root), ownership(root),
      driver(root, [this](const QJsonObject& r) { return request(r); }),
      records(root + QStringLiteral("/native.jsonl")) {
    connect(&timer, &QTimer::timeout, this, [this] { tick(); });
    fadeTimer.setTimerType(Qt::PreciseTimer);
    fadeTimer.setInterval(kFadeStepMs);
    connect(&fadeTimer, &QTimer::timeout, this, [this] {
        if (!stopped) {
            UiCostScope cost(UiCall::FadeStep);
            RecordLog::Batch batch(records);
            pipeline.stepFade();
        }
        if (stopped || !pipeline.fading())
            fadeTimer.stop();
    });
}

void Controller::fadeStarted() {
    if (!stopped)
        fadeTimer.start();
}

Controller::~Controller() = default;

void Controller::log(const QString& event, QJsonObject fields) {
    // The shutdown record is the run's last.
    if (stopped && event != QLatin1String("controller-shutdown"))
        return;
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("at"), static_cast<double>(nowMs()));
    fields.insert(QStringLiteral("epoch"), authority.epoch());
    records.append(fields);
}

void Controller::start() {
    switch (driver.listen()) {
    case DriverServer::Listening::AtPath:
        break;
    case DriverServer::Listening::AtPrivatePath:
        log(QStringLiteral("driver-socket-private"), {{QStringLiteral("path"), driver.path()}});
        break;
    case DriverServer::Listening::Failed:
        // The automation runs either way.
        log(QStringLiteral("driver-listen-failed"), {{QStringLiteral("path"), driver.path()}});
        break;
    case DriverServer::Listening::FailedBesideRoot:
        // Beside the root the socket is this user's alone: something is
        // badly wrong, and the controller stays idle.
        log(QStringLiteral("driver-listen-failed"));
        return;
    }
    // Without the night controls and the plug-in's own curtain (the sources
    // may not exist yet, or a source of the operator's has the curtain's
    // name) recovery waits for the helper's "ready" and its preparation.
    if (nightCurtainOwned() && nightControls.prepare())
        recover();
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

void Controller::recover() {
    int32_t epoch = authority.epoch();
    const bool first = !ownership.recoveryRan;
    ownership.recover(nightControls, epoch);
    authority.continueFrom(epoch);
    if (first)
        view.recovered(ownership.reason);
}

void Controller::launch() {
    if (stopped)
        return;
    const std::optional<HelperSupervisor::Launch> launched = helper.launch(monotonicMs());
    if (!launched)
        return;
    log(QStringLiteral("helper-launch"), {{QStringLiteral("attempt"), launched->attempt},
                                          {QStringLiteral("session"), helper.session()},
                                          {QStringLiteral("spawned"), launched->spawned}});
    if (launched->spawned) {
        game.launched();
        if (launched->attempt > 1)
            view.record(nowMs(), {QStringLiteral("Activity.HelperRestarted"), {}});
        return;
    }
    latch(QStringLiteral("spawn-failed"));
    if (!helper.scheduleRestart(monotonicMs()))
        log(QStringLiteral("restart-budget-exhausted"));
}

void Controller::readHelperOutput() {
    const Framed framed = helper.readOutput();
    if (framed.oversize) {
        latch(QStringLiteral("oversize-ipc"));
        helper.stop(ChildStop::Kill);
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
    UiCostScope cost(UiCall::Tick);
    // Everything this tick logs goes to the file in one append.
    RecordLog::Batch batch(records);
    journalStep();
    helper.copyStderr(monotonicMs());
    readHelperOutput();

    if (const std::optional<int> code = helper.reap()) {
        log(QStringLiteral("helper-exit"),
            {{QStringLiteral("code"), *code}, {QStringLiteral("closing"), stopped}});
        if (pairAgainPending) {
            // Stopped on purpose, under the operator's HOLD.
            finishPairAgain();
        } else {
            latch(QStringLiteral("helper-exit"));
            if (!helper.scheduleRestart(monotonicMs()))
                log(QStringLiteral("restart-budget-exhausted"));
        }
    }

    if (helper.heartbeatOverdue(monotonicMs())) {
        helper.fault();
        latch(QStringLiteral("heartbeat-timeout"));
        helper.terminate(monotonicMs());
    }
    helper.killAfterGrace(monotonicMs());

    if (helper.restartDue(monotonicMs()))
        launch();
    watchControls();
    watchOnAir();
    watchGame();
    view.follow(autoFacts());
    // The fade's own timer steps it faster; the tick keeps it going should
    // that timer lag behind.
    pipeline.stepFade();
    pipeline.runDue();
    reportStep();
}

GameFollowing Controller::gameFollowing() const {
    return helper.online() ? game.following(monotonicMs()) : GameFollowing::Offline;
}

void Controller::watchGame() {
    // The helper asks for HOLD with its reason at the contact limit; should
    // that not come within a second more, AUTO does not outlast the game.
    if (!authority.hold() && helper.online() && game.lost(monotonicMs()))
        latch(QStringLiteral("game-not-followed"));
}

void Controller::watchControls() {
    if (collectionAway)
        return;
    if (!lostControls) {
        // Only what was prepared can be lost; before that, preparation
        // itself latches.
        const QStringList gone = nightControls.missing();
        if (gone.isEmpty() || gone == QStringList{QStringLiteral("not-prepared")})
            return;
        lostControls = true;
        lastRetakeMs = monotonicMs();
        log(QStringLiteral("controls-lost"), {{QStringLiteral("missing"), QJsonArray::fromStringList(gone)}});
        latch(QStringLiteral("controlled-source-lost"));
        return;
    }
    const int64_t now = monotonicMs();
    if (now - lastRetakeMs < kRetakeIntervalMs)
        return;
    lastRetakeMs = now;
    retakeControls();
}

void Controller::followPicture(NightCover cover) {
    const int64_t now = monotonicMs();
    if (cover != picture.expected() || nightControls.coverChanges() != judgedCover ||
        (cover == NightCover::None) == frames.started()) {
        judgedCover = nightControls.coverChanges();
        // Pictures OBS composed before this moment no longer count; the
        // reader runs on from one night's cover to the next.
        picture.expect(cover, now);
        if (cover == NightCover::None) {
            frames.stop();
        } else {
            curtainPicture = curtainPictures.picture(kJudgedWidth, kJudgedHeight);
            if (!frames.started()) {
                judgedFrame = 0;
                frames.start();
            }
        }
    }
    if (cover == NightCover::None)
        return;
    const ProgramPicture::Frame frame = frames.latest();
    if (frame.sequence != judgedFrame) {
        judgedFrame = frame.sequence;
        picture.frame(pictureShowsCover(cover, frame.picture, curtainPicture), frame.atMs);
    }
    switch (picture.verdict(now)) {
    case PictureWatch::Verdict::OnAir:
        pipeline.pictureShowed();
        break;
    case PictureWatch::Verdict::Waiting:
        break;
    case PictureWatch::Verdict::OffAir:
        pipeline.pictureNeverShowed(QStringLiteral("night-not-on-air"));
        break;
    case PictureWatch::Verdict::Unread:
        pipeline.pictureNeverShowed(QStringLiteral("night-picture-unread"));
        // Read afresh from the next tick on (after a reset of OBS's video,
        // say).
        frames.stop();
        break;
    }
}

bool Controller::operatorCoverExcused(NightCover cover, const OnAirFacts& facts) const {
    // In HOLD the operator's own cover is theirs; once AUTO is granted the
    // helper proposes the night again, and the picture must show it within
    // a few seconds.
    return operatorHoldsCover(cover, facts) &&
           (authority.hold() || monotonicMs() - grantedAtMs < kCoverBackMs);
}

void Controller::watchOnAir() {
    const NightCover cover = nightControls.cover();
    followPicture(cover);
    // A lost object is its own HOLD; an operator's change waiting to be
    // handled is too (a curtain hidden by hand reads "operator-cover").
    if (collectionAway || lostControls || operatorChanges.load() != 0)
        return;
    // By day only studio mode can put a copy of the scene on program. At
    // night the facts name a cause where they know one; the picture has the
    // last word.
    QString fault;
    if (cover != NightCover::None || obs_frontend_preview_program_mode_active()) {
        const OnAirFacts facts = nightControls.onAir();
        fault = onAirFault(cover, facts);
        if (!facts.transitionRunning)
            transitionSinceMs = -1;
        if (fault.isEmpty() && cover != NightCover::None && operatorCoverExcused(cover, facts)) {
            // Looked for again from the moment the night is back.
            picture.expect(cover, monotonicMs());
        } else if (fault.isEmpty() && cover != NightCover::None && facts.transitionRunning) {
            // A fade takes its time and ends on the scene: the picture is
            // judged from its end on (AUTO and a cover's acknowledgement wait
            // meanwhile). One that does not end (the T-bar left part-way)
            // holds.
            const int64_t now = monotonicMs();
            if (transitionSinceMs < 0)
                transitionSinceMs = now;
            picture.expect(cover, now);
            if (now - transitionSinceMs < kTransitionLimitMs)
                return;
            fault = QStringLiteral("night-transition-in-progress");
        } else if (fault.isEmpty() && cover != NightCover::None) {
            const PictureWatch::Verdict verdict = picture.verdict(monotonicMs());
            // Not judged yet: what was said stands until a frame says more.
            if (verdict == PictureWatch::Verdict::Waiting)
                return;
            fault = pictureFault(facts, verdict == PictureWatch::Verdict::OffAir,
                                 verdict == PictureWatch::Verdict::Unread);
        }
    }
    if (fault == onAirProblem)
        return;
    onAirProblem = fault;
    if (fault.isEmpty()) {
        log(QStringLiteral("on-air-again"));
        return;
    }
    log(QStringLiteral("on-air-fault"), {{QStringLiteral("reason"), fault}});
    if (!authority.hold())
        latch(fault);
}

bool Controller::boundCollectionOpen() const {
    const QString bound = ownership.binding.value(QStringLiteral("collection")).toString();
    return !ownership.recoveryRan || bound == currentCollectionName();
}

bool Controller::retakeControls() {
    // Never the same names in another collection (a duplicate of the bound
    // one has them all): its objects are not the ones the document owns.
    if (!boundCollectionOpen() || !nightCurtainOwned() || !nightControls.prepare() || !nightControls.intact())
        return false;
    lostControls = false;
    log(QStringLiteral("controls-back"));
    return true;
}

void Controller::collectionLeaving() {
    if (stopped || collectionAway)
        return;
    RecordLog::Batch batch(records);
    // Latched while everything is still there, so the document on disk
    // carries this epoch; from here on nothing is saved.
    latch(QStringLiteral("scene-collection-changed"));
    collectionAway = true;
    nightControls.disconnect();
    log(QStringLiteral("scene-collection-leaving"),
        {{QStringLiteral("collection"), currentCollectionName()}});
}

void Controller::collectionCleared() {
    if (stopped || collectionAway)
        return;
    collectionAway = true;
    holdWhenLoaded = true;
    nightControls.disconnect();
    log(QStringLiteral("scene-collection-cleared"));
}

void Controller::collectionLoaded() {
    if (stopped)
        return;
    // The load and the hold it causes reach the record file together.
    RecordLog::Batch batch(records);
    const bool wasAway = collectionAway;
    collectionAway = false;
    log(QStringLiteral("scene-collection-loaded"), {{QStringLiteral("collection"), currentCollectionName()}});
    if (holdWhenLoaded) {
        holdWhenLoaded = false;
        latch(QStringLiteral("scene-collection-changed"));
    }
    if (!wasAway && !lostControls)
        return;
    lostControls = true;
    lastRetakeMs = monotonicMs();
    if (!boundCollectionOpen()) {
        latch(QStringLiteral("scene-collection-other"));
        return;
    }
    // The helper may have gone while the collection was away: its "ready"
    // prepares the sources then.
    if (!helper.online())
        return;
    if (prepareAll()) {
        lostControls = !nightControls.intact();
        if (!lostControls) {
            log(QStringLiteral("controls-back"));
            if (!ownership.recoveryRan)
                recover();
        }
    }
}

void Controller::journalSettled() {
    if (stopped)
        return;
    UiCostScope cost(UiCall::JournalSettled);
    RecordLog::Batch batch(records);
    journalStep();
    pipeline.runDue();
}

void Controller::journalStep() {
    // Read before the failure check: a write that fails after this read is
    // caught here or on the next tick, and never releases the ack.
    const bool durable = ownership.durable();
    if (ownership.broken() && !journalFaulted) {
        journalFaulted = true;
        // A start-up recovery that gave ownership up keeps its own reason (a
        // damaged document, a source that is gone, another binding); only a
        // failed write is the journal's.
        latch(ownership.failed && !ownership.journal.failed() ? ownership.reason
                                                              : QStringLiteral("ownership-journal-failed"));
    }
    pipeline.releaseAcknowledgement(durable && !journalFaulted);
}

bool Controller::executionHealthy() const {
    return operatorChanges.load() == 0 && !journalFaulted && helper.online() && !helper.faulted() &&
           !controlsLost();
}

void Controller::shutdown() {
    if (stopped)
        return;
    stopped = true;
    timer.stop();
    fadeTimer.stop();
    driver.close();
    nightControls.disconnect();
    pipeline.abandon();
    // A report being written is finished (it reads files only).
    reports.wait();
    reportStep();
    log(QStringLiteral("ui-thread-cost"), uiCost().summary(uiCostNowNs()));
    log(QStringLiteral("controller-shutdown"));
    helper.shutdown();
}

QJsonObject Controller::status() const {
    StatusFacts facts;
    facts.hold = authority.hold();
    facts.epoch = authority.epoch();
    facts.online = helper.online();
    facts.pid = helper.pid();
    facts.attempts = helper.launches();
    facts.pending = pipeline.queued();
    facts.game = gameFollowingCode(gameFollowing());
    facts.night = nightCoverName(nightControls.cover());
    if (OBSSourceAutoRelease music = musicSource()) {
        facts.volume = static_cast<double>(obs_source_get_volume(music));
        facts.musicUUID = sourceUuid(music);
    }
    facts.port = port;
    facts.capability = capability;
    facts.recording = obs_frontend_recording_active();
    facts.effects = nightControls.status();
    facts.completed = ownership.completed.size();
    facts.curtainOverride = ownership.curtainOverride;
    facts.musicBaseline = ownership.musicBaseline;
    facts.ownership = ownership.status();
    if (authority.hold()) {
        facts.holdReason = view.holdCode();
        facts.holdReasonText = shown(view.holdReason(), moduleText);
    }
    if (view.refusal() != AutoRefusal::None)
        facts.autoRefused = moduleText(autoRefusalKey(view.refusal()));
    if (controlsLost())
        facts.controlsMissing = QJsonArray::fromStringList(nightControls.missing());
    facts.report =
        QJsonObject{{QStringLiteral("saving"), reports.saving()},
                    {QStringLiteral("path"), lastReport.error.isEmpty() ? lastReport.path : QString()},
                    {QStringLiteral("error"), lastReport.error},
                    {QStringLiteral("saved"), reportsFinished}};
    for (const Activity& activity : view.activities())
        facts.activity.append(QJsonObject{{QStringLiteral("at"), static_cast<double>(activity.atMs)},
                                          {QStringLiteral("text"), shown(activity, moduleText)}});
    return buildStatus(facts);
}

} // namespace ch
