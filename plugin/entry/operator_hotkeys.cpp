#include "operator_hotkeys.hpp"

#include "obs/log.hpp"

#include <QDateTime>
#include <QFile>
#include <QMetaObject>

namespace ch {

OperatorHotkeys::OperatorHotkeys(const QString& folder, std::function<void(OperatorInput)> action)
    : path(folder + QStringLiteral("/hotkeys.json")), act(std::move(action)) {
    holdKey = obs_hotkey_register_frontend(kHoldName, "Corvidhall Broadcast: HOLD", pressed, this);
    autoKey = obs_hotkey_register_frontend(kAutoName, "Corvidhall Broadcast: AUTO", pressed, this);
    load();
    // Connected after the load: reading the file does not write it again.
    changed.Connect(obs_get_signal_handler(), "hotkey_bindings_changed", bindingsChanged, this);
}

// The callbacks go first, so that no new work is queued while the members go. Those are destroyed
// in reverse order, inbox before act and path, which drops queued lambdas while what they use
// still exists.
OperatorHotkeys::~OperatorHotkeys() {
    changed.Disconnect();
    if (holdKey != OBS_INVALID_HOTKEY_ID)
        obs_hotkey_unregister(holdKey);
    if (autoKey != OBS_INVALID_HOTKEY_ID)
        obs_hotkey_unregister(autoKey);
}

void OperatorHotkeys::load() {
    const QByteArray file = path.toUtf8();
    if (!QFile::exists(path))
        return; // no binding yet: OBS starts them empty
    // Read without libobs's own fallback, which renames the backup over a
    // damaged file: the damaged file is kept for a look, and the backup
    // (the bindings before the last save) is only read.
    OBSDataAutoRelease saved = obs_data_create_from_json_file(file.constData());
    if (!saved) {
        const QString aside = path + QStringLiteral(".damaged-") +
                              QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        QFile::rename(path, aside);
        CH_LOG(LOG_WARNING, "hotkeys.json could not be read; set aside as %s", aside.toUtf8().constData());
        const QByteArray backup = (path + QStringLiteral(".bak")).toUtf8();
        if (QFile::exists(QString::fromUtf8(backup)))
            saved = obs_data_create_from_json_file(backup.constData());
        if (!saved)
            return; // nothing readable: the bindings start empty
    }
    OBSDataArrayAutoRelease hold = obs_data_get_array(saved, kHoldName);
    OBSDataArrayAutoRelease resume = obs_data_get_array(saved, kAutoName);
    if (holdKey != OBS_INVALID_HOTKEY_ID)
        obs_hotkey_load(holdKey, hold);
    if (autoKey != OBS_INVALID_HOTKEY_ID)
        obs_hotkey_load(autoKey, resume);
}

void OperatorHotkeys::save() const {
    OBSDataAutoRelease saved = obs_data_create();
    OBSDataArrayAutoRelease hold = obs_hotkey_save(holdKey);
    OBSDataArrayAutoRelease resume = obs_hotkey_save(autoKey);
    obs_data_set_array(saved, kHoldName, hold);
    obs_data_set_array(saved, kAutoName, resume);
    const QByteArray file = path.toUtf8();
    // Written to a .tmp file first and then swapped in, so an interrupted write does not leave
    // half a file under the real name.
    if (!obs_data_save_json_safe(saved, file.constData(), "tmp", "bak"))
        CH_LOG(LOG_WARNING, "could not write %s", file.constData());
}

// OBS's hotkey thread (or wherever OBS routes it): the decision is the
// user-interface thread's.
void OperatorHotkeys::pressed(void* data, obs_hotkey_id id, obs_hotkey_t*, bool down) {
    if (!down)
        return;
    auto* self = static_cast<OperatorHotkeys*>(data);
    // Only the two ids registered with this callback arrive, so one that is not holdKey is
    // autoKey.
    const OperatorInput input = id == self->holdKey ? OperatorInput::Hold : OperatorInput::Auto;
    QMetaObject::invokeMethod(
        &self->inbox, [self, input] { self->act(input); }, Qt::QueuedConnection);
}

// Any thread, with libobs's hotkey lock held: saved from the event loop.
void OperatorHotkeys::bindingsChanged(void* data, calldata_t* calldata) {
    auto* self = static_cast<OperatorHotkeys*>(data);
    auto* key = static_cast<obs_hotkey_t*>(calldata_ptr(calldata, "key"));
    const obs_hotkey_id id = key ? obs_hotkey_get_id(key) : OBS_INVALID_HOTKEY_ID;
    // The signal fires for every hotkey in OBS; the others must not cause a write.
    if (id != self->holdKey && id != self->autoKey)
        return;
    QMetaObject::invokeMethod(
        &self->inbox, [self] { self->save(); }, Qt::QueuedConnection);
}

} // namespace ch
