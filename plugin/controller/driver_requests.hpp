// The requests of the driver socket and the operator panel, by name: each
// handler acts on the controller; the reply is the controller's status
// unless the handler gives one of its own.
#pragma once

#include <QJsonObject>
#include <QString>

#include <map>
#include <optional>

namespace ch {

class Controller;

using RequestHandler = std::optional<QJsonObject> (*)(Controller& controller, const QJsonObject& request);
using RequestTable = std::map<QString, RequestHandler>;

// The operator's own decisions: the pairing code, AUTO, HOLD, restarting
// the helper.
void addOperatorRequests(RequestTable& table);

// Changes to OBS made as an operator (or OBS itself) would make them:
// faders, mutes, the curtain, the program scene, recording, quitting.
void addOperatorHandRequests(RequestTable& table);

// Faults a test injects (a slow or failing journal, a pause before a change,
// a fixture message to the helper, a killed or hung helper) and the
// plug-in's time on the user-interface thread that a benchmark reads.
void addFaultInjection(RequestTable& table);

// The three groups above.
const RequestTable& driverRequests();

} // namespace ch
