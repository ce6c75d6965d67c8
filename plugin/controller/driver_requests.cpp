// The controller's one entry for requests from the driver socket and the
// operator panel, and the operator's decisions they reach.
#include "controller.hpp"
#include "driver_requests.hpp"
#include "obs/ui_cost.hpp"
#include "helper_link/pairing.hpp"

#include "night/curtain.hpp"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

namespace ch {

QJsonObject Controller::request(const QJsonObject& request) {
    UiCostScope cost(UiCall::Request);
    const QString op = request.value(QStringLiteral("op")).toString();
    const RequestTable& table = driverRequests();
    if (const auto handler = table.find(op); handler != table.end())
        if (std::optional<QJsonObject> reply = handler->second(*this, request))
            return *reply;
    log(QStringLiteral("driver"), {{QStringLiteral("op"), op}});
    return status();
}

void Controller::resume() {
    // Not before recovery has taken ownership (sources still to be set up),
    // and only once everything is durably written.
    // Sources the operator has put back (an undone removal) are taken up
    // at once rather than at the next second.
    if (lostControls && !collectionAway)
        retakeControls();
    watchOnAir();
    const AutoRefusal missing = autoRefusal(autoFacts());
    if (missing != AutoRefusal::None) {
        view.refused(missing);
        log(QStringLiteral("operator-resume-refused"),
            {{QStringLiteral("missing"), autoRefusalKey(missing)}});
        return;
    }
    view.granted(nowMs());
    grantedAtMs = monotonicMs();
    authority.grant();
    ownership.curtainOverride = false;
    pipeline.clear();
    ownership.save(nightControls, authority.epoch(), true);
    send(authority.message());
    log(QStringLiteral("operator-resume"));
    modeChanged();
}

AutoFacts Controller::autoFacts() const {
    AutoFacts facts;
    facts.helperOnline = helper.online();
    facts.helperFaulted = helper.faulted();
    facts.journalFailed = journalFaulted && ownership.journal.failed();
    facts.ownershipGivenUp = journalFaulted && !facts.journalFailed;
    facts.recoveryRan = ownership.recoveryRan;
    facts.journalDurable = ownership.durable();
    facts.controlsLost = controlsLost();
    facts.programCopy = onAirProblem == QLatin1String("studio-mode-program-copy");
    // At night AUTO stands on the night seen on the program's picture, not
    // merely on no fault known.
    const NightCover cover = nightControls.cover();
    facts.nightOffAir = (!onAirProblem.isEmpty() && !facts.programCopy) ||
                        (cover != NightCover::None && !operatorCoverExcused(cover, nightControls.onAir()) &&
                         picture.verdict(monotonicMs()) != PictureWatch::Verdict::OnAir);
    facts.game = gameFollowing();
    return facts;
}

Controller::StartAfresh Controller::startAfresh(bool recoverNow) {
    if (ownership.journal.failed())
        return StartAfresh::JournalFailed;
    if (ownership.journal.busy())
        return StartAfresh::JournalBusy;
    const QString kept =
        ownership.setAside(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));
    if (kept.isEmpty())
        return StartAfresh::NotMoved;
    // Nothing of the old document is saved again: ownership waits for the
    // new recovery below.
    journalFaulted = false;
    nightControls.restore({});
    log(QStringLiteral("ownership-set-aside"), {{QStringLiteral("keptAs"), kept}});
    // Recovery of the new binding first (it applies nothing), then the HOLD
    // whose reason the dock shows; its save is the new binding's first.
    if (recoverNow && !collectionAway && nightCurtainOwned() && prepareAll())
        recover();
    latch(QStringLiteral("operator-start-afresh"));
    return StartAfresh::Started;
}

void Controller::restartHelper() {
    if (helper.running())
        return;
    latch(QStringLiteral("operator-retry"));
    helper.resetBudget();
    launch();
}

Controller::PairAgain Controller::pairAgain() {
    // Only a configuration that names a backend has a game to pair with.
    QFile config(rootPath + QStringLiteral("/integration-config.json"));
    const QByteArray text = config.open(QIODevice::ReadOnly) ? config.readAll() : QByteArray();
    const ForgottenConfig check = withoutPairedGame(text);
    if (check.result == ForgetGame::NoBackend) {
        log(QStringLiteral("pair-again-refused"), {{QStringLiteral("result"), forgetGameCode(check.result)}});
        return PairAgain::NoBackend;
    }
    latch(QStringLiteral("operator-pair-again"));
    log(QStringLiteral("pair-again"));
    statusText = QStringLiteral("Подключение…");
    pairingCode = false;
    if (pairAgainPending)
        return PairAgain::Started;
    if (!helper.running()) {
        finishPairAgain();
        return PairAgain::Started;
    }
    // Nothing the old helper says counts any more; it could still write the
    // game id back, so the file is changed only once it has ended.
    pairAgainPending = true;
    helper.fault();
    helper.terminate(monotonicMs());
    return PairAgain::Started;
}

void Controller::finishPairAgain() {
    pairAgainPending = false;
    const ForgetGame result = forgetPairedGame(rootPath);
    log(QStringLiteral("pair-again-config"), {{QStringLiteral("result"), forgetGameCode(result)}});
    view.record(nowMs(), {result == ForgetGame::WriteFailed ? QStringLiteral("Activity.PairAgainFailed")
                                                            : QStringLiteral("Activity.PairAgain"),
                          {}});
    statusText = QStringLiteral("Подключение…");
    pairingCode = false;
    helper.resetBudget();
    launch();
}

} // namespace ch
