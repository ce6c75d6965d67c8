#include "reconciliation.hpp"

#include "json_values.hpp"
#include "proposal.hpp"

#include <QJsonArray>
#include <QString>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ch {
namespace {

QJsonObject rejected(const char* reason) {
    return {{QStringLiteral("valid"), false}, {QStringLiteral("reason"), QString::fromLatin1(reason)}};
}

// Keeps the gain product numeric: a missing or non-number factor makes the expected volume 0
// instead of failing.
double numberOr0(const QJsonValue& value) {
    return value.isDouble() ? value.toDouble() : 0.0;
}

bool hasNonBoolean(const QJsonObject& object, const QString& key) {
    return object.contains(key) && !object.value(key).isBool();
}

// The first failing structural check, in the order the document is judged.
// The baseline is the operator's own volume: OBS allows more than 1.0 (up to
// +26 dB in its advanced audio properties), so only a negative one is wrong.
const char* structuralFault(const QJsonObject& document, const QJsonObject& observedNow) {
    const QJsonValue baseline = document.value(QStringLiteral("baseline"));
    // Two missing bindings compare equal and pass. Writing !(x >= 0) rather than x < 0 also
    // refuses NaN, and isfinite refuses infinity.
    if (readInteger(document.value(QStringLiteral("schema")), 0) != 1 ||
        document.value(QStringLiteral("binding")) != observedNow.value(QStringLiteral("binding")) ||
        !document.value(QStringLiteral("restore")).isObject() ||
        !document.value(QStringLiteral("observed")).isObject() || !baseline.isDouble() ||
        !(baseline.toDouble() >= 0) || !std::isfinite(baseline.toDouble()))
        return "invalid-schema-or-binding";

    const QJsonObject restore = document.value(QStringLiteral("restore")).toObject();
    const QJsonObject stored = document.value(QStringLiteral("observed")).toObject();
    if (!restore.value(QStringLiteral("mutes")).isObject() ||
        !stored.value(QStringLiteral("audio")).isArray() ||
        !document.value(QStringLiteral("completed")).isArray() ||
        !document.value(QStringLiteral("curtainOverride")).isBool() ||
        !document.value(QStringLiteral("epoch")).isDouble() ||
        hasNonBoolean(restore, QStringLiteral("filter")) || hasNonBoolean(restore, QStringLiteral("curtain")))
        return "invalid-restore-state";

    const QJsonObject mutes = restore.value(QStringLiteral("mutes")).toObject();
    for (auto it = mutes.begin(); it != mutes.end(); ++it)
        if (!it.value().isBool())
            return "invalid-mute-baseline";
    return nullptr;
}

// Three numbers, the first within the other two (either way round).
bool between(const QJsonValue& value, const QJsonValue& one, const QJsonValue& other) {
    if (!value.isDouble() || !one.isDouble() || !other.isDouble())
        return false;
    const double low = std::min(one.toDouble(), other.toDouble());
    const double high = std::max(one.toDouble(), other.toDouble());
    return value.toDouble() > low && value.toDouble() < high;
}

// The last element of the stored audio list with this uuid.
std::optional<QJsonObject> storedAudio(const QJsonArray& audio, const QString& uuid) {
    // There is no early exit, so with duplicate uuids the later entry replaces the earlier one. An
    // element without a uuid gives Undefined, which does not match even an empty string.
    std::optional<QJsonObject> found;
    for (const QJsonValue& element : audio) {
        const QJsonObject object = element.toObject();
        if (object.value(QStringLiteral("uuid")) == QJsonValue(uuid))
            found = object;
    }
    return found;
}

} // namespace

bool sameValue(const QJsonValue& a, const QJsonValue& b) {
    // Absorbs rounding of volumes: 0.5 and 0.50005 match, 0.5 and 0.5002 do not. A number paired
    // with a non-number goes to the JSON comparison and differs.
    if (a.isDouble() && b.isDouble())
        return std::fabs(a.toDouble() - b.toDouble()) < 0.0001;
    return a == b;
}

QJsonObject recoverOwnership(const QJsonObject& document, const QJsonObject& observedNow) {
    if (const char* fault = structuralFault(document, observedNow))
        return rejected(fault);

    const QJsonObject stored = document.value(QStringLiteral("observed")).toObject();
    QJsonObject restore = document.value(QStringLiteral("restore")).toObject();
    QJsonObject mutes = restore.value(QStringLiteral("mutes")).toObject();
    const QJsonValue preparedValue = document.value(QStringLiteral("prepared"));
    const QJsonObject prepared = preparedValue.isObject() ? preparedValue.toObject() : QJsonObject();
    // What it was about to change, read as the proposal it was; its music
    // values are judged below as they are stored.
    const Proposal planned = readProposal(prepared);
    const bool phase = planned.phase();
    const bool privacy = planned.privacy();
    const bool night = planned.night.value_or(false);

    QJsonObject result = document;
    QJsonArray changed;

    // Audio sources: mute state of each, volume of the music.
    const QJsonArray storedAudioList = stored.value(QStringLiteral("audio")).toArray();
    const QString musicUUID = observedNow.value(QStringLiteral("musicUUID")).toString();
    for (const QJsonValue& element : observedNow.value(QStringLiteral("audio")).toArray()) {
        const QJsonObject cur = element.toObject();
        const QString uuid = cur.value(QStringLiteral("uuid")).toString();
        const std::optional<QJsonObject> saved = storedAudio(storedAudioList, uuid);
        if (!saved)
            return rejected("missing-input");

        const QJsonValue nowMuted = cur.value(QStringLiteral("muted"));
        const QJsonValue savedMuted = saved->value(QStringLiteral("muted"));
        QJsonValue expectedMute = savedMuted;
        if (phase && night)
            expectedMute = true;
        else if (phase && mutes.contains(uuid))
            expectedMute = mutes.value(uuid);
        if (!sameValue(nowMuted, savedMuted) && !sameValue(nowMuted, expectedMute)) {
            if (mutes.contains(uuid))
                mutes.insert(uuid, nowMuted);
            changed.append(uuid + QStringLiteral(":mute"));
        }

        if (uuid != musicUUID)
            continue;
        const QJsonValue nowVolume = cur.value(QStringLiteral("volume"));
        const QJsonValue savedVolume = saved->value(QStringLiteral("volume"));
        QJsonValue expectedVolume = savedVolume;
        if (prepared.contains(QStringLiteral("gain")))
            expectedVolume = numberOr0(document.value(QStringLiteral("baseline"))) *
                             numberOr0(prepared.value(QStringLiteral("gain")));
        else if (prepared.contains(QStringLiteral("volume")))
            expectedVolume = prepared.value(QStringLiteral("volume"));
        // A music change fades in steps: interrupted, it leaves the music
        // anywhere between where it was and where it was going.
        const bool musicChange =
            prepared.contains(QStringLiteral("gain")) || prepared.contains(QStringLiteral("volume"));
        if (!sameValue(nowVolume, savedVolume) && !sameValue(nowVolume, expectedVolume) &&
            !(musicChange && between(nowVolume, savedVolume, expectedVolume))) {
            result.insert(QStringLiteral("baseline"), nowVolume);
            changed.append(uuid + QStringLiteral(":volume"));
        }
    }
    restore.insert(QStringLiteral("mutes"), mutes);

    // The grayscale filter, then the curtain.
    struct Effect {
        QString key;        // in the observed snapshot
        QString restoreKey; // in the night checkpoint
        const char* nightMode;
    };
    const Effect effects[] = {{QStringLiteral("grayscale"), QStringLiteral("filter"), "open"},
                              {QStringLiteral("cover"), QStringLiteral("curtain"), "closed"}};
    for (const Effect& effect : effects) {
        const bool cover = effect.key == QLatin1String("cover");
        const QJsonValue now = observedNow.value(effect.key);
        const QJsonValue then = stored.value(effect.key);
        QJsonValue expected = then;
        if (phase && night)
            expected = planned.mode == QLatin1String(effect.nightMode);
        else if (phase && restore.contains(effect.restoreKey))
            expected = restore.value(effect.restoreKey);
        else if (!phase && privacy && cover)
            expected = true;
        if (!sameValue(now, then) && !sameValue(now, expected)) {
            if (restore.contains(effect.restoreKey))
                restore.insert(effect.restoreKey, now);
            if (cover)
                result.insert(QStringLiteral("curtainOverride"), true);
            changed.append(effect.key);
        }
    }

    if (!sameValue(observedNow.value(QStringLiteral("saturation")),
                   stored.value(QStringLiteral("saturation"))))
        return rejected("filter-settings-changed");

    result.insert(QStringLiteral("valid"), true);
    result.insert(QStringLiteral("restore"), restore);
    result.insert(QStringLiteral("observed"), observedNow);
    result.insert(QStringLiteral("changed"), changed);
    result.insert(QStringLiteral("uncertain"), !prepared.isEmpty());
    if (!prepared.isEmpty() && prepared.contains(QStringLiteral("id")))
        result.insert(QStringLiteral("unknownCommand"), prepared.value(QStringLiteral("id")));
    result.remove(QStringLiteral("prepared"));
    return result;
}

QJsonObject mergeOperatorCheckpoint(const QJsonObject& journal, const QJsonObject& checkpoint,
                                    const QJsonObject& observedNow) {
    if (checkpoint.isEmpty())
        return journal;
    const QString revision = QStringLiteral("manualRevision");
    // Ties go to the journal: revisions 4 and 4 keep it, a checkpoint at 5 goes on to be tested.
    // An empty journal skips the comparison.
    if (!journal.isEmpty() &&
        readInteger(checkpoint.value(revision), 0) <= readInteger(journal.value(revision), 0))
        return journal;
    // Just the verdict is used; the reconciled values are dropped and the checkpoint's raw ones
    // are returned.
    if (!recoverOwnership(checkpoint, observedNow).value(QStringLiteral("valid")).toBool(false))
        return {{QStringLiteral("checkpointError"), true}};
    if (journal.isEmpty())
        return checkpoint;

    // The journal's remaining keys stay, including epoch, completed and any prepared command, so a
    // later recoverOwnership can still explain values that command produced.
    QJsonObject merged = journal;
    for (const char* key : {"restore", "baseline", "curtainOverride", "manualRevision", "observed"}) {
        const QString name = QString::fromLatin1(key);
        if (checkpoint.contains(name))
            merged.insert(name, checkpoint.value(name));
        else
            merged.remove(name);
    }
    return merged;
}

} // namespace ch
