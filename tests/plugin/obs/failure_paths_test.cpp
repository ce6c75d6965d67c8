// The paths the plug-in exists for, against a real libobs and the scripted
// helper: a failed first preparation, a journal write that fails while a
// proposal waits for it, the operator's music above 0 dB, old documents with
// thousands of executed ids, a document at the largest epoch, work posted
// before shutdown, and a driver-socket name taken by someone else.
#include "controller_fixture.hpp"

#include "helper_link/protocol.hpp"
#include "obs_sources.hpp"
#include "ownership/journal.hpp"
#include "sources/source_bindings.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

#include <obs.hpp>

#include <functional>
#include <random>
#include <thread>

using test_support::waitUntil;

namespace {

QStringList holdReasons(const std::vector<QJsonObject>& holds) {
    QStringList reasons;
    for (const QJsonObject& record : holds)
        reasons << record.value(QStringLiteral("reason")).toString();
    return reasons;
}

QJsonObject op(const char* name) {
    return {{QStringLiteral("op"), QString::fromUtf8(name)}};
}

class FailurePathTest : public ControllerTest {
protected:
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(ch::OwnershipJournal::waitForWriters(5000));
        ch::loadSourceBindings(dir.path() + QStringLiteral("/none")); // probe mode for later tests
        ControllerTest::TearDown();
    }

    ch::NativeOwnership& own() { return controller->ownershipDocument(); }
    QString journalPath() const { return root + QStringLiteral("/native-ownership.json"); }

    // A controller on this root, online, its recovery done and written.
    void startRecovered() {
        startController();
        ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
        ASSERT_TRUE(waitUntil([&] { return own().recoveryRan && !own().journal.busy(); }, 3000));
    }
    // OBS closed and opened again: a new controller on the same root and the
    // same OBS objects.
    void restart() {
        controller->shutdown();
        controller.reset();
        ASSERT_TRUE(ch::OwnershipJournal::waitForWriters(5000));
        startRecovered();
    }
    void resume() {
        ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
        controller->request(op("resume"));
        ASSERT_FALSE(controller->inHold());
        // The resume's own save is on disk before the test goes on.
        ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    }
    void propose(const char* id, QJsonObject fields) {
        fields.insert(QStringLiteral("type"), QStringLiteral("propose"));
        fields.insert(QStringLiteral("session"), controller->helperSession());
        fields.insert(QStringLiteral("id"), QString::fromUtf8(id));
        fields.insert(QStringLiteral("epoch"), controller->currentEpoch());
        fields.insert(QStringLiteral("expires"), static_cast<double>(ch::nowMs() + 60000));
        controller->message(fields);
    }
    // Ticks as fast as the controller can, without the event loop.
    void spinTicks(int milliseconds, const std::function<bool()>& until = nullptr) {
        const int64_t end = ch::nowMs() + milliseconds;
        while (ch::nowMs() < end && !(until && until()))
            controller->tick();
    }
    bool helperHeardAck() const {
        for (const QByteArray& line : helperInput())
            if (ch::parseObject(line).value(QStringLiteral("type")) == QStringLiteral("ack"))
                return true;
        return false;
    }
    QJsonObject journalFile() const {
        return QJsonDocument::fromJson(test_support::readFile(journalPath())).object();
    }
    void writeJournal(const QJsonObject& document) {
        QFile file(journalPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(document).toJson(QJsonDocument::Compact));
    }
};

// Club mode where a source of the operator's already has one of the fixed
// names the plug-in creates: preparation fails at the first start. The
// curtain's name matters twice: the controller's start also looks for it.
TEST_F(FailurePathTest, AFailedFirstPreparationRecordsNothingAndALaterStartRecoversNormally) {
    for (const char* taken : {ch::kProbeGraphicName, ch::kNightCoverName}) {
        SCOPED_TRACE(taken);
        QTemporaryDir runDir;
        root = runDir.path();
        ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/tone.wav")));
        OBSSceneAutoRelease cameras = obs_scene_create("Cameras");
        OBSDataAutoRelease empty = obs_data_create();
        OBSSourceAutoRelease music = obs_source_create("ffmpeg_source", "Music", empty, nullptr);
        OBSSourceAutoRelease mic = obs_source_create("ffmpeg_source", "Mic", empty, nullptr);
        OBSSourceAutoRelease theirs = obs_source_create("color_source_v3", taken, empty, nullptr);
        obs_scene_add(cameras, theirs);
        QFile config(root + QStringLiteral("/integration-config.json"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(
            QJsonDocument(
                QJsonObject{
                    {QStringLiteral("bindings"),
                     QJsonObject{{QStringLiteral("sceneUUID"), ch::sourceUuid(obs_scene_get_source(cameras))},
                                 {QStringLiteral("musicUUID"), ch::sourceUuid(music)},
                                 {QStringLiteral("audioUUIDs"), QJsonArray{ch::sourceUuid(mic)}}}}})
                .toJson());
        config.close();
        ch::loadSourceBindings(root);

        startController();
        ASSERT_TRUE(waitUntil(
            [&] { return holdReasons(events("hold")).contains(QStringLiteral("source-prepare-failed")); },
            3000));
        waitUntil([] { return false; }, 200);
        EXPECT_FALSE(QFile::exists(journalPath())) << "no binding recorded over a failed preparation";
        EXPECT_TRUE(ch::readOperatorCheckpoint().isEmpty());
        EXPECT_FALSE(own().recoveryRan);
        EXPECT_TRUE(controller->request(op("resume")).value(QStringLiteral("hold")).toBool())
            << "AUTO before ownership was taken";

        // The operator renames their source and restarts OBS: a normal first
        // start, then a normal restart.
        obs_source_set_name(theirs, "Operator's own");
        restart();
        EXPECT_EQ(own().reason, QStringLiteral("new-binding-HOLD"));
        EXPECT_FALSE(own().failed);
        restart();
        EXPECT_EQ(own().reason, QStringLiteral("settled-HOLD"));
        EXPECT_FALSE(own().failed);
        resume();

        controller.reset();
        ASSERT_TRUE(ch::OwnershipJournal::waitForWriters(5000));
        for (obs_source_t* source : {music.Get(), mic.Get(), theirs.Get(), obs_scene_get_source(cameras)})
            obs_source_remove(source);
        music = nullptr;
        mic = nullptr;
        theirs = nullptr;
        cameras = nullptr;
        ASSERT_TRUE(test_support::removeAllSources());
    }
}

// A prepared record that fails to reach the disk must keep its proposal
// from running, and a save that fails must keep the acknowledgement held,
// however the tick's reads fall around the end of the attempt.
TEST_F(FailurePathTest, AFailedWriteNeverLetsItsProposalApplyNorReleasesItsAck) {
    OBSSourceAutoRelease music;
    std::mt19937 random(42);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(testing::Message() << "prepared record, round " << round);
        if (round == 0)
            startRecovered();
        else
            restart();
        music = ch::musicSource();
        const float before = obs_source_get_volume(music);
        resume();
        controller->request({{QStringLiteral("op"), QStringLiteral("journal-delay")},
                             {QStringLiteral("milliseconds"), static_cast<int>(random() % 25)}});
        controller->request(op("journal-fail"));
        propose("duck", {{QStringLiteral("volume"), 0.3}});
        spinTicks(400);
        EXPECT_EQ(count("executed"), 0);
        EXPECT_FLOAT_EQ(obs_source_get_volume(music), before);
        EXPECT_TRUE(controller->heldAcknowledgement().isEmpty());
        EXPECT_TRUE(controller->inHold());
        EXPECT_TRUE(holdReasons(events("hold")).contains(QStringLiteral("ownership-journal-failed")));
        music = nullptr;
        QFile::remove(root + QStringLiteral("/native.jsonl"));
    }

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << "save after the change, round " << round);
        restart();
        QFile::remove(root + QStringLiteral("/scripted-helper-input"));
        resume();
        controller->request({{QStringLiteral("op"), QStringLiteral("journal-delay")},
                             {QStringLiteral("milliseconds"), 60 + static_cast<int>(random() % 40)}});
        propose("duck", {{QStringLiteral("volume"), 0.3 + 0.1 * round}});
        spinTicks(3000, [&] { return !controller->heldAcknowledgement().isEmpty(); });
        ASSERT_FALSE(controller->heldAcknowledgement().isEmpty()) << "the proposal never ran";
        controller->request(op("journal-fail")); // the save after the change fails
        spinTicks(500);
        EXPECT_TRUE(holdReasons(events("hold")).contains(QStringLiteral("ownership-journal-failed")));
        EXPECT_EQ(count("ack-durable"), 0);
        waitUntil([] { return false; }, 100);
        EXPECT_FALSE(helperHeardAck()) << "an ack sent for a change that is not on disk";
        QFile::remove(root + QStringLiteral("/native.jsonl"));
    }
}

// OBS lets the operator raise a source above 0 dB (up to +26 dB).
TEST_F(FailurePathTest, MusicAboveZeroDecibelsIsTheOperatorsBaselineAndComesBack) {
    startRecovered();
    controller->request({{QStringLiteral("op"), QStringLiteral("manual")}, {QStringLiteral("volume"), 1.5}});
    ASSERT_TRUE(waitUntil(
        [&] { return holdReasons(events("hold")).contains(QStringLiteral("operator-volume")); }, 2000));
    ASSERT_TRUE(own().musicBaseline);
    EXPECT_FLOAT_EQ(*own().musicBaseline, 1.5f);
    resume();

    OBSSourceAutoRelease music = ch::musicSource();
    propose("full", {{QStringLiteral("gain"), 1.0}});
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 1.5f) << "full gain is the operator's own level";
    propose("duck", {{QStringLiteral("gain"), 0.5}});
    ASSERT_TRUE(waitForEvent("ack-durable", 2, 3000));
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.75f);
    EXPECT_EQ(count("invalid-volume"), 0);
    EXPECT_FALSE(controller->inHold());

    restart();
    EXPECT_EQ(own().reason, QStringLiteral("settled-HOLD"));
    EXPECT_FALSE(own().failed);
    ASSERT_TRUE(own().musicBaseline);
    EXPECT_FLOAT_EQ(*own().musicBaseline, 1.5f);
    EXPECT_DOUBLE_EQ(journalFile().value(QStringLiteral("baseline")).toDouble(), 1.5);
}

TEST_F(FailurePathTest, AnOlderDocumentWithThousandsOfExecutedIdsLoadsAndIsTrimmed) {
    startRecovered();
    controller->shutdown();
    controller.reset();
    ASSERT_TRUE(ch::OwnershipJournal::waitForWriters(5000));

    // An older version kept every id it ever executed.
    QJsonObject document = journalFile();
    QJsonArray ids;
    for (int i = 0; i < 15000; ++i)
        ids.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString newest = ids.last().toString();
    const QString oldest = ids.first().toString();
    document.insert(QStringLiteral("completed"), ids);
    writeJournal(document);
    ASSERT_LT(QFileInfo(journalPath()).size(), 1024 * 1024);

    startRecovered();
    EXPECT_EQ(own().reason, QStringLiteral("settled-HOLD"));
    EXPECT_EQ(own().completed.size(), ch::CompletedIds::kKept);
    const QJsonArray stored = journalFile().value(QStringLiteral("completed")).toArray();
    EXPECT_EQ(stored.size(), ch::CompletedIds::kKept) << "the first save trims the list";
    EXPECT_EQ(stored.last().toString(), newest);

    // The most recent ids are still refused as duplicates.
    propose(qPrintable(newest), {{QStringLiteral("volume"), 0.5}});
    EXPECT_EQ(count("duplicate"), 1);
    propose(qPrintable(oldest), {{QStringLiteral("volume"), 0.5}});
    EXPECT_EQ(count("duplicate"), 1) << "an id that can no longer arrive is not kept";

    // Thousands more executions later, the document is as small as ever.
    for (int i = 0; i < 2000; ++i)
        own().completed.insert(QStringLiteral("later-%1").arg(i));
    controller->latch(QStringLiteral("operator-HOLD"));
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    EXPECT_EQ(journalFile().value(QStringLiteral("completed")).toArray().size(), ch::CompletedIds::kKept);
}

// A hand-edited document at the largest epoch: no wrap, no overflow.
TEST_F(FailurePathTest, TheLargestEpochStaysTheLargest) {
    startRecovered();
    controller->shutdown();
    controller.reset();
    ASSERT_TRUE(ch::OwnershipJournal::waitForWriters(5000));
    QJsonObject document = journalFile();
    document.insert(QStringLiteral("epoch"), 2147483647.0);
    writeJournal(document);

    startRecovered();
    EXPECT_EQ(own().reason, QStringLiteral("settled-HOLD"));
    EXPECT_EQ(controller->currentEpoch(), INT32_MAX);
    controller->request(op("hold"));
    controller->request(op("resume"));
    controller->latch(QStringLiteral("operator-HOLD"));
    EXPECT_EQ(controller->currentEpoch(), INT32_MAX);
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    EXPECT_EQ(journalFile().value(QStringLiteral("epoch")).toDouble(), 2147483647.0);

    // An absurd pause is clamped, not cast out of range.
    const QJsonObject status = controller->request(
        {{QStringLiteral("op"), QStringLiteral("pause-apply")}, {QStringLiteral("milliseconds"), 1e300}});
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());
}

// An operator change posted just before OBS closes arrives after the
// shutdown: the run is over.
TEST_F(FailurePathTest, WorkPostedBeforeShutdownEndsWithIt) {
    startRecovered();
    controller->operatorChanged(QStringLiteral("night-curtain"), QStringLiteral("cover"));
    ASSERT_TRUE(waitUntil([&] { return controller->pendingOperatorChanges() == 0; }, 3000));
    const int32_t epoch = controller->currentEpoch();
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    const QByteArray journalAtShutdown = test_support::readFile(journalPath());

    // The fader moves (reported from a libobs thread, so posted) as OBS closes.
    std::thread watcher(
        [&] { controller->operatorChanged(QStringLiteral("uuid-music"), QStringLiteral("volume")); });
    watcher.join();
    ASSERT_EQ(controller->pendingOperatorChanges(), 1);
    controller->shutdown();
    waitUntil([] { return false; }, 300); // the posted change is delivered now
    EXPECT_EQ(test_support::eventNames(records()).last(), QStringLiteral("controller-shutdown"));
    EXPECT_EQ(controller->currentEpoch(), epoch);
    EXPECT_EQ(controller->pendingOperatorChanges(), 0);
    EXPECT_EQ(holdReasons(events("hold")).count(QStringLiteral("operator-volume")), 0);

    // A late button press or request changes nothing either.
    controller->latch(QStringLiteral("operator-HOLD-panel"));
    controller->request(op("hold"));
    EXPECT_EQ(test_support::eventNames(records()).last(), QStringLiteral("controller-shutdown"));
    EXPECT_EQ(controller->currentEpoch(), epoch);
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(test_support::readFile(journalPath()), journalAtShutdown);
}

// The driver socket's /tmp name is predictable; someone else may hold it.
TEST_F(FailurePathTest, ATakenSharedSocketNameMovesToAPrivateOneAndTheAutomationRuns) {
    root = dir.path() + QStringLiteral("/") + QString(100, QLatin1Char('r'));
    ASSERT_TRUE(QDir().mkpath(root));
    ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/tone.wav")));
    ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/room-tone.wav")));
    const QString shared = ch::driverSocketPath(root);
    ASSERT_TRUE(shared.startsWith(QStringLiteral("/tmp/")));
    // Not a socket, and not removable: a non-empty directory of that name.
    ASSERT_TRUE(QDir().mkpath(shared + QStringLiteral("/theirs")));

    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000)) << "the helper must still run";
    const auto moved = events("driver-socket-private");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].value(QStringLiteral("path")).toString(), controller->driverSocket());
    EXPECT_NE(controller->driverSocket(), shared);
    EXPECT_EQ(count("driver-listen-failed"), 0);
    EXPECT_TRUE(driver(op("status")).contains(QStringLiteral("hold")))
        << "the driver answers on the new path";

    controller.reset();
    QDir(shared).removeRecursively();
}

} // namespace
