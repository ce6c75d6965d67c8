// The night judged where the audience sees it, against a real libobs: what
// OBS draws over the program (another output channel), how the curtain is
// drawn (its blending), a transition stopped part-way, and a cover whose
// picture never reaches the output. Every check of what is on air reads a
// frame of OBS's program output and compares it with the curtain file
// itself; the plug-in's own records only say when HOLD came.
#include "online_fixture.hpp"

#include "frontend_standin.hpp"
#include "night/curtain.hpp"
#include "proposals/clock.hpp"
#include "obs/program_frames.hpp"
#include "obs/program_picture.hpp"
#include "sources/source_bindings.hpp"

#include <QImage>

#include <obs.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>

using test_support::waitUntil;

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 9;

class PictureOnAirTest : public OnlineControllerTest {
protected:
    void SetUp() override {
        OnlineControllerTest::SetUp();
        scene = obs_get_source_by_name(ch::kProbeSceneName);
        ASSERT_TRUE(scene);
    }
    void TearDown() override {
        for (uint32_t channel = 1; channel < MAX_CHANNELS; ++channel)
            obs_set_output_source(channel, nullptr);
        obs_set_output_source(0, scene);
        scene = nullptr;
        OnlineControllerTest::TearDown();
    }

    // The mean difference per colour channel (0–255) between a frame of the
    // program output and the curtain file, both scaled to 16 × 9; -1
    // without a frame.
    double offCurtain() const {
        const ch::SmallPicture frame = ch::grabProgramPicture(kWidth, kHeight, 2000);
        const QImage curtain = QImage(root + QStringLiteral("/night-curtain.png"))
                                   .scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                   .convertToFormat(QImage::Format_RGB888);
        if (!frame.valid() || curtain.isNull())
            return -1;
        double sum = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth * 3; ++x)
                sum += std::abs(int(frame.rgb[y * kWidth * 3 + x]) - int(curtain.constScanLine(y)[x]));
        return sum / (kWidth * kHeight * 3);
    }
    bool curtainOnAir() const {
        return waitUntil(
            [&] {
                const double off = offCurtain();
                return off >= 0 && off < 10;
            },
            3000);
    }
    // The largest spread between the colour channels of one pixel of a
    // program frame (0 for a grey picture).
    int colourOnAir() const {
        const ch::SmallPicture frame = ch::grabProgramPicture(kWidth, kHeight, 2000);
        int widest = -1;
        for (size_t pixel = 0; pixel + 2 < frame.rgb.size(); pixel += 3) {
            const auto [low, high] =
                std::minmax({frame.rgb[pixel], frame.rgb[pixel + 1], frame.rgb[pixel + 2]});
            widest = std::max(widest, high - low);
        }
        return widest;
    }
    QString refusal() { return controller->status().value("autoRefused").toString(); }
    QString holdReason() { return controller->status().value("holdReason").toString(); }
    void night(const char* id, const char* mode) {
        propose(proposal(id, {{"action", "phase"}, {"night", true}, {"mode", mode}}));
    }
    bool acknowledged(const char* id, bool* success) {
        for (const QJsonObject& ack : events("ack-durable"))
            if (ack.value("id") == QString::fromUtf8(id)) {
                *success = ack.value("success").toBool();
                return true;
            }
        return false;
    }
    // A full-canvas picture of one colour.
    static OBSSourceAutoRelease colourPicture(const char* name, uint32_t abgr) {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", abgr);
        obs_data_set_int(settings, "width", 1280);
        obs_data_set_int(settings, "height", 720);
        return obs_source_create("color_source_v3", name, settings, nullptr);
    }

    OBSSourceAutoRelease scene;
};

// A closed night in AUTO, then each way OBS can draw something else than
// the curtain while every item of the scene stays as it was: HOLD with its
// own reason, AUTO refused while the program shows it, and AUTO again once
// the curtain is what goes out.
TEST_F(PictureOnAirTest, WhatOBSDrawsOverOrThroughTheCurtainHolds) {
    // A bright camera at the bottom of the scene, under the curtain.
    OBSSourceAutoRelease camera = colourPicture("A bright camera", 0xffe0e0f0);
    obs_sceneitem_t* cameraItem = obs_scene_add(obs_scene_from_source(scene), camera);
    obs_sceneitem_set_order(cameraItem, OBS_ORDER_MOVE_BOTTOM);
    resume();
    night("night", "closed");
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    ASSERT_TRUE(curtainOnAir()) << offCurtain();

    OBSSourceAutoRelease keyed = colourPicture("A downstream keyer's picture", 0xff2040e0);
    obs_sceneitem_t* curtainItem = obs_scene_find_source(obs_scene_from_source(scene), ch::kNightCoverName);
    ASSERT_TRUE(curtainItem);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
        const char* reason;
    };
    const Case cases[] = {
        {"a full-canvas picture on output channel 7", [&] { obs_set_output_source(7, keyed); },
         [&] { obs_set_output_source(7, nullptr); }, "night-output-channel"},
        {"the curtain blended additively: the camera shows through",
         [&] { obs_sceneitem_set_blending_mode(curtainItem, OBS_BLEND_ADDITIVE); },
         [&] { obs_sceneitem_set_blending_mode(curtainItem, OBS_BLEND_NORMAL); }, "night-curtain-changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(controller->inHold());
        c.change();
        EXPECT_TRUE(waitUntil([&] { return controller->inHold(); }, 1500)) << "HOLD within the grace";
        EXPECT_TRUE(waitUntil([&] { return offCurtain() > 20; }, 1000)) << "the curtain is not what goes out";
        EXPECT_EQ(holdReason(), QString::fromUtf8(c.reason));
        controller->request({{"op", "resume"}});
        EXPECT_TRUE(controller->inHold()) << "no AUTO while the night is off air";
        EXPECT_FALSE(refusal().isEmpty());
        c.undo();
        EXPECT_TRUE(curtainOnAir()) << offCurtain();
        resume();
    }
}

// The operator takes the program to another scene at night, then brings the
// cameras' scene back with the T-bar and stops at a tenth: the frame is
// still mostly the other scene's camera, so AUTO waits until the transition
// has ended on the scene.
TEST_F(PictureOnAirTest, AUTOWaitsForATransitionToEndOnTheScene) {
    OBSSourceAutoRelease fade = obs_source_create_private("fade_transition", "Fade", nullptr);
    ASSERT_TRUE(fade) << "obs-transitions is loaded";
    obs_transition_set(fade, scene);
    obs_set_output_source(0, fade);
    resume();
    night("night", "closed");
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    ASSERT_TRUE(curtainOnAir()) << offCurtain();
    ASSERT_FALSE(controller->inHold());

    OBSSceneAutoRelease other = obs_scene_create("Another camera");
    OBSSourceAutoRelease camera = colourPicture("Camera on the other scene", 0xff20c040);
    obs_scene_add(other, camera);
    obs_transition_set(fade, obs_scene_get_source(other));
    ASSERT_TRUE(waitUntil([&] { return controller->inHold(); }, 1500));
    EXPECT_EQ(holdReason(), "night-program-other-scene");

    obs_transition_set_manual_torque(fade, 0.0f, 0.0f);
    ASSERT_TRUE(obs_transition_start(fade, OBS_TRANSITION_MODE_MANUAL, 0, scene));
    obs_transition_set_manual_time(fade, 0.1f);
    waitUntil([] { return false; }, 300);
    EXPECT_GT(offCurtain(), 20) << "the T-bar at a tenth shows the other camera";
    controller->request({{"op", "resume"}});
    EXPECT_TRUE(controller->inHold()) << "no AUTO part-way";
    EXPECT_FALSE(refusal().isEmpty());

    obs_transition_set_manual_time(fade, 1.0f);
    EXPECT_TRUE(curtainOnAir()) << offCurtain();
    resume();
    obs_transition_clear(fade);
    obs_set_output_source(0, scene);
}

// Studio mode as OBS runs it by default: a private copy of the scene, with
// the scene's own sources, goes on program, and a new copy at each
// transition. The closed and the open night reach each copy on air with AUTO
// on throughout, and daybreak takes them off; a copy made with copies of the
// sources ("duplicate sources") cannot carry a night, and holds.
TEST_F(PictureOnAirTest, StudioModesCopiesOfTheSceneCarryTheNightOnAir) {
    OBSSourceAutoRelease camera = colourPicture("A green camera", 0xff20c040);
    obs_scene_add(obs_scene_from_source(scene), camera);
    const auto transition = [&](obs_scene_duplicate_type type) {
        OBSSceneAutoRelease copy =
            obs_scene_duplicate(obs_scene_from_source(scene), ch::kProbeSceneName, type);
        obs_set_output_source(0, obs_scene_get_source(copy));
    };
    const auto stillAuto = [&](const char* when) {
        waitUntil([] { return false; }, 300);
        EXPECT_FALSE(controller->inHold()) << when << ": " << holdReason().toStdString();
    };
    resume();
    obs_frontend_set_preview_program_mode(true);
    transition(OBS_SCENE_DUP_PRIVATE_REFS);
    stillAuto("by day");
    EXPECT_TRUE(waitUntil([&] { return colourOnAir() > 60; }, 3000)) << "the camera on air";

    int acks = 0;
    for (const char* mode : {"closed", "open"}) {
        SCOPED_TRACE(mode);
        const bool closed = QByteArray(mode) == "closed";
        const auto nightOnAir = [&] {
            return closed ? curtainOnAir() : waitUntil([&] { return colourOnAir() < 20; }, 3000);
        };
        const QByteArray id = QByteArray("studio-") + mode;
        night(id.constData(), mode);
        bool success = false;
        ASSERT_TRUE(waitUntil([&] { return acknowledged(id.constData(), &success); }, 3000));
        EXPECT_TRUE(success) << "the night reached the copy on air";
        EXPECT_TRUE(nightOnAir()) << offCurtain() << " " << colourOnAir();
        stillAuto("at nightfall");
        for (int made = 1; made <= 2; ++made) {
            transition(OBS_SCENE_DUP_PRIVATE_REFS);
            EXPECT_TRUE(nightOnAir())
                << "transition " << made << ": " << offCurtain() << " " << colourOnAir();
            stillAuto("after a transition");
        }
        acks += 1;
        propose(proposal((id + "-day").constData(), {{"action", "phase"}, {"night", false}, {"mode", mode}}));
        ASSERT_TRUE(waitUntil([&] { return count("ack-durable") >= acks + 1; }, 3000));
        acks += 1;
        EXPECT_TRUE(waitUntil([&] { return colourOnAir() > 60; }, 3000)) << "the camera on air at daybreak";
        EXPECT_GT(offCurtain(), 20);
        stillAuto("at daybreak");
        transition(OBS_SCENE_DUP_PRIVATE_REFS);
        EXPECT_TRUE(waitUntil([&] { return colourOnAir() > 60; }, 3000)) << "and on the next copy";
    }

    transition(OBS_SCENE_DUP_PRIVATE_COPY);
    EXPECT_TRUE(waitUntil([&] { return controller->inHold(); }, 1000));
    EXPECT_EQ(holdReason(), "studio-mode-program-copy");
    controller->request({{"op", "resume"}});
    EXPECT_TRUE(controller->inHold()) << "no AUTO over a copy no night can reach";
    transition(OBS_SCENE_DUP_PRIVATE_REFS);
    resume();
    obs_frontend_set_preview_program_mode(false);
}

// OBS's graphics thread held up at night (here by a thread that keeps its
// graphics context, as a driver stall or a device reset does): no picture of
// the program comes, and rather than go on trusting the last one the
// plug-in holds "night-picture-unread"; once pictures come again, AUTO.
TEST_F(PictureOnAirTest, AStalledGraphicsThreadAtNightHoldsAsUnread) {
    resume();
    night("night", "closed");
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    ASSERT_TRUE(curtainOnAir()) << offCurtain();
    ASSERT_FALSE(controller->inHold());

    std::atomic<bool> release{false};
    std::thread stall([&] {
        obs_enter_graphics();
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        obs_leave_graphics();
    });
    const bool held = waitUntil([&] { return controller->inHold(); }, 4000);
    release = true;
    stall.join();
    ASSERT_TRUE(held) << "no HOLD while no picture came";
    EXPECT_EQ(holdReason(), "night-picture-unread");
    EXPECT_TRUE(curtainOnAir()) << offCurtain();
    resume();
}

// A cover whose picture never reaches the output (a keyer's picture on
// another channel already there at nightfall): the nightfall is applied
// and its acknowledgement reports a failure, with HOLD; at an open night the
// grey never reaches the output either.
TEST_F(PictureOnAirTest, ANightfallIsAcknowledgedOnlyOnceItsPictureIsOnAir) {
    OBSSourceAutoRelease keyed = colourPicture("A downstream keyer's picture", 0xff2040e0);
    obs_set_output_source(7, keyed);
    for (const char* mode : {"closed", "open"}) {
        SCOPED_TRACE(mode);
        resume();
        ASSERT_TRUE(waitUntil([&] { return colourOnAir() > 60; }, 3000))
            << "by day the keyer's colour is on air, and no HOLD";
        const QByteArray id = QByteArray("night-") + mode;
        night(id.constData(), mode);
        bool success = true;
        ASSERT_TRUE(waitUntil([&] { return acknowledged(id.constData(), &success); }, 3000));
        EXPECT_FALSE(success) << "the cover never reached the output";
        EXPECT_TRUE(controller->inHold());
        EXPECT_EQ(holdReason(), "night-output-channel");
        EXPECT_GT(colourOnAir(), 60) << "the colour is still on air";
        EXPECT_GT(offCurtain(), 20);
        controller->request({{"op", "resume"}});
        EXPECT_TRUE(controller->inHold());

        obs_set_output_source(7, nullptr);
        if (QByteArray(mode) == "closed") {
            EXPECT_TRUE(curtainOnAir()) << offCurtain();
        } else {
            EXPECT_TRUE(waitUntil([&] { return colourOnAir() < 20; }, 3000)) << colourOnAir();
        }
        resume();
        propose(proposal((id + "-day").constData(), {{"action", "phase"}, {"night", false}, {"mode", mode}}));
        ASSERT_TRUE(waitUntil([&] { return !ch::nightCurtainVisible(); }, 3000));
        ASSERT_TRUE(waitUntil([&] { return count("ack-durable") == (mode[0] == 'c' ? 2 : 4); }, 3000));
        obs_set_output_source(7, keyed);
    }
}

// Every later night is watched whatever came before it: a restart of OBS in
// a closed night (the cover restored at start-up), then starting afresh in
// the night (the curtain left up, the plug-in's night forgotten) and the
// next night.
TEST_F(PictureOnAirTest, EveryNightIsWatchedAfterARestartAndAfterStartingAfresh) {
    OBSSourceAutoRelease keyed = colourPicture("A downstream keyer's picture", 0xff2040e0);
    const auto keyerHolds = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(curtainOnAir()) << offCurtain();
        ASSERT_FALSE(controller->inHold());
        obs_set_output_source(7, keyed);
        EXPECT_TRUE(waitUntil([&] { return controller->inHold(); }, 1500)) << "the night is watched";
        EXPECT_EQ(holdReason(), "night-output-channel");
        obs_set_output_source(7, nullptr);
        ASSERT_TRUE(curtainOnAir()) << offCurtain();
    };
    resume();
    night("night-1", "closed");
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));

    restart();
    resume();
    keyerHolds("after a restart in the night");

    ASSERT_EQ(controller->request({{"op", "start-afresh"}}).value("startAfresh").toString(), "started");
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    resume();
    propose(proposal("day-1", {{"action", "phase"}, {"night", false}, {"mode", "closed"}}));
    ASSERT_TRUE(waitUntil([&] { return count("executed") >= 1 && !own().journal.busy(); }, 3000));
    night("night-2", "closed");
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QJsonObject& ack : events("ack-durable"))
                if (ack.value("id") == QStringLiteral("night-2"))
                    return true;
            return false;
        },
        3000));
    keyerHolds("at the next night after starting afresh");
}

// A show transition on the curtain item (OBS's context menu keeps it in the
// scene collection): a five-second fade would leave the cameras on air half
// a second and more after nightfall. Such a curtain does not cover, and the
// nightfall holds instead of being acknowledged while the cameras show.
TEST_F(PictureOnAirTest, ACurtainThatFadesInDoesNotCoverAndTheNightfallHolds) {
    OBSSourceAutoRelease camera = colourPicture("A bright camera", 0xff30c0f0);
    obs_sceneitem_t* cameraItem = obs_scene_add(obs_scene_from_source(scene), camera);
    obs_sceneitem_set_order(cameraItem, OBS_ORDER_MOVE_BOTTOM);
    obs_sceneitem_t* curtainItem = obs_scene_find_source(obs_scene_from_source(scene), ch::kNightCoverName);
    ASSERT_TRUE(curtainItem);
    OBSSourceAutoRelease fade = obs_source_create_private("fade_transition", "Curtain fade", nullptr);
    ASSERT_TRUE(fade);
    obs_sceneitem_set_transition(curtainItem, true, fade);
    obs_sceneitem_set_transition_duration(curtainItem, true, 5000);

    resume();
    night("night", "closed");
    bool success = true;
    ASSERT_TRUE(waitUntil([&] { return acknowledged("night", &success); }, 3000));
    EXPECT_FALSE(success);
    EXPECT_TRUE(controller->inHold());
    waitUntil([] { return false; }, 500);
    EXPECT_GT(offCurtain(), 20) << "the curtain is not on air half a second after nightfall";
    EXPECT_TRUE(controller->inHold()) << "HOLD while the cameras show";

    // Without the transition the curtain covers at once, and the next night
    // is acknowledged once it is on air.
    obs_sceneitem_set_transition(curtainItem, true, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy(); }, 3000));
    resume();
    night("night-again", "closed");
    ASSERT_TRUE(waitUntil([&] { return acknowledged("night-again", &success); }, 3000));
    EXPECT_TRUE(success);
    EXPECT_TRUE(curtainOnAir()) << offCurtain();
    EXPECT_FALSE(controller->inHold());
}

// The operator hides the curtain at a closed night: their change holds as
// such, the picture is not held against it, AUTO is granted and the night
// proposed again puts the curtain back, judged on the picture from then on.
TEST_F(PictureOnAirTest, TheOperatorsOwnCurtainIsTheirsAndAUTOPutsTheNightBack) {
    resume();
    night("night", "closed");
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    ASSERT_TRUE(curtainOnAir()) << offCurtain();
    obs_sceneitem_t* curtainItem = obs_scene_find_source(obs_scene_from_source(scene), ch::kNightCoverName);
    obs_sceneitem_set_visible(curtainItem, false);
    ASSERT_TRUE(waitUntil([&] { return holdReason() == "operator-cover"; }, 1500));
    EXPECT_TRUE(waitUntil([&] { return offCurtain() > 20; }, 1000))
        << "the cameras are on air, as the operator chose";
    waitUntil([] { return false; }, 800);
    EXPECT_EQ(holdReason(), "operator-cover") << "no picture fault over the operator's own change";

    // AUTO over it with no night proposed again: the picture is judged once
    // the night has had a few seconds to come back, never a silent AUTO.
    resume();
    EXPECT_TRUE(waitUntil([&] { return holdReason() == "night-not-on-air"; }, 8000))
        << holdReason().toStdString();

    resume();
    night("night-again", "closed");
    bool success = false;
    ASSERT_TRUE(waitUntil([&] { return acknowledged("night-again", &success); }, 3000));
    EXPECT_TRUE(success);
    EXPECT_TRUE(curtainOnAir()) << offCurtain();
    waitUntil([] { return false; }, 800);
    EXPECT_FALSE(controller->inHold()) << holdReason().toStdString();
}

} // namespace

namespace {

OBSSourceAutoRelease colourSource(const char* name, uint32_t abgr) {
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "color", abgr);
    obs_data_set_int(settings, "width", 1280);
    obs_data_set_int(settings, "height", 720);
    return obs_source_create("color_source", name, settings, nullptr);
}

// The red channel of a picture's first pixel, -1 without one.
int redOf(const ch::SmallPicture& picture) {
    return picture.valid() ? picture.rgb[0] : -1;
}

} // namespace

// The night's reader against libobs's own output: each picture it reads is
// the canvas as OBS sends it out (the raw output's frame at the same size
// agrees), and every picture stamped after a change of what is on program
// shows that change: a picture of the moment before never passes for one of
// the moment after.
TEST(ProgramPicture, ReadsTheProgramAndStampsEachPictureNoLaterThanItsFrame) {
    OBSSourceAutoRelease red = colourSource("Red", 0xff2020e0);
    OBSSourceAutoRelease blue = colourSource("Blue", 0xffe02020);
    obs_set_output_source(0, red);
    ch::ProgramPicture reader(kWidth, kHeight, 10);
    reader.start();
    ASSERT_TRUE(waitUntil([&] { return redOf(reader.latest().picture) > 200; }, 2000));
    const ch::SmallPicture output = ch::grabProgramPicture(kWidth, kHeight, 2000);
    ASSERT_TRUE(output.valid());
    const ch::SmallPicture read = reader.latest().picture;
    for (size_t i = 0; i < output.rgb.size(); ++i)
        EXPECT_NEAR(read.rgb[i], output.rgb[i], 6) << "byte " << i;

    int judged = 0;
    for (int change = 0; change < 6; ++change) {
        const bool toBlue = change % 2 == 0;
        obs_set_output_source(0, toBlue ? blue : red);
        const int64_t changedAt = ch::monotonicMs();
        uint64_t seen = reader.latest().sequence;
        const auto until = changedAt + 400;
        while (ch::monotonicMs() < until) {
            const ch::ProgramPicture::Frame frame = reader.latest();
            if (frame.sequence != seen) {
                seen = frame.sequence;
                if (frame.atMs >= changedAt) {
                    ++judged;
                    EXPECT_EQ(redOf(frame.picture) > 200, !toBlue)
                        << "a picture stamped " << frame.atMs - changedAt << " ms after the change shows "
                        << "what came before";
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_GE(judged, 12) << "pictures read after the changes";
    reader.stop();
    obs_set_output_source(0, nullptr);
}
