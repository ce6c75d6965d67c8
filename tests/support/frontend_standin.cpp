#include "frontend_standin.hpp"

#include <obs.hpp>
#include <util/darray.h>

#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <QPointer>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

struct State {
    std::vector<std::pair<obs_frontend_event_cb, void*>> callbacks;
    bool recording = false;
    bool studioMode = false;
    OBSSource program; // the app keeps its program scene alive
    int saves = 0;
    std::string collection = "Untitled";
    std::vector<void*> docks;
};

// The app's main window; made on first use when a widget application runs.
QPointer<QMainWindow>& window() {
    static QPointer<QMainWindow> main;
    return main;
}

State& state() {
    static State s;
    return s;
}

} // namespace

namespace frontend_standin {

void fire(enum obs_frontend_event event) {
    const auto callbacks = state().callbacks; // a callback may unregister itself
    for (const auto& [callback, data] : callbacks)
        callback(event, data);
}

int callbackCount() {
    return static_cast<int>(state().callbacks.size());
}

void setRecording(bool active) {
    const bool started = active && !state().recording;
    state().recording = active;
    if (started)
        fire(OBS_FRONTEND_EVENT_RECORDING_STARTED);
    else if (!active)
        fire(OBS_FRONTEND_EVENT_RECORDING_STOPPED);
}

void reset() {
    state() = State{};
    obs_set_output_source(0, nullptr);
    if (window())
        qDeleteAll(window()->findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

int saveCount() {
    return state().saves;
}

QMainWindow* mainWindow() {
    if (!window() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        window() = new QMainWindow();
    return window();
}

int dockCount() {
    return static_cast<int>(state().docks.size());
}

void setCollection(const char* name) {
    state().collection = name ? name : "";
}

} // namespace frontend_standin

extern "C" {

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void* private_data) {
    state().callbacks.emplace_back(callback, private_data);
}

void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void* private_data) {
    auto& callbacks = state().callbacks;
    callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), std::make_pair(callback, private_data)),
                    callbacks.end());
}

bool obs_frontend_recording_active(void) {
    return state().recording;
}

void obs_frontend_recording_start(void) {
    frontend_standin::setRecording(true);
}

void obs_frontend_recording_stop(void) {
    frontend_standin::setRecording(false);
}

obs_source_t* obs_frontend_get_current_scene(void) {
    return obs_source_get_ref(state().program);
}

void obs_frontend_set_current_scene(obs_source_t* scene) {
    state().program = scene;
    // As the app outside studio mode: the scene goes on air (the app puts
    // it on a transition; here it is put on the output channel directly).
    obs_set_output_source(0, scene);
}

bool obs_frontend_preview_program_mode_active(void) {
    return state().studioMode;
}

void obs_frontend_set_preview_program_mode(bool enable) {
    state().studioMode = enable;
}

// The stand-in has no preview: a test puts what a transition would send out
// on the output channel itself.
void obs_frontend_preview_program_trigger_transition(void) {}

void obs_frontend_set_current_preview_scene(obs_source_t*) {}

char* obs_frontend_get_current_profile(void) {
    return bstrdup("Untitled");
}

char* obs_frontend_get_current_scene_collection(void) {
    return bstrdup(state().collection.c_str());
}

// One collection, the current one, in the app's layout: the pointers and
// the texts in one block that bfree releases.
char** obs_frontend_get_scene_collections(void) {
    const std::string& name = state().collection;
    auto** list = static_cast<char**>(bmalloc(2 * sizeof(char*) + name.size() + 1));
    char* text = reinterpret_cast<char*>(list + 2);
    std::copy(name.c_str(), name.c_str() + name.size() + 1, text);
    list[0] = text;
    list[1] = nullptr;
    return list;
}

// The app's switch, without the sources it would unload and load.
void obs_frontend_set_current_scene_collection(const char* collection) {
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
    frontend_standin::setCollection(collection);
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
}

bool obs_frontend_add_scene_collection(const char* name) {
    obs_frontend_set_current_scene_collection(name);
    return true;
}

void obs_frontend_save(void) {
    ++state().saves;
}

void* obs_frontend_get_main_window(void) {
    return frontend_standin::mainWindow();
}

void* obs_frontend_add_dock(void* dock) {
    state().docks.push_back(dock);
    return nullptr;
}

#if LIBOBS_API_MAJOR_VER >= 30
// As the OBS 30 app does: the widget in a dock of the main window, in the
// right area but floating and hidden; false when the id is taken.
bool obs_frontend_add_dock_by_id(const char* id, const char* title, void* widget) {
    QMainWindow* main = frontend_standin::mainWindow();
    if (!main || !widget || main->findChild<QDockWidget*>(QString::fromUtf8(id)))
        return false;
    auto* dock = new QDockWidget(main);
    dock->setWidget(static_cast<QWidget*>(widget));
    dock->setWindowTitle(QString::fromUtf8(title));
    dock->setObjectName(QString::fromUtf8(id));
    main->addDockWidget(Qt::RightDockWidgetArea, dock);
    state().docks.push_back(dock);
    dock->setVisible(false);
    dock->setFloating(true);
    return true;
}
#endif

// Every scene libobs knows, in creation order, each with a new reference.
void obs_frontend_get_scenes(struct obs_frontend_source_list* sources) {
    obs_enum_scenes(
        [](void* param, obs_source_t* scene) {
            auto* list = static_cast<obs_frontend_source_list*>(param);
            obs_source_t* ref = obs_source_get_ref(scene);
            if (ref)
                da_push_back(list->sources, &ref);
            return true;
        },
        sources);
}

} // extern "C"
