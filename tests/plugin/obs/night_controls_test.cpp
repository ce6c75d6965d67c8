#include "controller/controller.hpp"
#include "frontend_standin.hpp"
#include "night/curtain.hpp"
#include "night/night_controls.hpp"
#include "obs/obs-compat.hpp"
#include "scene_fixture.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"
#include "test_support.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>
#include <thread>

using namespace ch;

namespace {

// A prepared probe set-up (music and room audio) and a controller whose night
// controls are under test; operator changes reach its log.
class NightTest : public SceneTest {
protected:
    // The sources have to exist before the controller is built and before they are looked up by
    // name. The base set-up goes first because root is used from the first line on.
    void SetUp() override {
        SceneTest::SetUp();
        writeWav("tone.wav");
        writeWav("room-tone.wav");
        ASSERT_TRUE(prepareSources(root, 4100, QStringLiteral("cap")));
        controller = std::make_unique<Controller>(root);
        music = source(kProbeMusicName);
        room = source(kProbeRoomName);
        scene = source(kProbeSceneName);
    }
    void TearDown() override {
        // The controller goes first, while the sources it watches still exist. The references are
        // dropped before the base tears the scene down, as a held reference would keep a source
        // alive past it.
        controller.reset();
        music = nullptr;
        room = nullptr;
        scene = nullptr;
        SceneTest::TearDown();
    }

    NightControls& night() { return controller->night(); }
    // Reads the log file anew on each call, so the result covers the whole test up to now and
    // back() is the latest change.
    std::vector<QJsonObject> effects() const {
        return test_support::eventsNamed(test_support::readRecords(root + QStringLiteral("/native.jsonl")),
                                         QStringLiteral("manual-effect"));
    }
    // Lets posted reports run, then the number handled.
    int reported() {
        // The condition is never true, so the wait lasts its full 50 ms. Stopping at the first
        // report would miss a second one that should not be there.
        test_support::waitUntil([] { return false; }, 50);
        return static_cast<int>(effects().size());
    }
    // Looks the filter up on each call and returns an owned reference, null when the scene has no
    // filter of that name. A test therefore sees the present state and not that of an earlier
    // lookup.
    OBSSourceAutoRelease filter() { return obs_source_get_filter_by_name(scene, kNightGrayscaleName); }
    bool curtainShown() { return nightCurtainVisible(); }

    std::unique_ptr<Controller> controller;
    OBSSourceAutoRelease music, room, scene;
};

} // namespace

TEST_F(NightTest, PrepareWatchesEverythingOnceAndCreatesTheFilter) {
    ASSERT_TRUE(night().prepare());
    // Preparing again has to succeed without a second set of inputs or connections. The input
    // count just below and the single mute report at the end both depend on that.
    ASSERT_TRUE(night().prepare());
    EXPECT_EQ(night().inputCount(), 2);
    OBSSourceAutoRelease grayscale = filter();
    ASSERT_TRUE(grayscale);
    EXPECT_EQ(ownerMarker(grayscale), QString::fromUtf8(kNightMarker));
    // The filter is created switched off, so preparing for the night does not change the picture.
    EXPECT_FALSE(obs_source_enabled(grayscale));

    const QJsonObject status = night().status();
    EXPECT_EQ(status.value(QStringLiteral("audio")).toArray().size(), 2);
    EXPECT_TRUE(status.value(QStringLiteral("filterPresent")).toBool());
    EXPECT_FALSE(status.value(QStringLiteral("grayscale")).toBool());
    // Saturation -1 takes all colour out of the picture. ApplyRefusesAndChangesNothing shows that
    // another value, -0.5, makes apply() refuse.
    EXPECT_EQ(status.value(QStringLiteral("saturation")).toDouble(), -1.0);
    EXPECT_FALSE(status.value(QStringLiteral("cover")).toBool());

    // One connection per object: one report per change.
    obs_source_set_muted(room, true);
    EXPECT_EQ(reported(), 1);
    const QJsonObject effect = effects().back();
    EXPECT_EQ(effect.value(QStringLiteral("uuid")).toString(), sourceUuid(room));
    EXPECT_EQ(effect.value(QStringLiteral("field")).toString(), QStringLiteral("mute"));
}

// Each case makes one change on top of the state the earlier cases left, so their order matters:
// the curtain is shown before it is dragged, and disabled last.
TEST_F(NightTest, WhatIsReportedAndWhatIsNot) {
    ASSERT_TRUE(night().prepare());
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* uuid; // null: the source's UUID is not checked
        const char* field;
    } cases[] = {
        {"music volume", [&] { obs_source_set_volume(music, 0.5f); }, nullptr, "volume"},
        {"filter enabled", [&] { obs_source_set_enabled(filter(), true); }, nullptr, "filter"},
        {"curtain shown", [&] { obs_sceneitem_set_visible(item(scene, kNightCoverName), true); },
         "night-curtain", "cover"},
        {"curtain dragged (one placement, however often libobs recomputes it)",
         [&] {
             vec2 moved;
             vec2_set(&moved, 40, 30);
             obs_sceneitem_set_pos(item(scene, kNightCoverName), &moved);
             obs_sceneitem_force_update_transform(item(scene, kNightCoverName));
         },
         "night-curtain", "cover"},
        {"curtain disabled",
         [&] { obs_source_set_enabled(OBSSourceAutoRelease(source(kNightCoverName)), false); }, nullptr,
         "cover-style"},
    };
    // The running total the log must hold. It grows by one with each case, so it is 5 after the
    // five cases and stays the reference for the checks after the loop.
    int expected = 0;
    for (const Case& c : cases) {
        c.change();
        ++expected;
        // An exact count catches both a lost report and a doubled one. The field is then read from
        // the last record, which is the one this case added.
        EXPECT_EQ(reported(), expected) << c.what;
        EXPECT_EQ(effects().back().value(QStringLiteral("field")).toString(), QString::fromUtf8(c.field))
            << c.what;
        if (c.uuid) {
            EXPECT_EQ(effects().back().value(QStringLiteral("uuid")).toString(), QString::fromUtf8(c.uuid));
        }
    }

    // Another item of the scene, the plug-in's own changes, and libobs
    // recomputing the curtain's transform without a new placement: nothing.
    obs_sceneitem_set_visible(item(scene, kProbeGraphicName), false);
    obs_sceneitem_force_update_transform(item(scene, kNightCoverName));
    // Reads the position the drag left, (40, 30), and sets it again. libobs gets a call to place
    // the item, but the placement is the same as before.
    vec2 same;
    obs_sceneitem_get_pos(item(scene, kNightCoverName), &same);
    obs_sceneitem_set_pos(item(scene, kNightCoverName), &same);
    // While selfChange is set, a change counts as the plug-in's own. It is cleared right after the
    // mute, so that the next change counts as the operator's again.
    controller->selfChange = true;
    obs_source_set_muted(music, true);
    controller->selfChange = false;
    EXPECT_EQ(reported(), expected);

    // A change on another thread is reported once, handled on this one.
    std::thread other([&] { obs_source_set_muted(room, true); });
    // libobs raises the mute signal inside the call that sets it, so after the join the signal has
    // been sent and only its posted report is still to be handled here.
    other.join();
    EXPECT_TRUE(
        test_support::waitUntil([&] { return static_cast<int>(effects().size()) == expected + 1; }, 2000));
    // waitUntil() returned as soon as the total reached 6. This second look gives a duplicate
    // another 50 ms to turn up.
    EXPECT_EQ(reported(), expected + 1);
    EXPECT_EQ(controller->pendingOperatorChanges(), 0);
}

// Makes three changes, a mute, the filter switched on and the curtain shown, each of which gives a
// report while the watchers are connected.
TEST_F(NightTest, DisconnectStopsEveryReport) {
    ASSERT_TRUE(night().prepare());
    night().disconnect();
    obs_source_set_muted(room, true);
    obs_source_set_enabled(filter(), true);
    obs_sceneitem_set_visible(item(scene, kNightCoverName), true);
    EXPECT_EQ(reported(), 0);
    // disconnect() also lets go of the watched inputs: the status no longer lists any audio, where
    // it had two entries after prepare().
    EXPECT_TRUE(night().status().value(QStringLiteral("audio")).toArray().isEmpty());
}

// Each part undoes its obstacle before the next one starts, so that every refusal has a single
// cause. A leftover foreign filter, for one, would make the later checks pass for the wrong
// reason.
TEST_F(NightTest, PrepareRefusesWhatIsNotReady) {
    // The operator's own filter of the grayscale name is left alone.
    {
        OBSDataAutoRelease settings = obs_data_create();
        // Has the name and the type of a colour filter but no owner marker. prepare() must go by
        // the marker and not by the name, and must not put its own marker on the filter.
        OBSSourceAutoRelease foreign =
            obs_source_create("color_filter_v2", kNightGrayscaleName, settings, nullptr);
        obs_source_filter_add(scene, foreign);
        EXPECT_FALSE(night().prepare());
        EXPECT_TRUE(ownerMarker(foreign).isEmpty());
        obs_source_filter_remove(scene, foreign);
    }
    // A room audio without the probe marker.
    setOwnerMarker(room, "someone else");
    EXPECT_FALSE(night().prepare());
    setOwnerMarker(room, kProbeMarker);
    // Only one controlled audio source left (the room is no longer found).
    obs_source_set_name(room, "Renamed room");
    EXPECT_FALSE(night().prepare());
}

// In club mode the sources come from the bindings by UUID. An image source has no audio, so it
// exists and is found, yet prepare() has to refuse it as an audio source.
TEST_F(NightTest, ClubPrepareNeedsAudioFromEveryBoundSource) {
    OBSDataAutoRelease empty = obs_data_create();
    OBSSourceAutoRelease picture = obs_source_create("image_source", "Camera still", empty, nullptr);
    const QByteArray config =
        QJsonDocument(
            QJsonObject{{QStringLiteral("bindings"),
                         QJsonObject{{QStringLiteral("sceneUUID"), sourceUuid(scene)},
                                     {QStringLiteral("musicUUID"), sourceUuid(music)},
                                     {QStringLiteral("audioUUIDs"), QJsonArray{sourceUuid(picture)}}}}})
            .toJson();
    loadBindings(config.constData());
    EXPECT_FALSE(night().prepare());
    // The loaded bindings belong to no fixture object, so they would outlast this test. Clearing
    // them lets the next test start from the probe names again.
    loadBindings(nullptr);
}

// The two sources start the night in different states, music audible and room muted, so giving
// back one value for both would fail.
TEST_F(NightTest, ClosedNightAndDaybreakGiveTheOperatorsValuesBack) {
    ASSERT_TRUE(night().prepare());
    obs_source_set_muted(room, true); // muted by the operator before the night
    // Handles the report of the room's mute before the night starts. The log then holds one
    // record, and that same 1 is expected after apply().
    reported();

    QJsonObject result = night().apply(true, QStringLiteral("closed"));
    EXPECT_TRUE(result.value(QStringLiteral("success")).toBool());
    EXPECT_TRUE(result.value(QStringLiteral("cover")).toBool());
    EXPECT_TRUE(obs_source_muted(music));
    EXPECT_TRUE(obs_source_muted(room));
    // A closed night hides the picture behind the curtain and leaves the filter off. An open night
    // does the reverse.
    EXPECT_FALSE(obs_source_enabled(filter()));
    // libobs draws the items of a scene in order, so the last one covers the others. The curtain
    // only hides the picture from that place.
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)).last(), QString::fromUtf8(kNightCoverName));
    const int before = reported();
    EXPECT_EQ(before, 1) << "the plug-in's own changes are not reported";

    // Again: nothing new captured.
    EXPECT_TRUE(night().apply(true, QStringLiteral("closed")).value(QStringLiteral("success")).toBool());
    // These are the values from before the first apply(). A second capture would have read the
    // night's own state: music true in place of false, and curtain true in place of false.
    EXPECT_EQ(night().checkpoint(),
              (QJsonObject{{QStringLiteral("mutes"),
                            QJsonObject{{sourceUuid(music), false}, {sourceUuid(room), true}}},
                           {QStringLiteral("filter"), false},
                           {QStringLiteral("curtain"), false}}));

    result = night().apply(false, QStringLiteral("closed"));
    EXPECT_TRUE(result.value(QStringLiteral("success")).toBool());
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_TRUE(obs_source_muted(room)) << "muted before the night, muted after it";
    EXPECT_FALSE(curtainShown());
    // Daybreak drops the baselines once they are given back, so the next night captures fresh
    // ones. The "mutes" key stays, with an empty object.
    EXPECT_EQ(night().checkpoint(), (QJsonObject{{QStringLiteral("mutes"), QJsonObject()}}));
}

// An open night keeps the picture visible in gray: filter on, curtain hidden. A change the
// operator makes meanwhile takes the place of the value captured at its start.
TEST_F(NightTest, OpenNightAndAnOperatorChangeDuringIt) {
    ASSERT_TRUE(night().prepare());
    QJsonObject result = night().apply(true, QStringLiteral("open"));
    EXPECT_TRUE(result.value(QStringLiteral("success")).toBool());
    EXPECT_FALSE(curtainShown());
    EXPECT_TRUE(obs_source_enabled(filter()));
    EXPECT_TRUE(result.value(QStringLiteral("grayscale")).toBool());

    // The operator unmutes the room during the night: reported, adopted.
    obs_source_set_muted(room, false);
    // The one record is the operator's unmute. What apply() changed itself has added none.
    EXPECT_EQ(reported(), 1);
    // The fallback is true, so a missing entry would fail here: the room must still be held, with
    // the value false.
    EXPECT_FALSE(
        night().checkpoint().value(QStringLiteral("mutes")).toObject().value(sourceUuid(room)).toBool(true));

    night().apply(false, QStringLiteral("open"));
    EXPECT_FALSE(obs_source_muted(room)) << "the operator's latest choice";
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_FALSE(obs_source_enabled(filter()));
}

TEST_F(NightTest, ApplyRefusesAndChangesNothing) {
    ASSERT_TRUE(night().prepare());
    // The mode has to match exactly. An empty one, a wrong capital letter and an unknown word are
    // all refused before the first change, which the music's mute shows.
    for (const char* mode : {"", "Open", "dusk"}) {
        EXPECT_FALSE(night().apply(true, QString::fromUtf8(mode)).value(QStringLiteral("success")).toBool())
            << mode;
        EXPECT_FALSE(obs_source_muted(music)) << mode;
    }
    // The operator edits the filter's saturation: refused from then on.
    OBSSourceAutoRelease grayscale = filter();
    // The settings object belongs to the live filter. obs_source_update() is what makes the filter
    // take up the new value.
    OBSDataAutoRelease settings = obs_source_get_settings(grayscale);
    obs_data_set_double(settings, "saturation", -0.5);
    obs_source_update(grayscale, settings);
    // A closed night does not switch the filter on, yet it is refused as well: the filter has to
    // be as prepared in either mode.
    const QJsonObject result = night().apply(true, QStringLiteral("closed"));
    EXPECT_FALSE(result.value(QStringLiteral("success")).toBool());
    // The result carries the value found in OBS, -0.5, and not the -1 that is required, so the
    // operator's edit can be seen in the refusal.
    EXPECT_EQ(result.value(QStringLiteral("saturation")).toDouble(), -0.5);
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_FALSE(curtainShown());
    // A refusal must hold no baselines either. Otherwise a later daybreak would give back values
    // for a night that never began.
    EXPECT_EQ(night().checkpoint(), (QJsonObject{{QStringLiteral("mutes"), QJsonObject()}}));
}

// protect() shows the curtain without starting a night. It holds the curtain's earlier state,
// hidden, and the daybreak that follows gives that back although no night was applied.
TEST_F(NightTest, PrivacyCoverThenDaybreakRestoresTheCurtain) {
    ASSERT_TRUE(night().prepare());
    QJsonObject result = night().protect();
    EXPECT_TRUE(result.value(QStringLiteral("success")).toBool());
    EXPECT_TRUE(curtainShown());
    EXPECT_FALSE(obs_source_muted(music)) << "the cover changes nothing else";
    EXPECT_EQ(reported(), 0);
    night().apply(false, QStringLiteral("open"));
    EXPECT_FALSE(curtainShown());

    // A curtain that is not ready is not shown.
    OBSSourceAutoRelease curtain = source(kNightCoverName);
    // A disabled source draws nothing, so its item could be visible in the scene without covering
    // anything. protect() has to report failure and leave it hidden.
    obs_source_set_enabled(curtain, false);
    EXPECT_FALSE(night().protect().value(QStringLiteral("success")).toBool());
    EXPECT_FALSE(curtainShown());
}

TEST_F(NightTest, CheckpointRestoreAndStage) {
    ASSERT_TRUE(night().prepare());
    EXPECT_EQ(night().checkpoint(), (QJsonObject{{QStringLiteral("mutes"), QJsonObject()}}));

    night().stage(ch::readProposal(
        {{QStringLiteral("action"), QStringLiteral("phase")}, {QStringLiteral("night"), false}}));
    EXPECT_EQ(night().checkpoint().size(), 1) << "a day phase captures nothing";
    night().stage(ch::readProposal({{QStringLiteral("action"), QStringLiteral("privacy")}}));
    EXPECT_EQ(night().checkpoint(),
              (QJsonObject{{QStringLiteral("mutes"), QJsonObject()}, {QStringLiteral("curtain"), false}}));
    obs_source_set_muted(room, true);
    night().stage(ch::readProposal(
        {{QStringLiteral("action"), QStringLiteral("phase")}, {QStringLiteral("night"), true}}));
    const QJsonObject saved = night().checkpoint();
    EXPECT_EQ(saved.value(QStringLiteral("mutes")).toObject().value(sourceUuid(room)).toBool(), true);
    EXPECT_TRUE(saved.contains(QStringLiteral("filter")));

    night().restore(QJsonObject());
    EXPECT_EQ(night().checkpoint(), (QJsonObject{{QStringLiteral("mutes"), QJsonObject()}}));
    night().restore(saved);
    EXPECT_EQ(night().checkpoint(), saved);
    // Wrong types read as false; unknown keys are ignored.
    night().restore(QJsonObject{
        {QStringLiteral("mutes"), QJsonObject{{sourceUuid(room), 1}, {QStringLiteral("x"), true}}},
        {QStringLiteral("curtain"), QStringLiteral("yes")}});
    EXPECT_EQ(night().checkpoint(),
              (QJsonObject{{QStringLiteral("mutes"), QJsonObject{{sourceUuid(room), false}}},
                           {QStringLiteral("curtain"), false}}));

    // Only held baselines are replaced by an operator's change.
    night().operatorChange(QStringLiteral("no-such-uuid"), QStringLiteral("mute"));
    night().operatorChange(sourceUuid(music), QStringLiteral("mute"));
    EXPECT_FALSE(night().checkpoint().value(QStringLiteral("mutes")).toObject().contains(sourceUuid(music)));
}

TEST_F(NightTest, StatusWithoutTheFilter) {
    ASSERT_TRUE(night().prepare());
    obs_source_filter_remove(scene, filter());
    const QJsonObject status = night().status();
    EXPECT_FALSE(status.value(QStringLiteral("filterPresent")).toBool());
    // Without the filter both keys are left out, so a reader can tell a missing filter from one
    // that is switched off.
    EXPECT_FALSE(status.contains(QStringLiteral("grayscale")));
    EXPECT_FALSE(status.contains(QStringLiteral("saturation")));
}

// Club mode: the operator switched program to another scene during a closed
// night. The curtain is no longer ready to cover anything, but daybreak still
// gives every microphone, the filter and the curtain back.
TEST_F(SceneTest, DaybreakGivesTheOperatorsValuesBackWhateverIsOnProgram) {
    OBSSceneAutoRelease intermission = obs_scene_create("Intermission");
    Club club;
    ASSERT_NO_FATAL_FAILURE(bindClub(club));
    obs_scene_t* cameras = club.cameras;
    obs_source_t* music = club.music;
    obs_source_t* mic = club.mic;
    obs_frontend_set_current_scene(obs_scene_get_source(cameras));
    {
        Controller controller(root);
        NightControls& night = controller.night();
        ASSERT_TRUE(night.prepare());
        obs_source_set_muted(mic, true); // the operator's own choice before the night
        ASSERT_TRUE(night.apply(true, QStringLiteral("closed")).value(QStringLiteral("success")).toBool());
        EXPECT_TRUE(obs_source_muted(music));
        EXPECT_TRUE(nightCurtainVisible());

        obs_frontend_set_current_scene(obs_scene_get_source(intermission));
        ASSERT_FALSE(nightCurtainReady());
        EXPECT_FALSE(night.apply(true, QStringLiteral("closed")).value(QStringLiteral("success")).toBool())
            << "covering still needs a ready curtain";
        const QJsonObject day = night.apply(false, QStringLiteral("closed"));
        EXPECT_TRUE(day.value(QStringLiteral("success")).toBool());
        EXPECT_FALSE(obs_source_muted(music)) << "the music came back";
        EXPECT_TRUE(obs_source_muted(mic)) << "muted before the night, muted after it";
        EXPECT_FALSE(nightCurtainVisible());
        EXPECT_EQ(night.checkpoint(), (QJsonObject{{QStringLiteral("mutes"), QJsonObject()}}));
    }
    obs_frontend_set_current_scene(nullptr);
    loadBindings(nullptr);
    for (obs_source_t* source :
         {music, mic, obs_scene_get_source(cameras), obs_scene_get_source(intermission)})
        obs_source_remove(source);
}

// Club mode, a closed night on air, then what OBS sends out changes under the
// curtain: the facts the on-air watch reads say so, each in its own way (a
// picture put over the curtain, the scene itself off program). A curtain that
// no longer covers the canvas is nightCurtainReady's, tested with the curtain.
TEST_F(SceneTest, TheOnAirFactsFollowWhatOBSSendsOut) {
    Club club;
    ASSERT_NO_FATAL_FAILURE(bindClub(club));
    obs_scene_t* cameras = club.cameras;
    obs_source_t* music = club.music;
    obs_source_t* mic = club.mic;
    obs_frontend_set_current_scene(obs_scene_get_source(cameras));
    {
        Controller controller(root);
        NightControls& night = controller.night();
        ASSERT_TRUE(night.prepare());
        ASSERT_TRUE(night.apply(true, QStringLiteral("closed")).value(QStringLiteral("success")).toBool());
        EXPECT_EQ(night.cover(), NightCover::Curtain);
        EXPECT_EQ(onAirFault(night.cover(), night.onAir()), QString()) << "the night on air";

        OBSDataAutoRelease green = obs_data_create();
        obs_data_set_int(green, "width", 320);
        obs_data_set_int(green, "height", 180);
        OBSSourceAutoRelease camera = obs_source_create("color_source", "Late camera", green, nullptr);
        obs_sceneitem_t* item = obs_scene_add(cameras, camera);
        EXPECT_FALSE(night.onAir().curtainOnTop) << "a picture over the curtain";
        EXPECT_EQ(onAirFault(night.cover(), night.onAir()), QStringLiteral("night-item-over-curtain"));
        obs_sceneitem_set_visible(item, false);
        EXPECT_TRUE(night.onAir().curtainOnTop) << "hidden, it draws nothing";
        obs_sceneitem_remove(item);
        obs_source_remove(camera);

        obs_frontend_set_current_scene(nullptr);
        EXPECT_FALSE(night.onAir().programIsBroadcastScene);
        EXPECT_EQ(onAirFault(night.cover(), night.onAir()), QStringLiteral("night-program-other-scene"));

        EXPECT_TRUE(night.apply(false, QStringLiteral("closed")).value(QStringLiteral("success")).toBool());
        EXPECT_EQ(night.cover(), NightCover::None);
        EXPECT_EQ(onAirFault(night.cover(), night.onAir()), QString()) << "by day nothing to keep on air";
    }
    loadBindings(nullptr);
    for (obs_source_t* source : {music, mic, obs_scene_get_source(cameras)})
        obs_source_remove(source);
}
