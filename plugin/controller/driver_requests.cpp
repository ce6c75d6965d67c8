// The controller's status object and its one entry for requests from the
// driver socket and the operator panel.
#include "controller.hpp"
#include "driver_requests.hpp"
#include "protocol.hpp"
#include "sources/source_bindings.hpp"

#include <obs-frontend-api.h>
#include <obs.hpp>

namespace ch {

QJsonObject Controller::status() const {
    double volume = -1;
    QString musicUUID;
    if (OBSSourceAutoRelease music = musicSource()) {
        volume = static_cast<double>(obs_source_get_volume(music));
        musicUUID = sourceUuid(music);
    }
    return {
        {QStringLiteral("hold"), hold},
        {QStringLiteral("epoch"), epoch},
        {QStringLiteral("online"), online},
        {QStringLiteral("pid"), static_cast<double>(child.pid())},
        {QStringLiteral("attempts"), attempts},
        {QStringLiteral("pending"), static_cast<int>(queue.size())},
        {QStringLiteral("volume"), volume},
        {QStringLiteral("musicUUID"), musicUUID},
        {QStringLiteral("port"), port},
        {QStringLiteral("capability"), capability},
        {QStringLiteral("recording"), obs_frontend_recording_active()},
        {QStringLiteral("effects"), nightControls.status()},
        {QStringLiteral("completed"), ownership.completed.size()},
        {QStringLiteral("curtainOverride"), ownership.curtainOverride},
        {QStringLiteral("musicBaseline"),
         ownership.musicBaseline ? static_cast<double>(*ownership.musicBaseline) : -1.0},
        {QStringLiteral("ownership"), ownership.status()},
    };
}

QJsonObject Controller::request(const QJsonObject& request) {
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
    if (!online || faulted || journalFaulted || !ownership.recoveryRan || !ownership.durable())
        return;
    epoch = nextEpoch(epoch);
    hold = false;
    ownership.curtainOverride = false;
    queue.clear();
    ownership.save(nightControls, epoch, true);
    send(authorityMessage(epoch, false));
    log(QStringLiteral("operator-resume"));
}

void Controller::restartHelper() {
    if (child.running())
        return;
    latch(QStringLiteral("operator-retry"));
    attempts = 0;
    launch();
}

void Controller::pauseApply(int64_t milliseconds) {
    applyPausedUntilMs = nowMs() + milliseconds;
}

void Controller::stopHelper(ChildStop how) {
    child.stop(how);
}

} // namespace ch
