// The driver socket: a local socket that only this user may connect to,
// where each connection sends one request line and gets one reply line.
#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class QLocalSocket;

namespace ch {

class DriverServer : public QObject {
public:
    using Handler = std::function<QJsonObject(const QJsonObject& request)>;

    enum class Listening {
        AtPath,          // at the path the root gives
        AtPrivatePath,   // the shared /tmp name was taken: at a path of this user's own
        Failed,          // the shared /tmp name was taken and no private path worked
        FailedBesideRoot // the path beside the root failed: something is badly wrong
    };

    DriverServer(const QString& root, Handler handler);

    // Listens (replacing a stale socket); path() says where.
    Listening listen();
    void close();
    const QString& path() const { return socketPath; }

private:
    bool listenOn(const QString& path);
    void acceptConnections();
    void serve(QLocalSocket* socket);

    QString rootPath;
    QString socketPath;
    Handler handler;
    QLocalServer server;
};

} // namespace ch
