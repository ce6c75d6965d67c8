// A client of OBS's own remote control, obs-websocket (protocol version 5),
// as a Stream Deck plug-in or Bitfocus Companion speaks it, for the tests and
// the benchmarks: it identifies with the server's password, sends
// requests and hands the events it subscribed to on to a callback. Events and
// responses arrive while the calling thread runs Qt's event loop.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QWebSocket>

#include <functional>
#include <map>
#include <optional>

namespace e2e {

// The settings that make an OBS of this home serve obs-websocket on the port,
// with the password (written before that OBS starts; false when a file cannot
// be written).
bool enableObsWebSocket(const QString& obsHome, quint16 port, const QString& password);

// A TCP port on the loopback interface that nothing listens on now.
quint16 freeLocalPort();

class ObsWebSocket {
public:
    using EventHandler = std::function<void(const QString& type, const QJsonObject& data)>;

    // Event categories to subscribe to (the protocol's EventSubscription bits).
    static constexpr int kScenes = 1 << 2;
    static constexpr int kInputs = 1 << 3;
    static constexpr int kFilters = 1 << 5;
    static constexpr int kSceneItems = 1 << 7;
    static constexpr int kVendors = 1 << 9;

    ObsWebSocket();
    ObsWebSocket(const ObsWebSocket&) = delete;
    ObsWebSocket& operator=(const ObsWebSocket&) = delete;

    // Connects and identifies; false, with error() saying why, when the
    // server does not accept the client in time.
    bool open(quint16 port, const QString& password, int eventSubscriptions, int timeoutMs);
    void onEvent(EventHandler handler) { eventHandler = std::move(handler); }
    // Sends a request; its response is counted when it arrives.
    void send(const QString& type, const QJsonObject& data);
    // Sends a request and waits for its response: its data, or nothing when
    // it was refused or did not come in time.
    std::optional<QJsonObject> call(const QString& type, const QJsonObject& data, int timeoutMs);

    QString error() const { return lastError; }
    // Responses so far that reported success, and those that did not.
    int succeeded() const { return accepted; }
    int failed() const { return refused; }

private:
    // Sends a request and returns its id.
    QString sendRequest(const QString& type, const QJsonObject& data);
    void received(const QString& text);

    QWebSocket socket;
    QString password;
    int subscriptions = 0;
    bool identified = false;
    int nextRequest = 0;
    int accepted = 0;
    int refused = 0;
    QString lastError;
    EventHandler eventHandler;
    // Responses a call() waits for, by request id.
    std::map<QString, std::optional<QJsonObject>> awaited;
};

} // namespace e2e
