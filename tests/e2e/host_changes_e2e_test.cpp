// OBS itself pulling the ground away, in the real app: the operator switches
// scene collections in a closed night and back, removes a microphone, and
// starts a second OBS on the same folder. Each ends in HOLD with its reason
// and leaves the operator's values and the ownership document whole.
#include "obs_app.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <iostream>

namespace {

bool mutedByName(const QJsonObject& status, const char* name) {
    for (const QJsonValue& input : status.value("effects").toObject().value("audio").toArray())
        if (input.toObject().value("name").toString() == QString::fromUtf8(name))
            return input.toObject().value("muted").toBool();
    ADD_FAILURE() << "no input " << name;
    return false;
}

// OBS on the club's canvas (the probe's curtain is its picture at its drawn
// size: the whole of it is then on air) with the colour fixture as the
// cameras, started on a fresh root and in AUTO.
void startInAutoOnTheClubsCanvas(ObsApp& obs, const QTemporaryDir& root) {
    ASSERT_TRUE(test_support::writeColorPng(root.filePath(QStringLiteral("color-fixture.png"))));
    obs.setCanvas(1280, 720, 30);
    startOwned(obs);
    ASSERT_FALSE(askForAuto(obs).value("hold").toBool());
}

} // namespace

// Judged on what OBS sends out: another scene on program and a camera added
// over the curtain each hold at once with their own reason, and AUTO comes
// back only with the night on air.
TEST(HostChanges, TheNightIsJudgedOnWhatGoesOnAir) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_NO_FATAL_FAILURE(startInAutoOnTheClubsCanvas(obs, root));
    ASSERT_TRUE(curtainOffAir(obs)) << "by day the cameras are on air: " << offCurtain(obs);

    const int acks = obs.count("ack-durable");
    obs.request(fixture({{"night", true}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", acks + 1, 10000));
    EXPECT_TRUE(curtainOnAir(obs)) << offCurtain(obs);

    // A camera added to the scene lands over the curtain.
    obs.request(op("manual-effect", {{"target", "add-camera"}, {"name", "Camera 3"}}));
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return holdReasons(obs).contains(QStringLiteral("night-item-over-curtain")); }, 3000))
        << holdReasons(obs).join(' ').toStdString();
    EXPECT_TRUE(curtainOffAir(obs));
    EXPECT_TRUE(obs.request(op("resume")).value("hold").toBool());
    obs.request(op("manual-effect", {{"target", "remove-item"}, {"name", "Camera 3"}}));
    EXPECT_TRUE(curtainOnAir(obs));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return !obs.request(op("resume")).value("hold").toBool(); }, 5000));

    // Another scene on program at night: the cameras' scene is off air, but
    // nothing covers what goes out instead.
    obs.request(op("manual-effect", {{"target", "add-scene"}, {"name", "Intermission"}}));
    obs.request(op("manual-effect", {{"target", "program"}, {"scene", "Intermission"}}));
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return holdReasons(obs).contains(QStringLiteral("night-program-other-scene")); }, 3000))
        << holdReasons(obs).join(' ').toStdString();
    EXPECT_TRUE(curtainOffAir(obs));
    EXPECT_TRUE(obs.request(op("resume")).value("hold").toBool());
    obs.request(op("manual-effect", {{"target", "program"}, {"scene", "CH Probe"}}));
    EXPECT_TRUE(curtainOnAir(obs));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return !obs.request(op("resume")).value("hold").toBool(); }, 5000));

    // Daybreak still gives everything back.
    const int before = obs.count("ack-durable");
    obs.request(fixture({{"night", false}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", before + 1, 10000));
    EXPECT_TRUE(curtainOffAir(obs));
    EXPECT_FALSE(obs.request(op("status")).value("hold").toBool())
        << holdReasons(obs).join(' ').toStdString();
    ASSERT_TRUE(obs.stop());
}

// Studio mode as OBS runs it by default (each transition puts a new private
// copy of the scene on program): a closed and an open night each reach the
// copy on air and every copy the operator's two transitions make, with the
// dock in AUTO at every sample; daybreak takes each night off the air.
TEST(HostChanges, StudioModeCarriesTheClosedAndTheOpenNightOnAir) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_NO_FATAL_FAILURE(startInAutoOnTheClubsCanvas(obs, root));
    obs.request(op("manual-effect", {{"target", "studio-mode"}, {"enabled", true}}));
    const AirSamples day = sampleAir(obs, 1500, [&] { return offCurtain(obs) > 30; });
    EXPECT_EQ(day.held, 0) << "studio mode by day: " << holdReasons(obs).join(' ').toStdString();
    EXPECT_EQ(day.silentAuto, 0) << "the cameras on air by day";

    for (const char* mode : {"closed", "open"}) {
        SCOPED_TRACE(mode);
        const bool closed = QByteArray(mode) == "closed";
        const auto nightOnAir = [&] { return nightPictureOnAir(obs, closed); };
        const int acks = obs.count("ack-durable");
        obs.request(fixture({{"night", true}, {"mode", mode}}));
        ASSERT_TRUE(obs.waitForEvent("ack-durable", acks + 1, 10000));
        EXPECT_TRUE(test_support::eventsNamed(obs.records(), QStringLiteral("ack-durable"))
                        .back()
                        .value("success")
                        .toBool())
            << "the night reached the copy on air";
        ASSERT_TRUE(test_support::waitUntil(nightOnAir, 3000)) << offCurtain(obs) << " " << colourOnAir(obs);
        AirSamples night = sampleAir(obs, 1000, nightOnAir);
        // The operator's two transitions (the preview is the scene itself):
        // each puts a new copy on program, made from the scene as the night
        // left it; the transition's own frames are judged once it ends.
        for (int made = 1; made <= 2; ++made) {
            obs.request(op("manual-effect", {{"target", "transition"}}));
            ASSERT_TRUE(test_support::waitUntil(nightOnAir, 3000)) << "transition " << made;
            night += sampleAir(obs, 1500, nightOnAir);
        }
        EXPECT_EQ(night.held, 0) << holdReasons(obs).join(' ').toStdString();
        EXPECT_EQ(night.silentAuto, 0) << "samples in AUTO without the night on air, of " << night.taken;

        obs.request(fixture({{"night", false}, {"mode", mode}}));
        ASSERT_TRUE(obs.waitForEvent("ack-durable", acks + 2, 10000));
        EXPECT_TRUE(curtainOffAir(obs)) << offCurtain(obs);
        EXPECT_TRUE(test_support::waitUntil([&] { return colourOnAir(obs) > 60; }, 3000)) << colourOnAir(obs);
        EXPECT_FALSE(obs.request(op("status")).value("hold").toBool())
            << holdReasons(obs).join(' ').toStdString();
    }
    obs.request(op("manual-effect", {{"target", "studio-mode"}, {"enabled", false}}));
    ASSERT_TRUE(obs.stop());
}

// In the real OBS, judged on its program picture: another plug-in's picture
// on output channel 7 and the curtain blended additively each put something
// else than the curtain on air at a closed night, and each holds with its
// own reason; AUTO comes back once the curtain is what goes out.
TEST(HostChanges, WhatOBSDrawsOverOrThroughTheCurtainHolds) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_NO_FATAL_FAILURE(startInAutoOnTheClubsCanvas(obs, root));
    obs.request(fixture({{"night", true}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 1, 10000));
    ASSERT_TRUE(curtainOnAir(obs)) << offCurtain(obs);

    struct Case {
        const char* what;
        QJsonObject change;
        QJsonObject undo;
        const char* reason;
    };
    const Case cases[] = {
        {"a downstream keyer's picture on channel 7",
         {{"target", "output-channel"}, {"on", true}},
         {{"target", "output-channel"}, {"on", false}},
         "night-output-channel"},
        {"the curtain blended additively",
         {{"target", "curtain-blend"}, {"mode", "additive"}},
         {{"target", "curtain-blend"}, {"mode", "normal"}},
         "night-curtain-changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        obs.request(op("manual-effect", c.change));
        EXPECT_TRUE(test_support::waitUntil(
            [&] { return holdReasons(obs).contains(QString::fromUtf8(c.reason)); }, 3000))
            << holdReasons(obs).join(' ').toStdString();
        EXPECT_TRUE(curtainOffAir(obs)) << "the curtain is not what goes out: " << offCurtain(obs);
        EXPECT_TRUE(obs.request(op("resume")).value("hold").toBool()) << "no AUTO while it shows";
        obs.request(op("manual-effect", c.undo));
        EXPECT_TRUE(curtainOnAir(obs)) << offCurtain(obs);
        EXPECT_TRUE(
            test_support::waitUntil([&] { return !obs.request(op("resume")).value("hold").toBool(); }, 5000));
    }
    ASSERT_TRUE(obs.stop());
}

TEST(HostChanges, ACollectionSwitchInAClosedNightHoldsAndTheNightIsGivenBack) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    startOwned(obs);
    const bool roomMuted = mutedByName(obs.request(op("status")), "CH Probe Room Audio");
    ASSERT_FALSE(askForAuto(obs).value("hold").toBool());
    obs.request(fixture({{"night", true}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 1, 10000));

    // Scene Collection → another one (a new, empty collection).
    obs.request(op("manual-effect", {{"target", "collection"}, {"name", "Another club"}}));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return obs.count("scene-collection-loaded") >= 1 || collectionClearFailures(obs) > 0; }, 20000))
        << obs.obsLog().right(4000).toStdString() << obs.diagnosis().toStdString();
    if (collectionClearFailures(obs) > 0) {
        // OBS's own failure: what is left to judge is that the plug-in stays
        // in HOLD and refuses AUTO while OBS shows a collection it never
        // finished loading. OBS itself has to be restarted.
        EXPECT_TRUE(holdReasons(obs).contains("scene-collection-changed"));
        const QJsonObject refused = obs.request(op("resume"));
        EXPECT_TRUE(refused.value("hold").toBool());
        EXPECT_FALSE(refused.value("autoRefused").toString().isEmpty());
        std::cerr << "OBS could not clear the scene collection it left (its own race); the switch back "
                     "was not tried\n";
        obs.kill();
        return;
    }
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            const QStringList reasons = holdReasons(obs);
            return reasons.contains("scene-collection-changed") && reasons.contains("scene-collection-other");
        },
        3000))
        << holdReasons(obs).join(' ').toStdString();
    QJsonObject status = obs.request(op("resume"));
    EXPECT_TRUE(status.value("hold").toBool()) << "no AUTO in another collection";
    EXPECT_FALSE(status.value("autoRefused").toString().isEmpty());
    EXPECT_FALSE(status.value("holdReasonText").toString().isEmpty());

    // And back.
    obs.request(op("manual-effect", {{"target", "collection"}, {"name", "Untitled"}}));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return obs.count("controls-back") >= 1 || collectionClearFailures(obs) > 0; }, 20000))
        << obs.obsLog().right(4000).toStdString() << obs.diagnosis().toStdString();
    if (collectionClearFailures(obs) > 0) {
        EXPECT_TRUE(obs.request(op("resume")).value("hold").toBool()) << "AUTO while OBS is half-way";
        std::cerr << "OBS could not clear the scene collection it left (its own race) on the way back\n";
        obs.kill();
        return;
    }
    // AUTO at night once the night is seen on the program's picture again.
    ASSERT_TRUE(
        test_support::waitUntil([&] { return !obs.request(op("resume")).value("hold").toBool(); }, 3000));
    obs.request(fixture({{"night", false}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("ack-durable", 2, 10000));
    status = obs.request(op("status"));
    EXPECT_EQ(mutedByName(status, "CH Probe Room Audio"), roomMuted);
    EXPECT_FALSE(mutedByName(status, "CH Probe Music"));
    EXPECT_FALSE(status.value("effects").toObject().value("cover").toBool());

    // The loaded microphone is the one watched.
    obs.request(op("manual-effect", {{"target", "room"}, {"muted", !roomMuted}}));
    EXPECT_TRUE(test_support::waitUntil([&] { return holdReasons(obs).contains("operator-mute"); }, 5000));

    // The document stayed whole: the next start recovers it.
    ASSERT_TRUE(obs.stop());
    startOwned(obs);
    EXPECT_EQ(obs.request(op("status")).value("ownership").toObject().value("reason").toString(),
              QStringLiteral("settled-HOLD"));
    ASSERT_TRUE(obs.stop());
}

TEST(HostChanges, ARemovedMicrophoneHoldsAtOnceAndItsUndoBringsAutoBack) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    startOwned(obs);
    ASSERT_FALSE(askForAuto(obs).value("hold").toBool());
    obs.request(op("manual-effect", {{"target", "remove"}, {"source", "room"}}));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return holdReasons(obs).contains("controlled-source-lost"); }, 3000));
    const QJsonObject status = obs.request(op("resume"));
    EXPECT_TRUE(status.value("hold").toBool());
    EXPECT_FALSE(status.value("controlsMissing").toArray().isEmpty());
    EXPECT_FALSE(status.value("holdReasonText").toString().isEmpty());
    obs.request(fixture({{"night", true}, {"mode", "closed"}}));
    EXPECT_TRUE(obs.waitForEvent("proposal-rejected", 1, 6000)) << "no night without its microphone";
    EXPECT_FALSE(obs.request(op("status")).value("effects").toObject().value("cover").toBool());

    // Edit → Undo brings it back, and with it AUTO.
    obs.request(op("manual-effect", {{"target", "restore"}}));
    ASSERT_TRUE(obs.waitForEvent("controls-back", 1, 5000));
    EXPECT_FALSE(obs.request(op("resume")).value("hold").toBool());
    ASSERT_TRUE(obs.stop());
}

TEST(HostChanges, ASecondObsOnTheSameFolderStaysIdle) {
    QTemporaryDir root;
    ObsApp first(root.path());
    startOwned(first);
    const double helper = first.request(op("status")).value("pid").toDouble();

    ObsApp second(root.path());
    EXPECT_FALSE(second.start(8000)) << "no controller of its own";
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return second.obsLog().contains("another OBS already runs the plug-in"); }, 10000));
    second.kill();

    const QJsonObject status = first.request(op("status"));
    EXPECT_EQ(status.value("pid").toDouble(), helper) << "the first one's helper and socket are its own";
    EXPECT_EQ(first.count("controller-start"), 1);
    EXPECT_EQ(first.count("helper-launch"), 1);
    ASSERT_TRUE(first.stop());
}

// NTP steps the system clock under a running OBS (libfaketime moves the wall
// clock of OBS and its helper alike; their monotonic clock runs on): a
// healthy helper is not taken for silent, and proposals keep running.
TEST(HostChanges, WallClockStepsLeaveAutoAlone) {
    QTemporaryDir root;
    const QString offset = root.filePath(QStringLiteral("wall-clock-offset"));
    const auto step = [&](const char* by) {
        QFile file(offset);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(by);
    };
    step("+0");
    ObsApp obs(root.path());
    ASSERT_TRUE(obs.useWallClockOffset(offset))
        << "libfaketime is not installed (scripts/install-deps.sh installs it)";
    startOwned(obs);
    ASSERT_FALSE(askForAuto(obs).value("hold").toBool());

    int acks = 0;
    for (const char* by : {"+10", "-20", "+3600"}) {
        SCOPED_TRACE(by);
        step(by);
        test_support::waitUntil([] { return false; }, 3000);
        const QJsonObject status = obs.request(op("status"));
        EXPECT_FALSE(status.value("hold").toBool()) << holdReasons(obs).join(',').toStdString();
        EXPECT_EQ(status.value("attempts").toInt(), 1) << "the helper was not restarted";
        obs.request(fixture({{"volume", acks % 2 == 0 ? 0.4 : 0.6}}));
        EXPECT_TRUE(obs.waitForEvent("ack-durable", ++acks, 10000)) << "the proposal ran";
    }
    EXPECT_TRUE(holdReasons(obs).isEmpty()) << holdReasons(obs).join(',').toStdString();
    ASSERT_TRUE(obs.stop());
}
