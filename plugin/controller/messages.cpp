// The controller's side of the conversation with the helper: messages read
// from it, the authority latch, and the one writer to it.
#include "controller.hpp"

#include <QJsonDocument>
#include <QJsonValue>

namespace ch {
namespace {

QJsonObject authority(int32_t epoch, bool hold) {
    return {{QStringLiteral("type"), QStringLiteral("authority")},
            {QStringLiteral("epoch"), epoch},
            {QStringLiteral("hold"), hold}};
}

} // namespace

void Controller::message(const QJsonObject& object) {
    if (stopped)
        return;
    if (object.value(QStringLiteral("session")).toString() != session)
        return;
    const QString type = object.value(QStringLiteral("type")).toString();

    if (type == QLatin1String("heartbeat")) {
        lastHeartbeatMs = nowMs();
        return;
    }
    if (faulted) {
        log(QStringLiteral("ipc-rejected-after-fault"));
        return;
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
        send(authority(epoch, hold));
        log(QStringLiteral("helper-ready"),
            {{QStringLiteral("pid"), static_cast<double>(child.pid())}, {QStringLiteral("port"), port}});
        // Source preparation, night controls and ownership recovery come
        // here, before the authority is announced once more.
        send(authority(epoch, hold));
    }
}

void Controller::latch(const QString& reason) {
    ++epoch;
    hold = true;
    queue.clear();
    log(QStringLiteral("hold"), {{QStringLiteral("reason"), reason}});
    send(authority(epoch, true));
}

void Controller::send(const QJsonObject& object) {
    if (!child.running())
        return;
    if (child.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'))
        return;
    ++epoch;
    hold = true;
    queue.clear();
    online = false;
    log(QStringLiteral("ipc-write-failed"));
    killHelper();
}

} // namespace ch
