// The controller's side of the conversation with the helper: messages read
// from it, the authority latch, and the one writer to it.
#include "controller.hpp"

#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"

#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>
#include <QThread>

namespace ch {

Controller::MessageOutcome Controller::message(const QJsonObject& object) {
    if (stopped)
        return MessageOutcome::Handled;
    if (object.value(QStringLiteral("session")).toString() != helper.session())
        return MessageOutcome::Handled;
    const QString type = object.value(QStringLiteral("type")).toString();

    if (type == QLatin1String("heartbeat")) {
        helper.heartbeat(monotonicMs());
        return MessageOutcome::Handled;
    }
    if (helper.faulted()) {
        log(QStringLiteral("ipc-rejected-after-fault"));
        return MessageOutcome::RefusedAndLogged;
    }
    if (type == QLatin1String("pairing")) {
        statusText = object.value(QStringLiteral("code")).toString();
        pairingCode = true;
        game.pairing(statusText);
        // A code to enter: no game is followed. AUTO is refused while it
        // waits; should it come in AUTO, one HOLD says why.
        if (pairingCodeShown() && !authority.hold())
            latch(QStringLiteral("backend-not-paired"));
    } else if (type == QLatin1String("game")) {
        game.game(object.value(QStringLiteral("followed")).toBool(false), monotonicMs());
    } else if (type == QLatin1String("backend-hold")) {
        latch(backendHoldReason(object.value(QStringLiteral("reason")).toString()));
    } else if (type == QLatin1String("ready")) {
        return helperReady(object);
    } else if (type == QLatin1String("propose")) {
        return pipeline.arrive(readProposal(object)) ? MessageOutcome::RefusedAndLogged
                                                     : MessageOutcome::Handled;
    }
    return MessageOutcome::Handled;
}

Controller::MessageOutcome Controller::helperReady(const QJsonObject& ready) {
    helper.ready(monotonicMs());
    game.ready(ready.value(QStringLiteral("mode")).toString());
    port = ready.value(QStringLiteral("port")).toInt(0);
    capability = ready.value(QStringLiteral("capability")).toString();
    send(authority.message());
    log(QStringLiteral("helper-ready"),
        {{QStringLiteral("pid"), static_cast<double>(helper.pid())}, {QStringLiteral("port"), port}});
    // Club mode needs the music and at least one microphone bound.
    if (clubBindings() && broadcastAudioIDs().size() < 2) {
        statusText = QStringLiteral("Настройте сцену и звук, затем перезапустите OBS");
        pairingCode = false;
        log(QStringLiteral("source-setup-required"));
        return MessageOutcome::Handled;
    }
    // Nothing is prepared in a collection that is going away or is not the
    // bound one (the plug-in's sources would land in the operator's other
    // collection); the controls are taken up again when it is back.
    if (collectionAway || (lostControls && !boundCollectionOpen())) {
        send(authority.message());
        return MessageOutcome::Handled;
    }
    // Ownership is taken only over a complete set of sources: a binding
    // recorded over a failed preparation would fail every later start.
    if (prepareAll())
        recover();
    send(authority.message());
    return MessageOutcome::Handled;
}

void Controller::operatorChanged(const QString& source, const QString& field) {
    // Counted before anything else: execution refuses every proposal while
    // an operator change waits to be handled.
    operatorChanges.fetch_add(1);
    // On the user-interface thread this runs inside libobs's signal, with
    // libobs's own locks held (the scene's, the signal's): HOLD at once, but
    // nothing that takes another libobs lock (a look-up, the document's
    // snapshot, the fade's last step), which could deadlock against OBS's
    // video thread taking the same locks in the other order. The rest runs
    // once the signal has returned.
    bool latched = false;
    if (field != QLatin1String("volume") && QThread::currentThread() == thread() && !stopped) {
        const bool music = !ownership.musicUUID.isEmpty() && source == ownership.musicUUID;
        view.held(QStringLiteral("operator-") + field, music, nowMs());
        authority.latch();
        latched = true;
    }
    QMetaObject::invokeMethod(
        this, [this, source, field, latched] { handleOperatorChange(source, field, latched); },
        Qt::QueuedConnection);
}

bool Controller::prepareAll() {
    if (prepareSources(rootPath, port, capability) && nightControls.prepare())
        return true;
    latch(QStringLiteral("source-prepare-failed"));
    return false;
}

void Controller::handleOperatorChange(const QString& source, const QString& field, bool latched) {
    if (stopped) {
        // Posted before the shutdown: the run is over, nothing is latched,
        // logged or saved any more.
        operatorChanges.fetch_sub(1);
        return;
    }
    // The operator's value becomes the one to restore at daybreak.
    const bool music = !ownership.musicUUID.isEmpty() && source == ownership.musicUUID;
    ownership.operatorChange(source, field, nightControls, authority.epoch());
    hold(QStringLiteral("operator-") + field, music, latched);
    operatorChanges.fetch_sub(1);
    log(QStringLiteral("manual-effect"),
        {{QStringLiteral("uuid"), source}, {QStringLiteral("field"), field}});
}

void Controller::hold(const QString& reason, bool musicSource, bool latched) {
    if (stopped)
        return;
    if (!latched) {
        view.held(reason, musicSource, nowMs());
        authority.latch();
    }
    pipeline.clear();
    ownership.save(nightControls, authority.epoch(), true);
    log(QStringLiteral("hold"), {{QStringLiteral("reason"), reason}});
    modeChanged();
    send(authority.message());
}

void Controller::send(const QJsonObject& object) {
    if (stopped || !helper.running())
        return;
    if (helper.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'))
        return;
    view.held(QStringLiteral("ipc-write-failed"), false, nowMs());
    authority.latch();
    pipeline.clear();
    helper.setOffline();
    log(QStringLiteral("ipc-write-failed"));
    modeChanged();
    helper.stop(ChildStop::Kill);
}

} // namespace ch
