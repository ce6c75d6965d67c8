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

// How far what OBS sends out is from the night curtain's picture: the mean
// difference per colour channel (0–255) between one small frame of the
// program output and the curtain file scaled to the same size; -1 when OBS
// gave no frame.
double offCurtain(const ObsApp& obs) {
    constexpr int kWidth = 16;
    constexpr int kHeight = 9;
    const QJsonArray rgb =
        obs.request(op("program-picture", {{"width", kWidth}, {"height", kHeight}})).value("rgb").toArray();
    const QImage curtain = QImage(obs.root() + QStringLiteral("/night-curtain.png"))
                               .scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_RGB888);
    if (rgb.size() != kWidth * kHeight * 3 || curtain.isNull())
        return -1;
    double sum = 0;
    for (int y = 0; y < kHeight; ++y) {
        const uchar* row = curtain.constScanLine(y);
        for (int x = 0; x < kWidth * 3; ++x)
            sum += std::abs(rgb.at(y * kWidth * 3 + x).toInt() - row[x]);
    }
    return sum / (kWidth * kHeight * 3);
}

// The program output shows the curtain (a few frames after a change), or
// clearly something else.
bool curtainOnAir(const ObsApp& obs) {
    return test_support::waitUntil(
        [&] {
            const double off = offCurtain(obs);
            return off >= 0 && off < 12;
        },
        3000);
}
bool curtainOffAir(const ObsApp& obs) {
    return test_support::waitUntil([&] { return offCurtain(obs) > 30; }, 3000);
}

} // namespace

// Judged on what OBS sends out: studio mode's private copy of the scene,
// another scene on program and a camera added over the curtain each hold at
// once with their own reason, and AUTO comes back only with the night on air.
TEST(HostChanges, TheNightIsJudgedOnWhatGoesOnAir) {
    QTemporaryDir root;
    ASSERT_TRUE(test_support::writeColorPng(root.filePath(QStringLiteral("color-fixture.png"))));
    ObsApp obs(root.path());
    // The probe's curtain is its picture at its drawn size: the whole of it
    // on air on the club's canvas.
    obs.setCanvas(1280, 720, 30);
    startOwned(obs);
    ASSERT_FALSE(obs.request(op("resume")).value("hold").toBool());
    ASSERT_TRUE(curtainOffAir(obs)) << "by day the cameras are on air: " << offCurtain(obs);

    // Studio mode (OBS duplicates the scene onto program by default): HOLD
    // by day already, since no night could reach the copy on air.
    obs.request(op("manual-effect", {{"target", "studio-mode"}, {"enabled", true}}));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return holdReasons(obs).contains(QStringLiteral("studio-mode-program-copy")); }, 3000))
        << holdReasons(obs).join(' ').toStdString();
    QJsonObject status = obs.request(op("resume"));
    EXPECT_TRUE(status.value("hold").toBool());
    EXPECT_FALSE(status.value("autoRefused").toString().isEmpty());
    EXPECT_FALSE(status.value("holdReasonText").toString().contains(QStringLiteral("studio-mode")))
        << "a text of its own";
    obs.request(op("manual-effect", {{"target", "transition"}}));
    obs.request(fixture({{"night", true}, {"mode", "closed"}}));
    ASSERT_TRUE(obs.waitForEvent("proposal-rejected", 1, 6000)) << "no night in HOLD";
    EXPECT_TRUE(curtainOffAir(obs));
    EXPECT_FALSE(obs.request(op("status")).value("effects").toObject().value("cover").toBool())
        << "the status says what goes on air";

    // Studio mode off: the scene itself is on program again, AUTO, a night.
    obs.request(op("manual-effect", {{"target", "studio-mode"}, {"enabled", false}}));
    ASSERT_TRUE(
        test_support::waitUntil([&] { return !obs.request(op("resume")).value("hold").toBool(); }, 5000));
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

// In the real OBS, judged on its program picture: another plug-in's picture
// on output channel 7 and the curtain blended additively each put something
// else than the curtain on air at a closed night, and each holds with its
// own reason; AUTO comes back once the curtain is what goes out.
TEST(HostChanges, WhatOBSDrawsOverOrThroughTheCurtainHolds) {
    QTemporaryDir root;
    ASSERT_TRUE(test_support::writeColorPng(root.filePath(QStringLiteral("color-fixture.png"))));
    ObsApp obs(root.path());
    obs.setCanvas(1280, 720, 30);
    startOwned(obs);
    ASSERT_FALSE(obs.request(op("resume")).value("hold").toBool());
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
    ASSERT_FALSE(obs.request(op("resume")).value("hold").toBool());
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
    ASSERT_FALSE(obs.request(op("resume")).value("hold").toBool());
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
    ASSERT_FALSE(obs.request(op("resume")).value("hold").toBool());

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
