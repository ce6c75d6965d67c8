// The operator's choice of the club's camera scene, music and microphones,
// and the dialog that makes it. Saved as "bindings" in integration-config.json;
// it takes effect at the next start of OBS.
#pragma once

#include <QJsonObject>

class QWidget;

namespace ch {

class Controller;

// What saveSourceSetup answers.
enum SourceSetupResult : int {
    kSetupSaved = 0,
    kSetupInvalid = 1,
    kSetupBindingFixed = 2,
    kSetupIoFailed = 3,
};

// {"scenes": [{name, uuid}...], "inputs": [{name, uuid}...], "current": bindings}
QJsonObject availableSourceSetup();
int saveSourceSetup(const QJsonObject& bindings);
// Modal dialog over parent; a successful save latches HOLD on controller.
void configureClubSources(QWidget* parent, Controller* controller);

// The message the dialog shows for a result.
QString sourceSetupMessage(int result);

} // namespace ch
