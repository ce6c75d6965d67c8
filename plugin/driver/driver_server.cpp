#include "driver_server.hpp"

#include "helper_link/protocol.hpp"

#include <QJsonDocument>
#include <QLocalSocket>

namespace ch {
namespace {

constexpr qint64 kMaxRequestLine = 8192;
// A local connection is taken or refused at once; this only bounds a
// listener that is too busy to accept.
constexpr int kProbeMs = 200;

} // namespace

DriverServer::DriverServer(const QString& root, Handler onRequest)
    : rootPath(root), socketPath(driverSocketPath(root)), handler(std::move(onRequest)) {
    connect(&server, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
}

bool DriverServer::listenOn(const QString& path) {
    // Only a socket that nobody answers on is stale (left by a crashed run);
    // one that answers belongs to a running OBS and is never taken over.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(kProbeMs)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(path);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    return server.listen(path);
}

DriverServer::Listening DriverServer::listen() {
    if (listenOn(socketPath))
        return Listening::AtPath;
    // Beside the root the socket is this user's alone.
    if (socketPath.startsWith(rootPath + QLatin1Char('/')))
        return Listening::FailedBesideRoot;
    // The shared /tmp name is someone else's: listen where only this user can.
    const QString own = privateDriverSocketPath(rootPath);
    if (own.isEmpty() || !listenOn(own))
        return Listening::Failed;
    socketPath = own;
    return Listening::AtPrivatePath;
}

void DriverServer::close() {
    server.close();
}

void DriverServer::acceptConnections() {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            serve(socket);
    }
}

void DriverServer::serve(QLocalSocket* socket) {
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
    const QJsonObject reply = handler(parseObject(line));
    socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    socket->flush();
    socket->disconnectFromServer();
}

} // namespace ch
