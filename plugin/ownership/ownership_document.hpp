// The ownership document and the observed snapshot inside it, assembled from
// plain values the caller has read from OBS. No OBS calls, no state.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace ch {

// The night controls' status, with "binding" (the bound source IDs, the
// grayscale filter's UUID when the filter exists, the scene collection's
// name) and "musicUUID" (the bound music's ID, null without one). The music
// is the binding's `musicKey` entry.
QJsonObject observedSnapshot(QJsonObject nightStatus, QJsonObject bindingIds,
                             const std::optional<QString>& filterUuid, const QString& collection,
                             const QString& musicKey);

// What the plug-in owns besides the snapshot and the night checkpoint.
struct OwnedValues {
    std::optional<float> musicBaseline; // -1 in the document without one
    bool curtainOverride = false;
    int32_t manualRevision = 0;
    QJsonArray completed;
};

// {"schema": 1, "binding", "observed", "restore", "baseline",
//  "curtainOverride", "manualRevision", "epoch", "completed"}
QJsonObject ownershipDocument(const QJsonObject& snapshot, const QJsonObject& nightCheckpoint,
                              const OwnedValues& owned, int32_t epoch);

} // namespace ch
