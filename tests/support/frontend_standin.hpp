// The OBS app implements obs-frontend-api; a test process has no app, so it
// links this stand-in, which the test drives.
#pragma once

#include <obs-frontend-api.h>

class QMainWindow;

namespace frontend_standin {

// Calls every registered event callback, as the app would.
void fire(enum obs_frontend_event event);
// Number of registered event callbacks.
int callbackCount();
// Starts or stops the stand-in recording; a start emits RECORDING_STARTED.
void setRecording(bool active);
// Drops callbacks and state between tests.
void reset();
// How often the scene collection was saved.
int saveCount();
// The app's main window (a real QMainWindow in a widget application, else
// null) and the docks added to it.
QMainWindow* mainWindow();
int dockCount();
// The name the app reports as its current scene collection.
void setCollection(const char* name);

} // namespace frontend_standin
