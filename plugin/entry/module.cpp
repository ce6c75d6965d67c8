// The module's entry points and the OBS frontend events that create, start
// and stop the one controller.
#include "bootstrap.hpp"
#include "controller/controller.hpp"
#include "night/curtain.hpp"
#include "obs/log.hpp"
#include "obs/obs-compat.hpp"
#include "obs/raii.hpp"
#include "obs/texts.hpp"
#include "operator_hotkeys.hpp"
#include "panel.hpp"
#include "remote_control.hpp"
#include "root_lock.hpp"
#include "ownership/journal.hpp"
#include "sources/source_bindings.hpp"

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QDockWidget>
#include <QMainWindow>

#include <exception>
#include <memory>

#ifndef CH_REQUIRED_OBS_VERSION
#error "CH_REQUIRED_OBS_VERSION must be defined by the build"
#endif
#ifndef CH_BACKEND_URL
#error "CH_BACKEND_URL must be defined by the build"
#endif

namespace {

std::unique_ptr<ch::RootLock> rootLock;
std::unique_ptr<ch::Controller> controller;
std::unique_ptr<ch::OperatorHotkeys> hotkeys;
QString idleText;
int64_t recordingAt = 0;

void logRecordingStart() {
    controller->log(QStringLiteral("recording-started"),
                    {{QStringLiteral("recordStartMs"), static_cast<double>(recordingAt)}});
}

QString moduleConfigPath() {
    const ch::BString path(obs_module_get_config_path(obs_current_module(), "pilot"));
    return path ? QString::fromUtf8(path.get()) : QString();
}

bool initializePackagedPilot() {
    const QString root = ch::bootstrapRoot(moduleConfigPath, QStringLiteral(CH_BACKEND_URL));
    if (root.isEmpty())
        return false;
    ch::loadSourceBindings(root);
    return true;
}

// The controller, or null when it cannot be built (its journal's writer
// thread may fail to start): OBS goes on without the plug-in, and its log
// says why.
std::unique_ptr<ch::Controller> buildController(const QString& root) {
    try {
        return std::make_unique<ch::Controller>(root);
    } catch (const std::exception& error) {
        CH_LOG(LOG_ERROR, "the controller could not be built: %s", error.what());
    } catch (...) {
        CH_LOG(LOG_ERROR, "the controller could not be built");
    }
    return nullptr;
}

// OBS 30 and later leave a dock added by id hidden and floating until the
// operator picks it from the Docks menu; OBS 29 shows it docked. The panel
// is the operator's only control of the plug-in (HOLD among it), so with
// every OBS it starts shown, docked on the right of the main window.
void showDock(QWidget* panel) {
    auto* dock = qobject_cast<QDockWidget*>(panel->parentWidget());
    auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
    if (!dock || !main)
        return;
    dock->setFloating(false);
    if (main->dockWidgetArea(dock) == Qt::NoDockWidgetArea)
        main->addDockWidget(Qt::RightDockWidgetArea, dock);
    dock->show();
}

// The dock alone, telling the operator why nothing runs.
void addIdlePanel() {
    auto* panel = new ch::ProbePanel();
    if (obs_frontend_add_dock_by_id("corvidhall-broadcast-probe", "Corvidhall Broadcast", panel))
        showDock(panel);
    else
        delete panel;
}

void finishedLoading() {
    const QString root = QString::fromUtf8(qgetenv(ch::kRootVariable));
    // Before any file of the root is opened: a second OBS on it must not
    // start a second helper, take the driver socket or write the journal.
    rootLock = std::make_unique<ch::RootLock>(root);
    if (!rootLock->held()) {
        const QByteArray path = root.toUtf8();
        CH_LOG(LOG_WARNING, "%s %s: the plug-in stays idle in this OBS",
               rootLock->takenByOther() ? "another OBS already runs the plug-in on" : "cannot lock",
               path.constData());
        idleText = ch::moduleText(rootLock->takenByOther() ? QStringLiteral("Panel.OtherObs")
                                                           : QStringLiteral("Panel.RootUnusable"));
        addIdlePanel();
        return;
    }
    controller = buildController(root);
    if (!controller)
        return;
    // OBS owns the dock from here on; without a main window it is dropped.
    auto* panel = new ch::ProbePanel();
    if (obs_frontend_add_dock_by_id("corvidhall-broadcast-probe", "Corvidhall Broadcast", panel))
        showDock(panel);
    else
        delete panel;
    controller->start();
    hotkeys = std::make_unique<ch::OperatorHotkeys>(root, [](ch::OperatorInput input) {
        if (controller && !controller->isStopped())
            controller->operatorInput(input, QStringLiteral("hotkey"));
    });
    ch::remoteControlAttach(*controller);
    if (recordingAt != 0)
        logRecordingStart();
}

void handleFrontendEvent(enum obs_frontend_event event) {
    switch (event) {
    case OBS_FRONTEND_EVENT_RECORDING_STARTED:
        recordingAt = ch::nowMs();
        if (controller)
            logRecordingStart();
        break;
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
        finishedLoading();
        break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
        if (controller)
            controller->collectionLeaving();
        break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP:
        // Also sent when OBS closes, with every source already removed.
        if (controller)
            controller->collectionCleared();
        break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
        if (controller)
            controller->collectionLoaded();
        break;
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
        // A profile keeps the sources; its canvas may no longer be the one the
        // curtain covers, which the next night's check refuses (HOLD).
        if (controller)
            controller->log(QStringLiteral("profile-changed"),
                            {{QStringLiteral("curtainReady"), ch::nightCurtainReady()}});
        break;
    case OBS_FRONTEND_EVENT_EXIT:
        // obs-websocket and the hotkeys still work here; after this event
        // modules unload.
        ch::remoteControlClose();
        if (hotkeys) {
            hotkeys->save();
            hotkeys.reset();
        }
        if (controller)
            controller->shutdown();
        break;
    default:
        break;
    }
}

// Called by OBS, from C: nothing may be thrown through it.
void frontend(enum obs_frontend_event event, void*) {
    try {
        handleFrontendEvent(event);
    } catch (const std::exception& error) {
        CH_LOG(LOG_ERROR, "frontend event %d failed: %s", static_cast<int>(event), error.what());
    } catch (...) {
        CH_LOG(LOG_ERROR, "frontend event %d failed", static_cast<int>(event));
    }
}

} // namespace

ch::Controller* ch::moduleController() {
    return controller.get();
}

const QString& ch::moduleIdleText() {
    return idleText;
}

// obs_module_set_pointer, obs_current_module and obs_module_ver (the libobs
// API version the module was built against).
OBS_DECLARE_MODULE()
// The dock's and the status's texts: data/locale/<OBS's language>.ini over en-US.ini.
OBS_MODULE_USE_DEFAULT_LOCALE("corvidhall-broadcast", "en-US")

extern "C" {

MODULE_EXPORT const char* obs_module_description(void) {
    return "Corvidhall Broadcast pilot";
}

MODULE_EXPORT bool obs_module_load(void) {
    if (!ch::obsVersionAccepted(obs_get_version_string(), CH_REQUIRED_OBS_VERSION)) {
        blog(LOG_WARNING, "%s", ch::obsVersionWarning(CH_REQUIRED_OBS_VERSION).toUtf8().constData());
        return false;
    }
    if (!initializePackagedPilot())
        return false;
    obs_frontend_add_event_callback(frontend, nullptr);
    return true;
}

// Every module has loaded: obs-websocket's vendor interface is there, if it is.
MODULE_EXPORT void obs_module_post_load(void) {
    ch::remoteControlRegister();
}

MODULE_EXPORT void obs_module_unload(void) {
    // A request still answering runs the module's code.
    if (!ch::remoteControlSettle(4000))
        CH_LOG(LOG_WARNING, "an obs-websocket request still answering at unload");
    hotkeys.reset();
    if (controller) {
        controller->shutdown();
        controller.reset();
        // The journal's writer finishes a write in progress on its own; the
        // module's code must stay loaded (and the root held) until it has.
        if (!ch::OwnershipJournal::waitForWriters(5000))
            CH_LOG(LOG_WARNING, "ownership journal still writing at unload");
    }
    rootLock.reset();
    // The last of the module: whatever OBS does after this line runs none of its code.
    CH_LOG(LOG_INFO, "module unloaded");
}

} // extern "C"
