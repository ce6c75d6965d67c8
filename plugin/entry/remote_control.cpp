#include "remote_control.hpp"

#include "controller/controller.hpp"
#include "obs/log.hpp"
#include "panel.hpp"
#include "obs/raii.hpp"
#include "obs/websocket_vendor.hpp"

#include <QJsonDocument>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ch {
namespace {

constexpr const char* kVendorName = "corvidhall-broadcast";
constexpr const char* kRequests[] = {"GetStatus", "Hold", "Resume"};
// A request waits this long for the user-interface thread (busy with a
// modal dialog, say) before it is answered "busy".
constexpr auto kRequestWait = std::chrono::seconds(3);

std::unique_ptr<WebSocketVendor> vendor;
// Work posted to the user-interface thread goes to this object: deleting it
// at unload drops what is still queued while the module's code is loaded.
QObject* inbox = nullptr;
std::atomic<bool> closed{false};
std::atomic<int> answering{0};

void fill(obs_data_t* target, const QJsonObject& reply) {
    const QByteArray json = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    OBSDataAutoRelease data = obs_data_create_from_json(json.constData());
    if (data)
        obs_data_apply(target, data);
}

QJsonObject failure(const char* error) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QLatin1String(error)}};
}

// On the user-interface thread.
QJsonObject answer(const QString& type) {
    Controller* controller = moduleController();
    if (closed.load() || !controller || controller->isStopped())
        return failure("not-running");
    return controller->operatorInput(operatorInputOf(type), QStringLiteral("obs-websocket"));
}

struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable done;
    bool started = false;   // the user-interface thread has taken it up
    bool abandoned = false; // answered "busy": it must never run afterwards
    bool answered = false;
    QJsonObject reply;
};

// obs-websocket's thread: the answer is made on the user-interface thread.
void request(obs_data_t*, obs_data_t* response, void* typeName) {
    answering.fetch_add(1);
    const QString type = QString::fromLatin1(static_cast<const char*>(typeName));
    QJsonObject reply;
    if (closed.load() || !inbox) {
        reply = failure("not-running");
    } else if (QThread::currentThread() == inbox->thread()) {
        reply = answer(type);
    } else {
        auto pending = std::make_shared<PendingAnswer>();
        QMetaObject::invokeMethod(
            inbox,
            [pending, type] {
                {
                    std::lock_guard<std::mutex> lock(pending->mutex);
                    if (pending->abandoned)
                        return; // the client was told it failed
                    pending->started = true;
                }
                pending->done.notify_all();
                QJsonObject made = answer(type);
                std::lock_guard<std::mutex> lock(pending->mutex);
                pending->reply = std::move(made);
                pending->answered = true;
                pending->done.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(pending->mutex);
        if (!pending->done.wait_for(lock, kRequestWait, [&] { return pending->started; })) {
            // Not taken up in time: answered "busy" and dropped, so that a
            // Resume the client saw fail never grants AUTO later.
            pending->abandoned = true;
            reply = failure("busy");
        } else {
            // Taken up: the answer is being made and comes at once.
            pending->done.wait(lock, [&] { return pending->answered; });
            reply = pending->reply;
        }
    }
    fill(response, reply);
    answering.fetch_sub(1);
}

// On the user-interface thread, after the change that caused it.
void emitModeChanged(const QJsonObject& status) {
    if (closed.load() || !vendor)
        return;
    const QByteArray json = QJsonDocument(status).toJson(QJsonDocument::Compact);
    OBSDataAutoRelease data = obs_data_create_from_json(json.constData());
    if (data)
        vendor->emitEvent("ModeChanged", data);
}

} // namespace

void remoteControlRegister() {
    closed.store(false);
    inbox = new QObject();
    vendor.reset(WebSocketVendor::create(kVendorName));
    if (!vendor) {
        CH_LOG(LOG_INFO, "obs-websocket is not loaded: no vendor requests");
        return;
    }
    for (const char* type : kRequests)
        if (!vendor->registerRequest(type, request, const_cast<char*>(type)))
            CH_LOG(LOG_WARNING, "obs-websocket refused the vendor request %s", type);
    CH_LOG(LOG_INFO, "obs-websocket vendor \"%s\" registered", kVendorName);
}

void remoteControlAttach(Controller& controller) {
    if (!vendor)
        return; // no obs-websocket: nobody to tell
    controller.setModeListener([](const QJsonObject& status) {
        // Sent from the event loop, never from inside the change.
        if (inbox && !closed.load())
            QMetaObject::invokeMethod(
                inbox, [status] { emitModeChanged(status); }, Qt::QueuedConnection);
    });
}

void remoteControlClose() {
    if (closed.exchange(true) || !vendor)
        return;
    for (const char* type : kRequests)
        vendor->unregisterRequest(type);
}

bool remoteControlSettle(int timeoutMs) {
    closed.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (answering.load() != 0) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // obs-websocket frees its vendors itself; this is only our handle.
    vendor.reset();
    delete inbox;
    inbox = nullptr;
    return true;
}

} // namespace ch
