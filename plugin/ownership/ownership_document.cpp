/*
 * Packs values the caller has already read into two JSON objects: a snapshot of the observed
 * state, and the stored document that carries that snapshot beside the night checkpoint.
 */
#include "ownership_document.hpp"

namespace ch {

QJsonObject observedSnapshot(QJsonObject nightStatus, QJsonObject bindingIds,
                             const std::optional<QString>& filterUuid, const QString& collection,
                             const QString& musicKey) {
    if (filterUuid)
        bindingIds.insert(QStringLiteral("filter"), *filterUuid);
    bindingIds.insert(QStringLiteral("collection"), collection);
    nightStatus.insert(QStringLiteral("binding"), bindingIds);
    // Looked up after the filter and collection inserts. A missing key yields Undefined, which
    // QJsonObject::insert would treat as a removal, so an explicit null is stored instead.
    const QJsonValue music = bindingIds.value(musicKey);
    nightStatus.insert(QStringLiteral("musicUUID"),
                       music.isUndefined() ? QJsonValue(QJsonValue::Null) : music);
    return nightStatus;
}

QJsonObject ownershipDocument(const QJsonObject& snapshot, const QJsonObject& nightCheckpoint,
                              const OwnedValues& owned, int32_t epoch) {
    // recoverOwnership refuses a negative baseline, so a document stored with -1 here comes back
    // as invalid-schema-or-binding.
    return {
        {QStringLiteral("schema"), 1},
        {QStringLiteral("binding"), snapshot.value(QStringLiteral("binding"))},
        {QStringLiteral("observed"), snapshot},
        {QStringLiteral("restore"), nightCheckpoint},
        {QStringLiteral("baseline"), owned.musicBaseline ? static_cast<double>(*owned.musicBaseline) : -1.0},
        {QStringLiteral("curtainOverride"), owned.curtainOverride},
        {QStringLiteral("manualRevision"), owned.manualRevision},
        {QStringLiteral("epoch"), epoch},
        {QStringLiteral("completed"), owned.completed},
    };
}

} // namespace ch
