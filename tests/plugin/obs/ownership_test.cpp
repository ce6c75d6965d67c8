// The ownership document and start-up recovery against a real libobs: the
// journal file and the operator checkpoint written on save, the two-phase
// stage, operator changes, and every way a start can take ownership back or
// give it up.
#include "controller/controller.hpp"
#include "frontend_standin.hpp"
#include "night/curtain.hpp"
#include "obs/self_change.hpp"
#include "ownership/journal.hpp"
#include "ownership/native_ownership.hpp"
#include "scene_fixture.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"
#include "test_support.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

using namespace ch;

namespace {

// Text that is no JSON object gives an empty one. A missing or broken file therefore shows up as
// missing keys and not as a crash.
QJsonObject objectOf(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The probe set-up with its night controls prepared, and a controller that is
// never started: its ownership document is driven directly. A "restart" is a
// new controller on the same root directory and the same OBS objects.
class OwnershipTest : public SceneTest {
protected:
    // The volume is set before the first controller is built, so 0.8 is the music baseline that
    // the first recovery records.
    void SetUp() override {
        SceneTest::SetUp();
        writeWav("tone.wav");
        writeWav("room-tone.wav");
        ASSERT_TRUE(prepareSources(root, 4100, QStringLiteral("cap")));
        music = source(kProbeMusicName);
        room = source(kProbeRoomName);
        scene = source(kProbeSceneName);
        obs_source_set_volume(music, 0.8f);
        restart();
    }
    // A writer may still be busy after its controller is gone. Waiting for it keeps a late write
    // from meeting a root directory that the base is already tearing down.
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(OwnershipJournal::waitForWriters(5000));
        music = nullptr;
        room = nullptr;
        scene = nullptr;
        SceneTest::TearDown();
    }

    // A new controller: reads the journal file, prepares its night controls.
    void restart(bool nightReady = true) {
        // The old controller has to be gone and its last write finished before the new one reads
        // the journal, or the new one could start from an older document.
        controller.reset();
        ASSERT_TRUE(OwnershipJournal::waitForWriters(5000));
        controller = std::make_unique<Controller>(root);
        ASSERT_EQ(night().prepare(), nightReady);
    }
    NativeOwnership& own() { return controller->ownershipDocument(); }
    NightControls& night() { return controller->night(); }
    // recover() raises the epoch it is handed in place, so this returns the epoch after recovery.
    // Without a stored one it comes back unchanged.
    int32_t recover(int32_t epoch = 0) {
        own().recover(night(), epoch);
        return epoch;
    }
    // The journal is written in the background. A test has to wait here before it reads the file,
    // or it may see the previous document.
    void settle() {
        ASSERT_TRUE(test_support::waitUntil([&] { return !own().journal.busy(); }, 3000));
    }

    QString journalPath() const { return root + QStringLiteral("/native-ownership.json"); }
    QJsonObject journalFile() const { return objectOf(test_support::readFile(journalPath())); }
    QByteArray checkpointText() { return readOperatorCheckpoint(); }
    // Puts a document where an earlier run would have left its checkpoint, in the scene's private
    // settings. That lets a test make the checkpoint differ from the journal.
    void setCheckpoint(const QJsonObject& doc) {
        OBSDataAutoRelease settings = obs_source_get_private_settings(scene);
        obs_data_set_string(settings, kCheckpointKey, compact(doc).constData());
    }
    // Truncates first, so the file holds exactly these bytes. Leaving the function closes the file
    // and flushes it.
    void writeJournal(const QByteArray& bytes) {
        QFile file(journalPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    std::unique_ptr<Controller> controller;
    OBSSourceAutoRelease music, room, scene;
};

TEST_F(OwnershipTest, NothingIsWrittenBeforeRecovery) {
    const int saves = frontend_standin::saveCount();
    own().save(night(), 1, true);
    EXPECT_FALSE(own().stage(ch::readProposal({{"id", "p"}, {"action", "privacy"}}), night(), 1));
    test_support::waitUntil([] { return false; }, 50);
    EXPECT_FALSE(QFile::exists(journalPath()));
    EXPECT_TRUE(checkpointText().isEmpty());
    EXPECT_EQ(frontend_standin::saveCount(), saves);
}

TEST_F(OwnershipTest, FirstStartRecordsTheCurrentStateInBothPlaces) {
    const int saves = frontend_standin::saveCount();
    EXPECT_EQ(recover(3), 3) << "no stored epoch to pass";
    EXPECT_EQ(own().reason, "new-binding-HOLD");
    EXPECT_FALSE(own().failed);
    settle();

    const QJsonObject doc = journalFile();
    EXPECT_EQ(doc.value("schema").toInt(), 1);
    // The float 0.8 becomes slightly more than 0.8 as a double in JSON, so it is turned back to
    // float before the comparison.
    EXPECT_FLOAT_EQ(static_cast<float>(doc.value("baseline").toDouble()), 0.8f);
    EXPECT_EQ(doc.value("epoch").toInt(), 3);
    EXPECT_EQ(doc.value("manualRevision").toInt(), 0);
    EXPECT_FALSE(doc.contains("prepared"));
    // The binding names the scene collection and the UUIDs of the objects the document speaks of.
    // A later start compares it with what it finds before it trusts the values.
    const QJsonObject binding = doc.value("binding").toObject();
    EXPECT_EQ(binding.value("collection").toString(), "Untitled");
    EXPECT_EQ(binding.value(kProbeMusicName).toString(), sourceUuid(music));
    OBSSourceAutoRelease filter = obs_source_get_filter_by_name(scene, kNightGrayscaleName);
    EXPECT_EQ(binding.value("filter").toString(), sourceUuid(filter));
    EXPECT_EQ(doc.value("observed").toObject().value("musicUUID").toString(), sourceUuid(music));

    EXPECT_EQ(checkpointText(), test_support::readFile(journalPath())) << "the same document in the scene";
    EXPECT_EQ(frontend_standin::saveCount(), saves + 1) << "the scene collection is saved at once";
}

TEST_F(OwnershipTest, CleanRestartSettlesAndRaisesTheEpoch) {
    recover();
    own().save(night(), 7, true);
    own().completed.insert(QStringLiteral("p-done"));
    own().save(night(), 7, true);
    settle();

    restart();
    // The stored epoch is 7, so recovery passes it and goes to 8. The 3 handed in is lower and has
    // no effect.
    EXPECT_EQ(recover(3), 8);
    EXPECT_EQ(own().reason, "settled-HOLD");
    EXPECT_FALSE(own().failed);
    EXPECT_TRUE(own().completed.contains(QStringLiteral("p-done")));
    EXPECT_EQ(own().recovered.value("changed").toArray(), QJsonArray());
    settle();
    EXPECT_EQ(journalFile().value("epoch").toInt(), 8);

    restart();
    // The stored epoch is now 8, which alone would give 9. The 10 handed in is already past that
    // and stays.
    EXPECT_EQ(recover(10), 10) << "a higher epoch is kept";
}

// A latch raises only the epoch (a backend outage latches once a polling
// cycle), a day's phase command only adds its id: the scene's copy follows in
// memory, the collection is written to disk again only when what OBS shows
// changed.
TEST_F(OwnershipTest, OnlyARaisedEpochOrACompletedIdDoesNotWriteTheSceneCollectionAgain) {
    recover();
    settle();
    const int saves = frontend_standin::saveCount();
    // Ten saves with the epochs 2 to 11, and nothing else different between them. Both copies must
    // end at 11 without a single save of the collection.
    for (int epoch = 2; epoch < 12; ++epoch)
        own().save(night(), epoch, true);
    settle();
    EXPECT_EQ(frontend_standin::saveCount(), saves) << "ten latches";
    EXPECT_EQ(QJsonDocument::fromJson(checkpointText()).object().value("epoch").toInt(), 11);
    EXPECT_EQ(journalFile().value("epoch").toInt(), 11);

    own().completed.insert(QStringLiteral("p-done"));
    own().save(night(), 11, true);
    settle();
    EXPECT_EQ(frontend_standin::saveCount(), saves) << "a command that changed nothing in OBS";
    EXPECT_TRUE(
        QJsonDocument::fromJson(checkpointText()).object().value("completed").toArray().contains("p-done"));

    {
        // The guard marks the volume change as the plug-in's own, so it is not counted as an
        // operator's change. The block ends it before the save.
        SelfChange command(controller->selfChange); // the music ducked by a command
        obs_source_set_volume(music, 0.3f);
    }
    own().completed.insert(QStringLiteral("m-done"));
    own().save(night(), 11, true);
    settle();
    // The same kind of save as for "p-done", but now the music's volume in OBS differs from what
    // was last written. That is what makes the collection be saved once more.
    EXPECT_EQ(frontend_standin::saveCount(), saves + 1) << "a command that changed OBS";
    EXPECT_EQ(checkpointText(), test_support::readFile(journalPath()));
}

TEST_F(OwnershipTest, OperatorChangesWhileStoppedBecomeBaselinesAndRevisions) {
    recover();
    settle();
    controller.reset(); // the plug-in is not running
    obs_source_set_volume(music, 0.3f);
    obs_source_set_muted(room, !obs_source_muted(room));
    restart();
    recover();
    EXPECT_EQ(own().reason, "settled-HOLD");
    // One revision for each value found different from the stored document: the music's volume and
    // the room's mute. No watcher was there to report them, so recovery finds them by comparison.
    EXPECT_EQ(own().manualRevision, 2);
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.3f);
    const QJsonArray changed = own().recovered.value("changed").toArray();
    EXPECT_EQ(changed.size(), 2) << compact(own().recovered).constData();
    EXPECT_TRUE(changed.contains(sourceUuid(room) + ":mute"));
    EXPECT_TRUE(changed.contains(sourceUuid(music) + ":volume"));
}

TEST_F(OwnershipTest, CorruptJournalIsLeftByteForByte) {
    writeJournal("{\"schema\": 1,");
    // The controller from SetUp() was built before the broken file existed, so a new one is needed
    // to read it.
    restart();
    const QByteArray before = test_support::readFile(journalPath());
    EXPECT_EQ(recover(2), 2);
    EXPECT_EQ(own().reason, "corrupt-journal");
    EXPECT_TRUE(own().failed);
    // A save after a failed recovery must not reach the disk. It would replace the only copy of
    // the damaged document.
    own().save(night(), 3, true);
    test_support::waitUntil([] { return false; }, 50);
    EXPECT_EQ(test_support::readFile(journalPath()), before);
    EXPECT_TRUE(checkpointText().isEmpty());
    EXPECT_TRUE(own().status().value("failed").toBool());

    restart();
    recover();
    EXPECT_EQ(own().reason, "corrupt-journal") << "the same outcome at every start";
}

TEST_F(OwnershipTest, NewerOperatorCheckpointSuppliesTheOperatorsValues) {
    recover();
    settle();
    const QJsonObject journal = journalFile();
    // A copy of the journal with a higher manualRevision, 5 against 0. That makes it the newer of
    // the two, so baseline and curtainOverride are taken from it.
    QJsonObject checkpoint = journal;
    checkpoint.insert("manualRevision", 5);
    checkpoint.insert("baseline", 0.5);
    checkpoint.insert("curtainOverride", true);
    checkpoint.insert("epoch", 40);
    setCheckpoint(checkpoint);

    restart();
    // The checkpoint's epoch of 40 is passed over. The journal holds 0, so recovery goes to 1.
    EXPECT_EQ(recover(), journal.value("epoch").toInt() + 1) << "the epoch is the journal's";
    EXPECT_EQ(own().reason, "settled-HOLD");
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.5f);
    EXPECT_TRUE(own().curtainOverride);
    EXPECT_EQ(own().manualRevision, 5);
}

TEST_F(OwnershipTest, OlderOrEqualOperatorCheckpointIsIgnoredEvenWhenInvalid) {
    recover();
    settle();
    QJsonObject checkpoint = journalFile();
    // Schema 2 would be refused if it were looked at. Both revisions are 0, so the checkpoint is
    // not newer and is left aside before its content is judged.
    checkpoint.insert("schema", 2);
    setCheckpoint(checkpoint); // same manualRevision as the journal
    restart();
    recover();
    EXPECT_EQ(own().reason, "settled-HOLD");
}

TEST_F(OwnershipTest, OperatorCheckpointAloneIsEnough) {
    recover();
    settle();
    // Leaves only the copy in the scene. It holds the epoch 0 of the first recovery, hence the 1
    // below.
    QFile::remove(journalPath());
    restart();
    EXPECT_EQ(recover(), 1);
    EXPECT_EQ(own().reason, "settled-HOLD");
}

TEST_F(OwnershipTest, AnotherSceneCollectionGivesOwnershipUp) {
    recover();
    settle();
    frontend_standin::setCollection("Other");
    QJsonObject newer = journalFile();
    // Revision 1 against the journal's 0 makes the checkpoint the newer one, so it is judged
    // first. Its binding still names the old collection.
    newer.insert("manualRevision", 1);
    setCheckpoint(newer);
    restart();
    recover();
    EXPECT_EQ(own().reason, "invalid-operator-checkpoint");
    EXPECT_TRUE(own().failed);

    // With equal revisions the checkpoint is passed over and the journal itself is judged. It
    // fails for the same binding, but under its own reason.
    setCheckpoint(journalFile());
    restart();
    recover();
    EXPECT_EQ(own().reason, "invalid-schema-or-binding");
}

TEST_F(OwnershipTest, BindingChangeAfterRecoveryStopsEveryWrite) {
    recover();
    settle();
    const QByteArray before = test_support::readFile(journalPath());
    const QByteArray checkpointBefore = checkpointText();
    frontend_standin::setCollection("Other");
    own().save(night(), 9, true);
    EXPECT_TRUE(own().failed);
    EXPECT_EQ(own().reason, "binding-changed");
    EXPECT_FALSE(own().stage(ch::readProposal({{"id", "p"}, {"action", "privacy"}}), night(), 9));
    test_support::waitUntil([] { return false; }, 50);
    EXPECT_EQ(test_support::readFile(journalPath()), before);
    EXPECT_EQ(checkpointText(), checkpointBefore);
}

TEST_F(OwnershipTest, NoMusicSourceGivesOwnershipUp) {
    // In probe mode the music is found by its name, so renaming it is enough to lose it. The night
    // controls cannot be prepared either, hence the false handed to restart().
    obs_source_set_name(music, "Renamed Music");
    restart(false);
    recover();
    EXPECT_EQ(own().reason, "music-missing");
    EXPECT_TRUE(own().failed);
    EXPECT_FALSE(own().musicBaseline.has_value());
    test_support::waitUntil([] { return false; }, 50);
    EXPECT_FALSE(QFile::exists(journalPath()));

    // Cleared by hand to show that recovery runs once per controller: the second call must leave
    // the reason as it was.
    own().failed = false; // a second call does nothing, whatever the state
    recover();
    EXPECT_EQ(own().reason, "music-missing");
}

TEST_F(OwnershipTest, StageWritesAPreparedDocumentBeforeTheProposalMayRun) {
    recover();
    settle();
    const QJsonObject first{{"id", "p1"}, {"action", "privacy"}, {"epoch", 0}};
    const QJsonObject second{{"id", "p2"}, {"action", "privacy"}, {"epoch", 0}};
    own().journal.delay(300);

    EXPECT_FALSE(own().stage(ch::readProposal(first), night(), 0));
    EXPECT_EQ(own().waiting, "p1");
    EXPECT_FALSE(own().stage(ch::readProposal(first), night(), 0)) << "not yet on disk";
    EXPECT_FALSE(own().stage(ch::readProposal(second), night(), 0));
    settle();
    const QJsonObject prepared = journalFile();
    EXPECT_EQ(prepared.value("prepared").toObject(), first);
    EXPECT_TRUE(prepared.value("restore").toObject().contains("curtain")) << "the baseline it will overwrite";
    EXPECT_FALSE(objectOf(checkpointText()).contains("prepared")) << "stage never writes the checkpoint";

    EXPECT_TRUE(own().stage(ch::readProposal(first), night(), 0));
    EXPECT_FALSE(own().journal.busy()) << "a repeated stage writes nothing";
    EXPECT_FALSE(own().stage(ch::readProposal(second), night(), 0)) << "p1 is still outstanding";

    own().save(night(), 0, true);
    EXPECT_TRUE(own().waiting.isEmpty());
    settle();
    EXPECT_FALSE(journalFile().contains("prepared"));
    EXPECT_FALSE(own().stage(ch::readProposal(second), night(), 0));
    EXPECT_EQ(own().waiting, "p2");
}

TEST_F(OwnershipTest, InterruptedPrivacyProposalShowsTheCurtainAtTheNextStart) {
    recover();
    settle();
    ASSERT_FALSE(own().stage(ch::readProposal({{"id", "p1"}, {"action", "privacy"}}), night(), 0));
    settle();
    ASSERT_FALSE(nightCurtainVisible());

    restart(); // the plug-in died before applying it
    EXPECT_EQ(recover(), 1);
    EXPECT_EQ(own().reason, "prepared-unknown-HOLD");
    EXPECT_EQ(own().recovered.value("unknownCommand").toString(), "p1");
    EXPECT_TRUE(nightCurtainVisible());
    settle();
    EXPECT_FALSE(journalFile().contains("prepared"));
}

TEST_F(OwnershipTest, InterruptedOpenNightLeavesTheCurtainAlone) {
    recover();
    settle();
    ASSERT_FALSE(
        own().stage(ch::readProposal({{"id", "n1"}, {"action", "phase"}, {"night", true}, {"mode", "open"}}),
                    night(), 0));
    settle();
    restart();
    recover();
    EXPECT_EQ(own().reason, "prepared-unknown-HOLD");
    EXPECT_FALSE(nightCurtainVisible());
}

TEST_F(OwnershipTest, OperatorChangesAreCountedAdoptedAndSaved) {
    recover();
    settle();
    // Called directly, without a change in OBS. A change of any source raises the revision, but
    // only the music's volume moves the music baseline.
    own().operatorChange(sourceUuid(room), QStringLiteral("volume"), night(), 0);
    EXPECT_EQ(own().manualRevision, 1);
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.8f) << "not the music source";

    obs_source_set_volume(music, 0.6f); // the fader: its watcher reports it
    ASSERT_TRUE(test_support::waitUntil([&] { return own().manualRevision == 2; }, 2000));
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.6f);

    // The operator's change to how the curtain looks sets curtainOverride. It counts as the third
    // revision, after the room's volume and the music's fader.
    own().operatorChange(QStringLiteral("night-curtain"), QStringLiteral("cover-style"), night(), 0);
    EXPECT_TRUE(own().curtainOverride);
    settle();
    const QJsonObject doc = journalFile();
    EXPECT_TRUE(doc.value("curtainOverride").toBool());
    EXPECT_EQ(doc.value("manualRevision").toInt(), 3);
    EXPECT_FLOAT_EQ(static_cast<float>(doc.value("baseline").toDouble()), 0.6f);
    EXPECT_EQ(own().status().value("manualRevision").toInt(), 3);
}

} // namespace
