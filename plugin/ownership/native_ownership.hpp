// The controller's record of what the plug-in owns in OBS: the operator's
// own music volume, the curtain override, the operator-change count, the
// executed proposals and the binding they belong to. Every save writes it,
// with the night checkpoint and a snapshot of the controlled state, to the
// journal file and to the broadcast scene's operator checkpoint.
#pragma once

#include "ownership/completed_ids.hpp"
#include "ownership/journal.hpp"
#include "proposal.hpp"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace ch {

class NightControls;

inline constexpr const char* kCheckpointKey = "ch-ownership-checkpoint";

class NativeOwnership {
public:
    explicit NativeOwnership(const QString& root);
    const QString& rootPath() const { return root; }

    QJsonObject observed(NightControls& nc) const;
    QJsonObject document(NightControls& nc, int32_t epoch) const;
    void save(NightControls& nc, int32_t epoch, bool clearWaiting);
    // First half of a two-phase execution: true once a document naming the
    // proposal as prepared is on disk.
    bool stage(const Proposal& proposal, NightControls& nc, int32_t epoch);
    void operatorChange(const QString& id, const QString& field, NightControls& nc, int32_t epoch);
    QJsonObject status() const;
    // The operator starts afresh: the document (the file, and its copy in
    // the broadcast scene, written beside it) is kept under the name
    // native-ownership.json.set-aside-<stamp> and ownership is as before
    // the first recovery, so that the next recovery starts a new binding from
    // OBS as it is. Empty (nothing changed) while the journal writes or when
    // the file cannot be moved; else the name it was kept under.
    QString setAside(const QString& stamp);
    // Once per object: takes ownership back from the stored documents, or
    // gives it up for this run. May raise epoch.
    void recover(NightControls& nc, int32_t& epoch);

    // Members read and written by the controller.
    OwnershipJournal journal;
    std::optional<float> musicBaseline;
    QString musicUUID;
    bool curtainOverride = false;
    bool recoveryRan = false;
    bool failed = false;
    CompletedIds completed;
    QString waiting;
    QString reason;
    QJsonObject recovered;
    int32_t manualRevision = 0;
    QJsonObject binding;

    // Ownership is broken for this run, by this object or by its journal.
    bool broken() const { return failed || journal.failed(); }
    // Everything handed to the journal is on disk. The journal is asked
    // whether it is busy before whether it failed: an attempt that fails
    // between the two reads then counts as failed, never as durable.
    bool durable() const {
        const bool busy = journal.busy();
        return !busy && !broken();
    }

private:
    QString root;
    // The document (without its epoch) that the last scene-collection save
    // wrote to disk.
    QByteArray savedSceneContent;

    // The document around an observed snapshot already taken.
    QJsonObject documentFrom(const QJsonObject& snapshot, NightControls& nc, int32_t epoch) const;
    // False (and failed, "binding-changed") when the binding identity moved.
    bool bindingHolds(const QJsonObject& observedNow, const NightControls& nc);
    void fail(const QString& why);
};

// The compact JSON text stored under the operator-checkpoint key of the
// broadcast scene; empty when there is no scene or no such text.
QByteArray readOperatorCheckpoint();

} // namespace ch
