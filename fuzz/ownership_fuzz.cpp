// Start-up recovery's pure decisions fed arbitrary JSON: never a crash, and
// every result is either one of the five rejections or a reconciled document.
//
// Input: a JSON array [document, observedNow, checkpoint] (missing or
// non-object members count as empty objects), or any other JSON object,
// taken as a document reconciled against a fixed probe snapshot.
#include "ownership/reconciliation.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

QJsonObject probeSnapshot() {
    return QJsonDocument::fromJson(
               R"({"audio":[{"uuid":"m","muted":false,"volume":0.8},{"uuid":"r","muted":true,"volume":1}],
                   "cover":false,"filterPresent":true,"grayscale":false,"saturation":-1,
                   "binding":{"CH Probe":"s","CH Probe Music":"m","CH Probe Room Audio":"r","collection":"U"},
                   "musicUUID":"m"})")
        .object();
}

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

void checkResult(const QJsonObject& document, const QJsonObject& result) {
    static const QSet<QString> reasons{
        QStringLiteral("invalid-schema-or-binding"), QStringLiteral("invalid-restore-state"),
        QStringLiteral("invalid-mute-baseline"), QStringLiteral("missing-input"),
        QStringLiteral("filter-settings-changed")};
    if (!result.value(QStringLiteral("valid")).toBool()) {
        require(result.size() == 2 && reasons.contains(result.value(QStringLiteral("reason")).toString()));
        return;
    }
    require(result.value(QStringLiteral("changed")).isArray());
    require(result.value(QStringLiteral("uncertain")).isBool());
    require(!result.contains(QStringLiteral("prepared")));
    require(result.value(QStringLiteral("restore")).toObject().value(QStringLiteral("mutes")).isObject());
    for (const char* key : {"schema", "binding", "manualRevision", "epoch", "completed"})
        require(result.value(QString::fromLatin1(key)) == document.value(QString::fromLatin1(key)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QJsonDocument input = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    QJsonObject document, observed, checkpoint;
    if (input.isArray()) {
        const QJsonArray parts = input.array();
        document = parts.at(0).toObject();
        observed = parts.at(1).toObject();
        checkpoint = parts.at(2).toObject();
    } else if (input.isObject()) {
        document = input.object();
        observed = probeSnapshot();
    } else {
        return 0;
    }

    checkResult(document, ch::recoverOwnership(document, observed));
    const QJsonObject merged = ch::mergeOperatorCheckpoint(document, checkpoint, observed);
    if (merged.contains(QStringLiteral("checkpointError")))
        require(merged.size() == 1);
    else
        checkResult(merged, ch::recoverOwnership(merged, observed));
    return 0;
}
