// Pure decisions of start-up recovery: whether a stored ownership document
// still describes OBS as it is now, and which settings the operator changed
// while the plug-in was not running. No OBS calls, no state.
#pragma once

#include <QJsonObject>
#include <QJsonValue>

namespace ch {

// Numbers within 0.0001 of each other are the same; anything else is the
// same when it is equal as a JSON value (missing equals missing).
bool sameValue(const QJsonValue& a, const QJsonValue& b);

// {"valid": false, "reason": ...} for a document that cannot be used;
// otherwise the document reconciled with observedNow.
QJsonObject recoverOwnership(const QJsonObject& document, const QJsonObject& observedNow);

// Picks the document to recover from out of the journal file's document and
// the operator checkpoint; {"checkpointError": true} when a newer checkpoint
// does not reconcile.
QJsonObject mergeOperatorCheckpoint(const QJsonObject& journal, const QJsonObject& checkpoint,
                                    const QJsonObject& observedNow);

} // namespace ch
