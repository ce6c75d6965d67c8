#include "native_ownership.hpp"

#include "json_values.hpp"
#include "night/night_controls.hpp"
#include "obs/obs-compat.hpp"
#include "obs/raii.hpp"
#include "obs/ui_cost.hpp"
#include "ownership/ownership_document.hpp"
#include "ownership/reconciliation.hpp"
#include "sources/source_bindings.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <obs-frontend-api.h>
#include <obs.hpp>

namespace ch {
namespace {

QString currentCollection() {
    const BString name(obs_frontend_get_current_scene_collection());
    return name ? QString::fromUtf8(name.get()) : QString();
}

QJsonObject parseObjectText(const QByteArray& text) {
    if (text.isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError && parsed.isObject() ? parsed.object() : QJsonObject();
}

} // namespace

QByteArray readOperatorCheckpoint() {
    OBSSourceAutoRelease scene = broadcastScene();
    if (!scene)
        return {};
    OBSDataAutoRelease settings = obs_source_get_private_settings(scene);
    if (!settings)
        return {};
    return QByteArray(obs_data_get_string(settings, kCheckpointKey));
}

NativeOwnership::NativeOwnership(const QString& rootPath)
    : journal(rootPath + QStringLiteral("/native-ownership.json")), root(rootPath) {}

QJsonObject NativeOwnership::observed(NightControls& nc) const {
    std::optional<QString> filterUuid;
    if (OBSSourceAutoRelease scene = broadcastScene())
        if (OBSSourceAutoRelease filter = obs_source_get_filter_by_name(scene, kNightGrayscaleName))
            filterUuid = sourceUuid(filter);
    return observedSnapshot(nc.status(), broadcastBindingIDs(), filterUuid, currentCollection(),
                            QString::fromLatin1(kProbeMusicName));
}

QJsonObject NativeOwnership::document(NightControls& nc, int32_t epoch) const {
    return documentFrom(observed(nc), nc, epoch);
}

QJsonObject NativeOwnership::documentFrom(const QJsonObject& snapshot, NightControls& nc,
                                          int32_t epoch) const {
    return ownershipDocument(snapshot, nc.checkpoint(),
                             {musicBaseline, curtainOverride, manualRevision, completed.toArray()}, epoch);
}

void NativeOwnership::fail(const QString& why) {
    failed = true;
    reason = why;
}

namespace {

// The binding with the grayscale filter's UUID put in.
QJsonObject withFilter(QJsonObject binding, const QString& filterUuid) {
    if (binding.contains(QStringLiteral("filter")))
        binding.insert(QStringLiteral("filter"), filterUuid);
    return binding;
}

} // namespace

bool NativeOwnership::bindingHolds(const QJsonObject& observedNow, const NightControls& nc) {
    const QJsonObject now = observedNow.value(QStringLiteral("binding")).toObject();
    if (now == binding)
        return true;
    // The operator deleted the plug-in's own grayscale filter and it was made
    // anew (with a new UUID): it is the same control, and the binding follows
    // it, so that the document stays whole for the next start.
    const QString made = nc.filterMadeAnew();
    if (!made.isEmpty() && now == withFilter(binding, made)) {
        binding = now;
        return true;
    }
    fail(QStringLiteral("binding-changed"));
    return false;
}

void NativeOwnership::save(NightControls& nc, int32_t epoch, bool clearWaiting) {
    UiCostScope cost(UiCall::OwnershipSave);
    // With a controlled object gone (a scene collection switched away, a
    // source removed) the snapshot would leave it out, and the document on
    // disk would fail every later start: the last whole one stays.
    if (!recoveryRan || broken() || !nc.intact())
        return;
    const QJsonObject snapshot = observed(nc);
    if (!bindingHolds(snapshot, nc))
        return;
    if (clearWaiting)
        waiting.clear();
    const QJsonObject doc = documentFrom(snapshot, nc, epoch);
    if (OBSSourceAutoRelease scene = broadcastScene()) {
        const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Compact);
        OBSDataAutoRelease settings = obs_source_get_private_settings(scene);
        obs_data_set_string(settings, kCheckpointKey, text.constData());
        settings = nullptr;
        scene = nullptr;
        // The scene's copy always holds the current document; OBS writes the
        // whole collection to disk only when more than the epoch and the
        // completed commands changed. Beside the journal, the copy on disk is
        // read at a start only for what the operator changed and what OBS
        // showed (the journal keeps the epoch and the completed ids), so a
        // latch repeated through a backend outage (twice a second) and a
        // command that changed nothing in OBS (a day's phase) do not rewrite
        // the collection: one write per change the operator can see.
        QJsonObject content = doc;
        content.remove(QStringLiteral("epoch"));
        content.remove(QStringLiteral("completed"));
        const QByteArray sceneContent = QJsonDocument(content).toJson(QJsonDocument::Compact);
        if (sceneContent != savedSceneContent) {
            UiCostScope sceneCost(UiCall::SceneSave);
            obs_frontend_save();
            savedSceneContent = sceneContent;
        }
    }
    journal.write(doc);
}

bool NativeOwnership::stage(const Proposal& proposal, NightControls& nc, int32_t epoch) {
    if (!recoveryRan || broken() || !nc.intact())
        return false;
    const QJsonObject snapshot = observed(nc);
    if (!bindingHolds(snapshot, nc))
        return false;
    if (waiting == proposal.id)
        return durable();
    if (journal.busy() || !waiting.isEmpty())
        return false;
    nc.stage(proposal);
    QJsonObject doc = documentFrom(snapshot, nc, epoch);
    doc.insert(QStringLiteral("prepared"), proposal.message);
    waiting = proposal.id;
    journal.write(doc);
    return false;
}

void NativeOwnership::operatorChange(const QString& id, const QString& field, NightControls& nc,
                                     int32_t epoch) {
    nc.operatorChange(id, field);
    ++manualRevision;
    if (field == QLatin1String("volume") && id == musicUUID)
        if (OBSSourceAutoRelease music = musicSource())
            musicBaseline = obs_source_get_volume(music);
    if (field == QLatin1String("cover") || field == QLatin1String("cover-style"))
        curtainOverride = true;
    save(nc, epoch, true);
}

QJsonObject NativeOwnership::status() const {
    return {
        {QStringLiteral("busy"), journal.busy()},
        {QStringLiteral("failed"), broken()},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("waiting"), waiting},
        {QStringLiteral("manualRevision"), manualRevision},
        {QStringLiteral("recovered"), recovered},
    };
}

QString NativeOwnership::setAside(const QString& stamp) {
    const QString kept = root + QStringLiteral("/native-ownership.json.set-aside-") + stamp;
    // The scene's copy first, beside the file: it may be the newer of the two.
    const QByteArray sceneCopy = readOperatorCheckpoint();
    if (!sceneCopy.isEmpty()) {
        QSaveFile copy(kept + QStringLiteral(".scene-copy"));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(sceneCopy) != sceneCopy.size() || !copy.commit())
            return {};
    }
    if (!journal.setAside(kept))
        return {};
    if (OBSSourceAutoRelease scene = broadcastScene()) {
        OBSDataAutoRelease settings = obs_source_get_private_settings(scene);
        obs_data_erase(settings, kCheckpointKey);
    }
    musicBaseline.reset();
    musicUUID.clear();
    curtainOverride = false;
    recoveryRan = false;
    failed = false;
    completed = CompletedIds();
    waiting.clear();
    reason.clear();
    recovered = QJsonObject();
    manualRevision = 0;
    binding = QJsonObject();
    savedSceneContent.clear();
    return kept;
}

void NativeOwnership::recover(NightControls& nc, int32_t& epoch) {
    if (recoveryRan)
        return;
    recoveryRan = true;

    OBSSourceAutoRelease music = musicSource();
    if (!music) {
        fail(QStringLiteral("music-missing"));
        return;
    }
    musicUUID = sourceUuid(music);
    musicBaseline = obs_source_get_volume(music);
    music = nullptr;

    // OBS does not change while recovery decides: one snapshot serves it all.
    const QJsonObject now = observed(nc);
    binding = now.value(QStringLiteral("binding")).toObject();
    if (journal.corrupt()) {
        fail(QStringLiteral("corrupt-journal"));
        return;
    }

    const QJsonObject checkpoint = parseObjectText(readOperatorCheckpoint());
    QJsonObject merged = mergeOperatorCheckpoint(journal.initial(), checkpoint, now);
    // The plug-in's own filter made anew at this start (the operator had
    // deleted it): the document's binding names the one that is gone.
    if (const QString made = nc.filterMadeAnew();
        !made.isEmpty() && merged.contains(QStringLiteral("binding")))
        merged.insert(QStringLiteral("binding"),
                      withFilter(merged.value(QStringLiteral("binding")).toObject(), made));
    if (merged.contains(QStringLiteral("checkpointError"))) {
        fail(QStringLiteral("invalid-operator-checkpoint"));
        return;
    }
    if (merged.isEmpty()) {
        reason = QStringLiteral("new-binding-HOLD");
        save(nc, epoch, true);
        return;
    }

    recovered = recoverOwnership(merged, now);
    if (!recovered.value(QStringLiteral("valid")).toBool(false)) {
        fail(recovered.value(QStringLiteral("reason")).toString());
        return;
    }

    musicBaseline = static_cast<float>(recovered.value(QStringLiteral("baseline")).toDouble());
    nc.restore(recovered.value(QStringLiteral("restore")).toObject());
    curtainOverride = recovered.value(QStringLiteral("curtainOverride")).toBool(false);
    manualRevision = readInteger(recovered.value(QStringLiteral("manualRevision")), 0) +
                     static_cast<int32_t>(recovered.value(QStringLiteral("changed")).toArray().size());
    completed.addAll(recovered.value(QStringLiteral("completed")).toArray());
    const int32_t stored = readInteger(recovered.value(QStringLiteral("epoch")), 0);
    epoch = std::max(epoch, stored < INT32_MAX ? stored + 1 : INT32_MAX);
    reason = recovered.value(QStringLiteral("uncertain")).toBool(false)
                 ? QStringLiteral("prepared-unknown-HOLD")
                 : QStringLiteral("settled-HOLD");

    // A proposal that would have covered the picture counts as done.
    const Proposal prepared = readProposal(journal.initial().value(QStringLiteral("prepared")).toObject());
    if (!curtainOverride && (prepared.privacy() || prepared.nightOf(QStringLiteral("closed"))))
        nc.protect();
    save(nc, epoch, true);
}

} // namespace ch
