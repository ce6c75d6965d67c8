/*
 * Lets a test talk to OBS over obs-websocket: enableObsWebSocket writes the server's settings
 * before OBS starts, and ObsWebSocket then connects, identifies itself and sends requests.
 * Incoming text is handled in received, which runs while an event loop turns; open and call run
 * short loops of their own and check after each what received has changed. identified carries the
 * outcome of the handshake to open, and awaited carries replies to call by request id.
 */
#include "obs_websocket.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

namespace e2e {
namespace {

// The protocol's message kinds.
enum Op { Hello = 0, Identify = 1, Identified = 2, Event = 5, Request = 6, RequestResponse = 7 };

constexpr int kRpcVersion = 1;

bool appendTo(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(text) == text.size() &&
           file.flush();
}

// base64(sha256(base64(sha256(password + salt)) + challenge)), as the server
// expects it.
QString authenticationFor(const QString& password, const QJsonObject& challenge) {
    // The inner digest goes into the outer hash as base64 text, not as raw bytes.
    const QByteArray secret =
        QCryptographicHash::hash((password + challenge.value("salt").toString()).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toBase64();
    return QString::fromLatin1(
        QCryptographicHash::hash(secret + challenge.value("challenge").toString().toUtf8(),
                                 QCryptographicHash::Sha256)
            .toBase64());
}

} // namespace

// Call it after ObsApp's constructor and any setPreview, which rewrite global.ini, and before
// start.
bool enableObsWebSocket(const QString& obsHome, quint16 port, const QString& password) {
    const QString config = obsHome + QStringLiteral("/.config/obs-studio");
    // obs-websocket 5.1 (OBS 29) reads its settings from global.ini; 5.3 and
    // later from a file of its own.
    const QByteArray ini =
        "\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" + QByteArray::number(port) +
        "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + password.toUtf8() + "\n";
    const QJsonObject json{{"first_load", false},      {"server_enabled", true},
                           {"server_port", int(port)}, {"alerts_enabled", false},
                           {"auth_required", true},    {"server_password", password}};
    const QString own = config + QStringLiteral("/plugin_config/obs-websocket/config.json");
    // appendTo adds to a file that exists, and a second JSON object after the first would not
    // parse.
    QFile::remove(own);
    return appendTo(config + QStringLiteral("/global.ini"), ini) &&
           appendTo(own, QJsonDocument(json).toJson());
}

// Port 0 lets the system choose; the probe closes on return, so OBS can bind the port. A result of
// 0 means that listening failed.
quint16 freeLocalPort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

ObsWebSocket::ObsWebSocket() {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                     [this](const QString& text) { received(text); });
}

bool ObsWebSocket::open(quint16 port, const QString& serverPassword, int eventSubscriptions, int timeoutMs) {
    // Stored before the socket opens, because received needs the password and the subscriptions to
    // answer the server's Hello.
    password = serverPassword;
    subscriptions = eventSubscriptions;
    identified = false;
    lastError.clear();
    QElapsedTimer waited;
    waited.start();
    // OBS starts its server a moment after its window: try again until then.
    while (!identified && waited.elapsed() < timeoutMs) {
        // A socket still connecting or waiting for Identified is left alone; opening is repeated
        // only after it has failed or been closed.
        if (socket.state() == QAbstractSocket::UnconnectedState)
            socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        if (socket.state() == QAbstractSocket::UnconnectedState && lastError.isEmpty())
            lastError = socket.errorString();
    }
    if (!identified && lastError.isEmpty())
        lastError = QStringLiteral("no Identified from the server");
    return identified;
}

void ObsWebSocket::send(const QString& type, const QJsonObject& data) {
    sendRequest(type, data);
}

QString ObsWebSocket::sendRequest(const QString& type, const QJsonObject& data) {
    const QString id = QString::number(++nextRequest);
    const QJsonObject message{
        {"op", Request}, {"d", QJsonObject{{"requestType", type}, {"requestId", id}, {"requestData", data}}}};
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    return id;
}

std::optional<QJsonObject> ObsWebSocket::call(const QString& type, const QJsonObject& data, int timeoutMs) {
    const QString id = sendRequest(type, data);
    // Makes an empty entry for received to fill. No reply can slip in before it, since messages
    // are handled only when the loop below runs.
    awaited[id];
    QElapsedTimer waited;
    waited.start();
    bool answered = false;
    while (!answered && waited.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        answered = awaited.at(id).has_value();
    }
    // Copied before the entry goes: a reply after the time-out then finds no entry and is no
    // longer handed to anyone.
    std::optional<QJsonObject> response = awaited.at(id);
    awaited.erase(id);
    // A refusal and a time-out both give nullopt, while an accepted request without data gives an
    // empty object.
    if (!response || response->value("refused").toBool())
        return std::nullopt;
    return response->value("data").toObject();
}

void ObsWebSocket::received(const QString& text) {
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject data = message.value("d").toObject();
    // The default of -1 matters: without it a message with no op would read as 0, which is Hello,
    // and be answered with Identify.
    switch (message.value("op").toInt(-1)) {
    case Hello: {
        QJsonObject identify{{"rpcVersion", kRpcVersion}, {"eventSubscriptions", subscriptions}};
        if (data.contains("authentication"))
            identify.insert("authentication",
                            authenticationFor(password, data.value("authentication").toObject()));
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"op", Identify}, {"d", identify}}).toJson(QJsonDocument::Compact)));
        break;
    }
    case Identified:
        identified = true;
        break;
    case Event:
        if (eventHandler)
            eventHandler(data.value("eventType").toString(), data.value("eventData").toObject());
        break;
    case RequestResponse: {
        const bool done = data.value("requestStatus").toObject().value("result").toBool();
        if (done) {
            ++accepted;
        } else {
            ++refused;
            lastError = data.value("requestType").toString() + QStringLiteral(": ") +
                        data.value("requestStatus").toObject().value("comment").toString();
        }
        // Requests made with send have no entry here, so their replies just move the counters and,
        // when refused, set lastError.
        const auto waiting = awaited.find(data.value("requestId").toString());
        if (waiting != awaited.end())
            waiting->second = QJsonObject{{"refused", !done}, {"data", data.value("responseData")}};
        break;
    }
    default:
        break;
    }
}

} // namespace e2e
