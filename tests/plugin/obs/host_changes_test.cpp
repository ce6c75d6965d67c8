// OBS pulling the ground away under a running controller, against a real
// libobs: a controlled source removed and brought back, the scene collection
// switched away and back in the middle of a night, a proposal kept waiting by
// a slow journal past its expiry, steps of the wall clock, and a second
// controller on the same root. Each ends in HOLD with its reason, never in
// a silent AUTO, and the operator's values survive.
#include "online_fixture.hpp"

#include "proposals/clock.hpp"
#include "driver/driver_server.hpp"
#include "entry/root_lock.hpp"
#include "frontend_standin.hpp"
#include "night/curtain.hpp"
#include "obs/texts.hpp"
#include "obs_sources.hpp"
#include "ownership/journal.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <obs.hpp>

#include <functional>
#include <vector>

using test_support::waitUntil;

namespace {

class HostChangesTest : public OnlineControllerTest {
protected:
    void TearDown() override {
        ch::stepWallClockForTesting(-stepped);
        OnlineControllerTest::TearDown();
    }

    QByteArray journalBytes() const {
        return test_support::readFile(root + QStringLiteral("/native-ownership.json"));
    }
    QStringList restoredMutes() const {
        const QJsonObject document = QJsonDocument::fromJson(journalBytes()).object();
        return document.value("restore").toObject().value("mutes").toObject().keys();
    }
    bool executed(const char* id) const {
        for (const QJsonObject& record : events("executed"))
            if (record.value("id") == QString::fromUtf8(id))
                return record.value("success").toBool();
        return false;
    }
    void closedNight() {
        resume();
        propose(proposal("night", {{"action", "phase"}, {"night", true}, {"mode", "closed"}}));
        ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
        ASSERT_TRUE(obs_source_muted(room));
        ASSERT_TRUE(ch::nightCurtainVisible());
        ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    }
    void daybreak(const char* id) {
        resume();
        propose(proposal(id, {{"action", "phase"}, {"night", false}, {"mode", "closed"}}));
        ASSERT_TRUE(waitUntil([&] { return executed(id); }, 3000)) << id;
    }
    void stepWallClock(int64_t milliseconds) {
        ch::stepWallClockForTesting(milliseconds);
        stepped += milliseconds;
    }
    QString refusal() { return controller->status().value("autoRefused").toString(); }

    int64_t stepped = 0;
};

// The operator removes a microphone in the night, then takes the removal
// back (OBS's undo loads the saved source again, with its UUID).
TEST_F(HostChangesTest, ARemovedSourceHoldsAtOnceAndItsReturnIsTakenUp) {
    obs_source_set_muted(room, false);
    closedNight();
    const QString roomId = ch::sourceUuid(room);
    const QByteArray before = journalBytes();
    ASSERT_TRUE(restoredMutes().contains(roomId));

    // As OBS's Remove does: its item leaves the scene, then the source goes.
    OBSDataAutoRelease saved = obs_save_source(room);
    OBSSourceAutoRelease scene = obs_get_source_by_name(ch::kProbeSceneName);
    while (obs_sceneitem_t* item = obs_scene_find_source(obs_scene_from_source(scene), ch::kProbeRoomName))
        obs_sceneitem_remove(item);
    obs_source_remove(room);
    room = nullptr;
    ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("controlled-source-lost"); }, 1000))
        << "HOLD within a few ticks, whatever mode it was in";
    const QJsonObject lost = events("controls-lost").at(0);
    EXPECT_TRUE(lost.value("missing").toArray().contains(roomId));
    const QJsonObject status = controller->status();
    EXPECT_TRUE(status.value("hold").toBool());
    EXPECT_NE(status.value("holdReasonText").toString(), QString()) << "the dock says why";
    EXPECT_TRUE(status.value("controlsMissing").toArray().contains(roomId));

    controller->request({{"op", "resume"}});
    EXPECT_TRUE(controller->inHold()) << "no AUTO over a source that is not watched";
    EXPECT_FALSE(refusal().isEmpty());
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(journalBytes(), before) << "no document without the removed microphone";

    // Undo: the source loaded again, with its UUID, and its item.
    ASSERT_TRUE(
        waitUntil([] { return !OBSSourceAutoRelease(obs_get_source_by_name(ch::kProbeRoomName)); }, 2000))
        << "the removed source lingers";
    room = obs_load_source(saved);
    ASSERT_TRUE(room);
    ASSERT_EQ(ch::sourceUuid(room), roomId);
    obs_scene_add(obs_scene_from_source(scene), room);
    scene = nullptr;
    ASSERT_TRUE(waitForEvent("controls-back", 1, 3000));
    EXPECT_TRUE(controller->status().value("controlsMissing").toArray().isEmpty());

    // Daybreak gives the operator's values back, the returned source's too.
    daybreak("day");
    EXPECT_FALSE(obs_source_muted(room));
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_FALSE(ch::nightCurtainVisible());

    // The watch follows the source OBS has now.
    obs_source_set_muted(room, true);
    EXPECT_TRUE(waitUntil([&] { return holdReasons().contains("operator-mute"); }, 2000));
}

// The operator switches to another scene collection in a closed night and
// back: OBS destroys every source and loads them again.
TEST_F(HostChangesTest, ACollectionSwitchedAwayAndBackHoldsAndGivesTheNightBack) {
    obs_source_set_muted(room, false);
    closedNight();
    const int epoch = controller->currentEpoch();

    controller->collectionLeaving();
    EXPECT_TRUE(controller->inHold());
    EXPECT_GT(controller->currentEpoch(), epoch);
    EXPECT_TRUE(holdReasons().contains("scene-collection-changed"));
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    const QByteArray atSwitch = journalBytes();

    // OBS unloads the collection and loads another one.
    OBSDataArrayAutoRelease saved = obs_save_sources();
    music = nullptr;
    room = nullptr;
    obs_enum_all_sources(
        [](void*, obs_source_t* source) {
            obs_source_remove(source);
            return true;
        },
        nullptr);
    obs_frontend_set_current_scene(nullptr);
    ASSERT_TRUE(test_support::waitForNoSources(5000));
    frontend_standin::setCollection("Another club");
    controller->collectionLoaded();
    EXPECT_TRUE(holdReasons().contains("scene-collection-other"));
    controller->request({{"op", "resume"}});
    EXPECT_TRUE(controller->inHold());
    EXPECT_FALSE(refusal().isEmpty());
    waitUntil([] { return false; }, 1500);
    EXPECT_EQ(obs_get_source_by_name(ch::kProbeSceneName), nullptr)
        << "nothing of the plug-in's is made in the other collection";
    EXPECT_EQ(journalBytes(), atSwitch) << "nothing saved while the collection was away";

    // And back to the bound collection.
    controller->collectionLeaving();
    // The app keeps what it loads (its scene list, the items' sources).
    std::vector<OBSSourceAutoRelease> loaded;
    obs_load_sources(
        saved,
        [](void* into, obs_source_t* source) {
            static_cast<std::vector<OBSSourceAutoRelease>*>(into)->emplace_back(obs_source_get_ref(source));
        },
        &loaded);
    OBSSourceAutoRelease scene = obs_get_source_by_name(ch::kProbeSceneName);
    ASSERT_TRUE(scene);
    frontend_standin::setCollection("Untitled");
    obs_frontend_set_current_scene(scene);
    controller->collectionLoaded();
    ASSERT_TRUE(waitForEvent("controls-back", 1, 3000));
    music = ch::musicSource();
    room = obs_get_source_by_name(ch::kProbeRoomName);
    ASSERT_TRUE(obs_source_muted(room)) << "still the night's value";

    daybreak("day");
    EXPECT_FALSE(obs_source_muted(room));
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_FALSE(ch::nightCurtainVisible());
    obs_source_set_muted(room, true);
    EXPECT_TRUE(waitUntil([&] { return holdReasons().contains("operator-mute"); }, 2000))
        << "the re-created microphone is watched";

    // The document stayed whole: the next start recovers it (once the last
    // save is on the disk: OBS closing does not wait for a write not begun).
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    restart();
    EXPECT_EQ(own().reason, "settled-HOLD");
    EXPECT_FALSE(own().failed);
    scene = nullptr;
    loaded.clear();
    frontend_standin::setCollection("Untitled");
}

// The operator deletes the plug-in's grayscale filter in the night: HOLD,
// the filter is made anew (another UUID) and taken up, the document follows
// it, and later starts recover instead of failing on the old UUID.
TEST_F(HostChangesTest, ADeletedGrayscaleFilterIsMadeAnewWithoutStrandingTheDocument) {
    obs_source_set_muted(room, false);
    closedNight();
    OBSSourceAutoRelease scene = obs_get_source_by_name(ch::kProbeSceneName);
    {
        OBSSourceAutoRelease filter = obs_source_get_filter_by_name(scene, ch::kNightGrayscaleName);
        ASSERT_TRUE(filter);
        obs_source_filter_remove(scene, filter);
    }
    ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("controlled-source-lost"); }, 1000));
    ASSERT_TRUE(waitForEvent("controls-back", 1, 3000));
    resume();
    daybreak("day");
    EXPECT_FALSE(obs_source_muted(room));
    EXPECT_FALSE(ch::nightCurtainVisible());
    EXPECT_FALSE(own().broken()) << own().reason.toStdString();
    EXPECT_FALSE(holdReasons().contains("ownership-journal-failed")) << holdReasons().join(',').toStdString();
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    {
        OBSSourceAutoRelease filter = obs_source_get_filter_by_name(scene, ch::kNightGrayscaleName);
        ASSERT_TRUE(filter);
        const QJsonObject document = QJsonDocument::fromJson(journalBytes()).object();
        EXPECT_EQ(document.value("binding").toObject().value("filter").toString(), ch::sourceUuid(filter));
    }
    scene = nullptr;

    restart();
    EXPECT_EQ(own().reason, "settled-HOLD");
    EXPECT_FALSE(own().failed);
}

// A damaged document at start: the dock says so in its own words (never as
// a failed write), AUTO is refused, and "start afresh" sets the document
// aside under another name (byte for byte, with the scene's copy beside it)
// and starts a new binding that later starts recover.
TEST_F(HostChangesTest, ADamagedDocumentKeepsItsReasonAndStartingAfreshSetsItAside) {
    const QByteArray damaged = "{\"schema\": 1, \"binding\":";
    {
        QFile file(root + QStringLiteral("/native-ownership.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
    }
    restart();
    EXPECT_EQ(own().reason, "corrupt-journal");
    ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("corrupt-journal"); }, 1000));
    EXPECT_FALSE(holdReasons().contains("ownership-journal-failed")) << holdReasons().join(',').toStdString();
    QJsonObject status = controller->request({{"op", "resume"}});
    EXPECT_TRUE(status.value("hold").toBool());
    EXPECT_EQ(status.value("holdReason").toString(), "corrupt-journal");
    EXPECT_EQ(status.value("holdReasonText").toString(),
              ch::shown(ch::holdReasonText("corrupt-journal", false), ch::moduleText));
    EXPECT_EQ(status.value("autoRefused").toString(),
              ch::moduleText(ch::autoRefusalKey(ch::AutoRefusal::OwnershipGivenUp)))
        << "not shown as a failed write";

    const QJsonObject reply = controller->request({{"op", "start-afresh"}});
    EXPECT_EQ(reply.value("startAfresh").toString(), "started");
    EXPECT_EQ(holdReasons().last(), "operator-start-afresh");
    EXPECT_EQ(own().reason, "new-binding-HOLD");
    const QStringList kept =
        QDir(root).entryList({QStringLiteral("native-ownership.json.set-aside-*")}, QDir::Files, QDir::Name);
    ASSERT_EQ(kept.size(), 2) << kept.join(',').toStdString() << ": the file and the scene's copy";
    EXPECT_EQ(test_support::readFile(root + QLatin1Char('/') + kept.at(0)), damaged) << "kept byte for byte";
    EXPECT_TRUE(kept.at(1).endsWith(QStringLiteral(".scene-copy")));
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    const QJsonObject fresh = QJsonDocument::fromJson(journalBytes()).object();
    EXPECT_EQ(fresh.value("schema").toInt(), 1) << "a new document";
    resume();
    EXPECT_FALSE(controller->inHold());

    restart();
    EXPECT_EQ(own().reason, "settled-HOLD");
    EXPECT_FALSE(own().failed);
}

// A disk so slow that a due proposal waits for its prepared record longer
// than the proposal lives: HOLD says so, nothing is applied late.
TEST_F(HostChangesTest, AProposalKeptWaitingPastItsExpiryHolds) {
    resume();
    const float volume = obs_source_get_volume(music);
    controller->request({{"op", "journal-delay"}, {"milliseconds", 2600}});
    propose(proposal("duck", {{"volume", 0.25},
                              {"due", static_cast<double>(ch::nowMs())},
                              {"expires", static_cast<double>(ch::nowMs() + 2000)}}));
    ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("proposal-late"); }, 5000));
    EXPECT_EQ(count("executed"), 0);
    EXPECT_EQ(count("execution-rejected"), 1);
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), volume);
    controller->request({{"op", "journal-delay"}, {"milliseconds", 0}});
}

// A proposal that expired on its way here (the helper's disk slow under its
// ledger, OBS's user-interface thread stalled): in AUTO its change is lost,
// so HOLD says so instead of dropping it quietly; in HOLD it is refused.
TEST_F(HostChangesTest, AProposalThatArrivesExpiredInAutoHolds) {
    resume();
    const bool roomMuted = obs_source_muted(room);
    propose(proposal("night", {{"action", "phase"},
                               {"night", true},
                               {"mode", "closed"},
                               {"due", static_cast<double>(ch::nowMs() - 2500)},
                               {"expires", static_cast<double>(ch::nowMs() - 500)}}));
    EXPECT_TRUE(controller->inHold());
    EXPECT_EQ(holdReasons(), QStringList{"proposal-late"});
    EXPECT_EQ(controller->status().value("holdReason").toString(), "proposal-late");
    EXPECT_EQ(controller->queuedProposals(), 0);
    ASSERT_EQ(count("proposal-rejected"), 1) << "recorded as every refused arrival is";
    EXPECT_TRUE(events("proposal-rejected").at(0).value("late").toBool());
    EXPECT_EQ(lastEventOf({"proposal-rejected", "hold"}), "hold") << "the refusal first, then the HOLD";
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(count("executed"), 0);
    EXPECT_EQ(obs_source_muted(room), roomMuted);

    // In HOLD the same lateness is an ordinary refusal: no second latch.
    const int epoch = controller->currentEpoch();
    propose(
        proposal("privacy", {{"action", "privacy"}, {"expires", static_cast<double>(ch::nowMs() - 500)}}));
    EXPECT_EQ(controller->currentEpoch(), epoch);
    EXPECT_EQ(count("proposal-rejected"), 2);
}

// What OBS sends out stops showing the closed night: each way ends in HOLD
// at once with its own reason, AUTO is refused until the operator has put it
// right, and daybreak still gives the operator's values back.
TEST_F(HostChangesTest, WhateverTakesTheClosedNightOffAirHoldsAtOnce) {
    obs_source_set_muted(room, false);
    closedNight();
    OBSSourceAutoRelease scene = obs_get_source_by_name(ch::kProbeSceneName);
    ASSERT_TRUE(scene);
    OBSSourceAutoRelease curtain = obs_get_source_by_name(ch::kNightCoverName);
    ASSERT_TRUE(curtain);
    OBSSceneAutoRelease intermission = obs_scene_create("Intermission");
    // Studio mode with "duplicate sources" on: the copy shows copies of the
    // scene's sources, which nothing the plug-in sets reaches.
    OBSSceneAutoRelease copy =
        obs_scene_duplicate(obs_scene_from_source(scene), ch::kProbeSceneName, OBS_SCENE_DUP_PRIVATE_COPY);
    OBSSourceAutoRelease grayFilter =
        obs_source_create("color_filter_v2", "Someone's tint", nullptr, nullptr);
    OBSSourceAutoRelease camera = obs_source_create("color_source", "A new camera", nullptr, nullptr);
    obs_sceneitem_t* cameraItem = nullptr;

    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
        const char* reason;
    };
    const Case cases[] = {
        {"another scene on program",
         [&] { obs_frontend_set_current_scene(obs_scene_get_source(intermission)); },
         [&] { obs_frontend_set_current_scene(scene); }, "night-program-other-scene"},
        {"studio mode's private copy with copies of the sources on program",
         [&] {
             obs_frontend_set_preview_program_mode(true);
             obs_set_output_source(0, obs_scene_get_source(copy));
         },
         [&] {
             obs_frontend_set_preview_program_mode(false);
             obs_set_output_source(0, scene);
         },
         "studio-mode-program-copy"},
        {"a camera added over the curtain",
         [&] { cameraItem = obs_scene_add(obs_scene_from_source(scene), camera); },
         [&] { obs_sceneitem_remove(cameraItem); }, "night-item-over-curtain"},
        {"a filter put on the curtain", [&] { obs_source_filter_add(curtain, grayFilter); },
         [&] { obs_source_filter_remove(curtain, grayFilter); }, "night-curtain-changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(controller->inHold());
        const int holds = count("hold");
        c.change();
        EXPECT_TRUE(waitUntil([&] { return count("hold") > holds; }, 500)) << "HOLD within a few ticks";
        EXPECT_EQ(controller->status().value("holdReason").toString(), QString::fromUtf8(c.reason));
        controller->request({{"op", "resume"}});
        EXPECT_TRUE(controller->inHold()) << "no AUTO while the night is off air";
        EXPECT_FALSE(refusal().isEmpty());
        c.undo();
        ASSERT_TRUE(waitUntil([&] { return count("on-air-again") == count("on-air-fault"); }, 1000));
        resume();
    }

    daybreak("day");
    EXPECT_FALSE(obs_source_muted(room));
    EXPECT_FALSE(ch::nightCurtainVisible());
    EXPECT_EQ(controller->status().value("hold").toBool(), false) << holdReasons().join(',').toStdString();

    // By day another scene on program is the operator's business; studio
    // mode's copy that no night can reach is not.
    obs_frontend_set_current_scene(obs_scene_get_source(intermission));
    waitUntil([] { return false; }, 300);
    EXPECT_FALSE(controller->inHold()) << holdReasons().join(',').toStdString();
    obs_frontend_set_current_scene(scene);
    obs_frontend_set_preview_program_mode(true);
    obs_set_output_source(0, obs_scene_get_source(copy));
    EXPECT_TRUE(waitUntil([&] { return controller->inHold(); }, 500));
    EXPECT_EQ(controller->status().value("holdReason").toString(), "studio-mode-program-copy");
    obs_frontend_set_preview_program_mode(false);
    obs_set_output_source(0, scene);
    obs_source_remove(obs_scene_get_source(intermission));
}

// NTP steps the wall clock: a healthy helper is not taken for silent, a
// queued proposal keeps the interval it was given, and a hung helper is
// still found out after a step back.
TEST_F(HostChangesTest, WallClockStepsMoveNoIntervalOfThePlugIn) {
    resume();
    const int epoch = controller->currentEpoch();
    stepWallClock(10000);
    waitUntil([] { return false; }, 2000);
    EXPECT_FALSE(controller->inHold()) << holdReasons().join(',').toStdString();
    EXPECT_EQ(controller->launchAttempts(), 1);
    EXPECT_EQ(controller->currentEpoch(), epoch);

    // Due in 300 ms and alive for 2 s, on the helper's (stepped) clock; the
    // clock then steps back 10 s, and forward again 20 s.
    propose(proposal("back", {{"volume", 0.5},
                              {"due", static_cast<double>(ch::nowMs() + 300)},
                              {"expires", static_cast<double>(ch::nowMs() + 2000)}}));
    stepWallClock(-10000);
    EXPECT_TRUE(waitUntil([&] { return executed("back"); }, 1500)) << "not held back by the step";
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    propose(proposal("forward", {{"volume", 0.4},
                                 {"due", static_cast<double>(ch::nowMs() + 300)},
                                 {"expires", static_cast<double>(ch::nowMs() + 2000)}}));
    stepWallClock(20000);
    EXPECT_TRUE(waitUntil([&] { return executed("forward"); }, 1500)) << "not expired by the step";
    EXPECT_FALSE(controller->inHold()) << holdReasons().join(',').toStdString();
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.4f);

    stepWallClock(-30000);
    controller->request({{"op", "hang"}});
    EXPECT_TRUE(waitUntil([&] { return holdReasons().contains("heartbeat-timeout"); }, 3000))
        << "a hung helper is found out after a step back";
}

// A second OBS on the same root: it finds the root taken, and never takes
// over the first one's live driver socket.
TEST_F(HostChangesTest, ASecondInstanceFindsTheRootAndTheSocketTaken) {
    ch::RootLock first(root);
    ASSERT_TRUE(first.held());
    {
        ch::RootLock second(root);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.takenByOther());
    }

    ch::DriverServer other(root, [](const QJsonObject&) { return QJsonObject{{"theirs", true}}; });
    EXPECT_NE(other.listen(), ch::DriverServer::Listening::AtPath);
    EXPECT_TRUE(driver({{"op", "status"}}).contains("hold")) << "the first one still answers";
}

// The helper's requests for HOLD: its own failed write (a full disk), a
// module of its own that cannot be used and a credential store out of reach
// are told apart from the backend's refusal, each with a text of its own in
// the dock.
TEST_F(HostChangesTest, TheHelpersOwnFaultsHoldWithTheirOwnReasons) {
    const struct {
        const char* reason;
        const char* latched;
    } cases[] = {{"helper-write-failed", "helper-write-failed"},
                 {"helper-module-unavailable", "helper-module-unavailable"},
                 {"helper-credential-store-unavailable", "helper-credential-store-unavailable"},
                 {"helper-worker-stuck", "helper-worker-stuck"},
                 {"backend-unreachable", "backend-unreachable"},
                 {"backend-clock-off", "backend-clock-off"},
                 {"backend-link-slow", "backend-link-slow"},
                 {nullptr, "backend-authorization-unavailable"},
                 {"operator-HOLD", "backend-authorization-unavailable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : "no reason");
        resume();
        QJsonObject message{{"type", "backend-hold"}, {"session", controller->helperSession()}};
        if (c.reason)
            message.insert("reason", c.reason);
        controller->message(message);
        const QJsonObject status = controller->status();
        EXPECT_TRUE(status.value("hold").toBool());
        EXPECT_EQ(status.value("holdReason").toString(), QString::fromUtf8(c.latched));
        EXPECT_FALSE(status.value("holdReasonText").toString().isEmpty());
        EXPECT_FALSE(status.value("holdReasonText").toString().contains(QString::fromUtf8(c.latched)))
            << "a text of its own, not the code";
    }
}

} // namespace
