// The controller's side of the conversation with the helper: messages read
// from it, the authority latch, and the one writer to it.
#include "controller.hpp"

#include "proposals.hpp"
#include "protocol.hpp"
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
    if (object.value(QStringLiteral("session")).toString() != session)
        return MessageOutcome::Handled;
    const QString type = object.value(QStringLiteral("type")).toString();

    if (type == QLatin1String("heartbeat")) {
        lastHeartbeatMs = nowMs();
        return MessageOutcome::Handled;
    }
    if (faulted) {
        log(QStringLiteral("ipc-rejected-after-fault"));
        return MessageOutcome::RefusedAndLogged;
    }
    if (type == QLatin1String("pairing")) {
        statusText = object.value(QStringLiteral("code")).toString();
    } else if (type == QLatin1String("backend-hold")) {
        latch(QStringLiteral("backend-authorization-unavailable"));
    } else if (type == QLatin1String("ready")) {
        online = true;
        lastHeartbeatMs = nowMs();
        port = object.value(QStringLiteral("port")).toInt(0);
        capability = object.value(QStringLiteral("capability")).toString();
        send(authorityMessage(epoch, hold));
        log(QStringLiteral("helper-ready"),
            {{QStringLiteral("pid"), static_cast<double>(child.pid())}, {QStringLiteral("port"), port}});
        // Club mode needs the music and at least one microphone bound.
        if (clubBindings() && broadcastAudioIDs().size() < 2) {
            statusText = QStringLiteral("Настройте сцену и звук, затем перезапустите OBS");
            log(QStringLiteral("source-setup-required"));
            return MessageOutcome::Handled;
        }
        // Ownership is taken only over a complete set of sources: a binding
        // recorded over a failed preparation would fail every later start.
        if (prepareAll())
            ownership.recover(nightControls, epoch);
        send(authorityMessage(epoch, hold));
    } else if (type == QLatin1String("propose")) {
        return receiveProposal(object);
    }
    return MessageOutcome::Handled;
}

ProposalContext Controller::proposalContext() const {
    ProposalContext context;
    context.hold = hold;
    context.epoch = epoch;
    context.nowMs = static_cast<double>(nowMs());
    context.queue = &queue;
    context.curtainOverride = ownership.curtainOverride;
    context.completed = &ownership.completed;
    return context;
}

Controller::MessageOutcome Controller::receiveProposal(const QJsonObject& proposal) {
    const ProposalContext context = proposalContext();
    const QJsonObject id{{QStringLiteral("id"), proposal.value(QStringLiteral("id")).toString()}};
    switch (checkProposal(proposal, context)) {
    case ProposalVerdict::Duplicate:
        log(QStringLiteral("duplicate"), id);
        return MessageOutcome::RefusedAndLogged;
    case ProposalVerdict::DuplicatePending:
        log(QStringLiteral("duplicate-pending"), id);
        return MessageOutcome::RefusedAndLogged;
    case ProposalVerdict::Rejected: {
        QJsonObject fields = id;
        fields.insert(QStringLiteral("hold"), hold);
        log(QStringLiteral("proposal-rejected"), fields);
        return MessageOutcome::RefusedAndLogged;
    }
    case ProposalVerdict::Queued:
        queue.push_back(proposal);
        log(QStringLiteral("queued"), id);
        break;
    }
    return MessageOutcome::Handled;
}

void Controller::operatorChanged(const QString& source, const QString& field) {
    // Counted before anything else: execution refuses every proposal while
    // an operator change waits to be handled.
    operatorChanges.fetch_add(1);
    if (field != QLatin1String("volume") && QThread::currentThread() == thread()) {
        handleOperatorChange(source, field);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, source, field] { handleOperatorChange(source, field); }, Qt::QueuedConnection);
}

bool Controller::prepareAll() {
    if (prepareSources(rootPath, port, capability) && nightControls.prepare())
        return true;
    latch(QStringLiteral("source-prepare-failed"));
    return false;
}

void Controller::handleOperatorChange(const QString& source, const QString& field) {
    if (stopped) {
        // Posted before the shutdown: the run is over, nothing is latched,
        // logged or saved any more.
        operatorChanges.fetch_sub(1);
        return;
    }
    // The operator's value becomes the one to restore at daybreak.
    ownership.operatorChange(source, field, nightControls, epoch);
    latch(QStringLiteral("operator-") + field);
    operatorChanges.fetch_sub(1);
    log(QStringLiteral("manual-effect"),
        {{QStringLiteral("uuid"), source}, {QStringLiteral("field"), field}});
}

void Controller::latch(const QString& reason) {
    if (stopped)
        return;
    epoch = nextEpoch(epoch);
    hold = true;
    queue.clear();
    ownership.save(nightControls, epoch, true);
    log(QStringLiteral("hold"), {{QStringLiteral("reason"), reason}});
    send(authorityMessage(epoch, true));
}

void Controller::send(const QJsonObject& object) {
    if (stopped || !child.running())
        return;
    if (child.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'))
        return;
    epoch = nextEpoch(epoch);
    hold = true;
    queue.clear();
    online = false;
    log(QStringLiteral("ipc-write-failed"));
    killHelper();
}

} // namespace ch
