// OBS hotkeys for the operator's HOLD and AUTO (Settings → Hotkeys:
// "Corvidhall Broadcast: HOLD" and "Corvidhall Broadcast: AUTO"), acting as
// the dock's buttons do. Their bindings belong to this OBS user, not to a
// scene collection or a profile: they are kept in the plug-in's folder
// (hotkeys.json) and written whenever OBS changes them.
#pragma once

#include "operator/remote_status.hpp"

#include <obs.hpp>

#include <QObject>
#include <QString>

#include <functional>

namespace ch {

class OperatorHotkeys {
public:
    // Registers both hotkeys with the bindings saved in folder; act runs on
    // the user-interface thread for each press (Hold or Auto).
    OperatorHotkeys(const QString& folder, std::function<void(OperatorInput)> act);
    ~OperatorHotkeys();
    OperatorHotkeys(const OperatorHotkeys&) = delete;
    OperatorHotkeys& operator=(const OperatorHotkeys&) = delete;

    // Writes the current bindings (also done after each change OBS makes).
    void save() const;

    static constexpr const char* kHoldName = "corvidhall-broadcast.hold";
    static constexpr const char* kAutoName = "corvidhall-broadcast.auto";

private:
    static void pressed(void* data, obs_hotkey_id id, obs_hotkey_t* key, bool down);
    static void bindingsChanged(void* data, calldata_t* calldata);
    void load();

    QString path;
    std::function<void(OperatorInput)> act;
    obs_hotkey_id holdKey = OBS_INVALID_HOTKEY_ID;
    obs_hotkey_id autoKey = OBS_INVALID_HOTKEY_ID;
    // Work posted to the user-interface thread goes to this object; deleting
    // it drops what is still queued.
    QObject inbox;
    OBSSignal changed;
};

} // namespace ch
