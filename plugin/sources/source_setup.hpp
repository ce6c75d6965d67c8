// The operator's choice of the club's camera scene, music and microphones,
// and the dialog that makes it. Saved as "bindings" in integration-config.json;
// it takes effect at the next start of OBS.
#pragma once

#include <QJsonObject>

#include <functional>

class QWidget;

namespace ch {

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
// Modal dialog over parent; onSaved runs after a successful save, before the
// message box that tells the operator. Choices other than the bound ones
// while an ownership document exists need it set aside first: setAside asks
// the operator and does it, true when it is done.
void configureClubSources(QWidget* parent, const std::function<void()>& onSaved,
                          const std::function<bool()>& setAside = {});

// The message the dialog shows for a result.
QString sourceSetupMessage(int result);

} // namespace ch
