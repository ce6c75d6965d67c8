#include "controller_fixture.hpp"

#include "helper_link/protocol.hpp"
#include "sources/source_bindings.hpp"

#include <QFile>
#include <QJsonArray>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

#include <thread>

using test_support::waitUntil;

namespace {

// Time of a record in milliseconds; the timing checks use differences of two of these.
double at(const QJsonObject& record) {
    return record.value(QStringLiteral("at")).toDouble();
}

QStringList holdReasons(const std::vector<QJsonObject>& holds) {
    QStringList reasons;
    for (const QJsonObject& record : holds)
        reasons << record.value(QStringLiteral("reason")).toString();
    return reasons;
}

// Process state letter from /proc, '?' when the process is gone.
char processState(pid_t pid) {
    const QByteArray stat = test_support::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the state is found from the last one: in "12 (a b) S 1" that is index 7, and
    // the letter is at 9.
    const int close = stat.lastIndexOf(')');
    // A missing file reads as empty and the search gives -1, which ends in '?'.
    return close > 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

// The complete message the helper should receive, so that comparing with it also catches an
// unexpected extra field.
QJsonObject authority(int epoch, bool hold) {
    return {{QStringLiteral("type"), QStringLiteral("authority")},
            {QStringLiteral("epoch"), epoch},
            {QStringLiteral("hold"), hold}};
}

} // namespace

// The normal start: one launch, one "ready", then HOLD at epoch 0 until an operator resumes.
TEST_F(ControllerTest, ReadyHelperGoesOnlineAndHearsTheAuthorityTwice) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));

    const auto launches = events("helper-launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].value(QStringLiteral("attempt")).toInt(), 1);
    EXPECT_TRUE(launches[0].value(QStringLiteral("spawned")).toBool());
    EXPECT_EQ(launches[0].value(QStringLiteral("session")).toString(), controller->helperSession());
    // A UUID written without braces.
    EXPECT_EQ(controller->helperSession().size(), 36);

    const auto ready = events("helper-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].value(QStringLiteral("port")).toInt(), 4321);
    EXPECT_EQ(ready[0].value(QStringLiteral("pid")).toDouble(), static_cast<double>(controller->helperPid()));
    // The order of the first three records matters; later ones are left open.
    EXPECT_EQ(test_support::eventNames(records()).mid(0, 3),
              (QStringList{QStringLiteral("controller-start"), QStringLiteral("helper-launch"),
                           QStringLiteral("helper-ready")}));
    for (const QJsonObject& record : records()) {
        EXPECT_TRUE(record.value(QStringLiteral("at")).isDouble());
        // The default of -1 makes a missing epoch fail, where a plain toInt() would read it as the
        // expected 0.
        EXPECT_EQ(record.value(QStringLiteral("epoch")).toInt(-1), 0);
    }

    // Two identical lines are expected in a normal start. The club-mode test further down, where
    // source setup stops short, gets one.
    ASSERT_TRUE(waitUntil([&] { return helperInput().size() >= 2; }, 2000));
    for (const QByteArray& line : helperInput())
        EXPECT_EQ(ch::parseObject(line), authority(0, true)) << line.constData();

    const QJsonObject status = driver({{QStringLiteral("op"), QStringLiteral("status")}});
    EXPECT_EQ(status.value(QStringLiteral("port")).toInt(), 4321);
    EXPECT_EQ(status.value(QStringLiteral("capability")).toString(), QStringLiteral("cap"));
    EXPECT_TRUE(status.value(QStringLiteral("online")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());

    // Heartbeats keep it alive well past the time-out.
    waitUntil([] { return false; }, 2500);
    // The heartbeat limit is 1500 ms, so a deadline that heartbeats did not renew would have run
    // out during the 2500 ms.
    EXPECT_TRUE(controller->isOnline());
    EXPECT_EQ(count("hold"), 0);
}

TEST_F(ControllerTest, DriverSocketServesOneRequestPerConnection) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));

    EXPECT_EQ(driver({{QStringLiteral("op"), QStringLiteral("pairing-code")}}),
              (QJsonObject{{QStringLiteral("code"), QStringLiteral("Подключение…")}}));
    EXPECT_EQ(count("driver"), 0) << "pairing-code is not logged";

    // Not JSON, an array, and an unknown op: all a status reply with a record.
    for (const QByteArray& line :
         {QByteArray("not json\n"), QByteArray("[1]\n"), QByteArray("{\"op\":\"what\"}\n")}) {
        const QJsonObject reply = ch::parseObject(driverRaw(line).trimmed());
        EXPECT_TRUE(reply.contains(QStringLiteral("hold"))) << line.constData();
        EXPECT_TRUE(reply.contains(QStringLiteral("attempts"))) << line.constData();
    }
    const auto drivers = events("driver");
    ASSERT_EQ(drivers.size(), 3u);
    // A request that cannot be parsed is still recorded, with an empty op.
    EXPECT_EQ(drivers[0].value(QStringLiteral("op")).toString(), QString());
    EXPECT_EQ(drivers[1].value(QStringLiteral("op")).toString(), QString());
    EXPECT_EQ(drivers[2].value(QStringLiteral("op")).toString(), QStringLiteral("what"));

    // Only the first line of a connection is served.
    const QByteArray twoLines = driverRaw("{\"op\":\"hold\"}\n{\"op\":\"hold\"}\n");
    EXPECT_EQ(twoLines.count('\n'), 1);
    // Two would mean that the second line had been carried out as well.
    EXPECT_EQ(count("hold"), 1);
    EXPECT_EQ(controller->currentEpoch(), 1);
    // The third line follows the two from the start: going into HOLD again tells the helper the
    // new epoch.
    ASSERT_TRUE(waitUntil([&] { return helperInput().size() >= 3; }, 2000));
    EXPECT_EQ(ch::parseObject(helperInput().last()), authority(1, true));

    // A line longer than 8192 bytes is cut there, answered, and the
    // connection is closed rather than left waiting.
    const QByteArray reply = driverRaw(QByteArray(20000, 'z'));
    EXPECT_EQ(reply.count('\n'), 1);
    EXPECT_TRUE(ch::parseObject(reply.trimmed()).contains(QStringLiteral("epoch")));
    // Three odd requests, one "hold" and the overlong line. The 20000 bytes count as a single
    // request, and the earlier "pairing-code" is not among them.
    EXPECT_EQ(count("driver"), 5);
}

TEST_F(ControllerTest, HelperThatExitsAtOnceUsesTheRestartBudget) {
    // A single mode serves all three launches.
    helperModes("exit:3");
    startController();
    ASSERT_TRUE(waitForEvent("restart-budget-exhausted", 1, 8000));
    waitUntil([] { return false; }, 300); // nothing more may happen

    const auto launches = events("helper-launch");
    ASSERT_EQ(launches.size(), 3u);
    // The pause doubles: the second launch comes 1 s after the first and the third 2 s after that,
    // 3 s from the start. The tolerances allow for process start and exit.
    EXPECT_NEAR(at(launches[1]) - at(launches[0]), 1000, 250);
    EXPECT_NEAR(at(launches[2]) - at(launches[0]), 3000, 400);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(launches[i].value(QStringLiteral("attempt")).toInt(), i + 1);

    const auto exits = events("helper-exit");
    ASSERT_EQ(exits.size(), 3u);
    for (const QJsonObject& exit : exits) {
        EXPECT_EQ(exit.value(QStringLiteral("code")).toInt(), 3);
        // False because the helper ended on its own and not during a shutdown of the controller.
        EXPECT_FALSE(exit.value(QStringLiteral("closing")).toBool());
    }
    EXPECT_EQ(holdReasons(events("hold")),
              (QStringList{QStringLiteral("helper-exit"), QStringLiteral("helper-exit"),
                           QStringLiteral("helper-exit")}));
    // One step for each of the three holds.
    EXPECT_EQ(controller->currentEpoch(), 3);
    EXPECT_EQ(count("restart-budget-exhausted"), 1);

    // The operator's restart resets the budget.
    helperModes("speak");
    const QJsonObject reply = driver({{QStringLiteral("op"), QStringLiteral("restart")}});
    // The count began again and the launch happened within the request, so the reply already shows
    // attempt 1 instead of 4.
    EXPECT_EQ(reply.value(QStringLiteral("attempts")).toInt(), 1);
    EXPECT_EQ(holdReasons(events("hold")).last(), QStringLiteral("operator-retry"));
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    EXPECT_EQ(events("helper-launch").size(), 4u);

    // With a helper running, restart does nothing but reply.
    driver({{QStringLiteral("op"), QStringLiteral("restart")}});
    EXPECT_EQ(events("helper-launch").size(), 4u);
    // Still 1: a restart with a helper running must not touch the budget either.
    EXPECT_EQ(controller->launchAttempts(), 1);
}

TEST_F(ControllerTest, SilentHelperTimesOutAndIsTerminated) {
    // Modes are taken in order: the first launch sends no heartbeat, the second behaves normally.
    helperModes("silent,speak");
    startController();
    // Heartbeats of another session do not count.
    waitUntil(
        [&] {
            // Sent at every poll, straight into the controller. If the session were not compared,
            // these would keep renewing the deadline and no hold would come within the 3000 ms.
            controller->message({{QStringLiteral("type"), QStringLiteral("heartbeat")},
                                 {QStringLiteral("session"), QStringLiteral("someone-else")}});
            return count("hold") > 0;
        },
        3000);
    const auto holds = events("hold");
    ASSERT_EQ(holdReasons(holds), QStringList{QStringLiteral("heartbeat-timeout")});
    // The 1500 ms count from just before the spawn; "helper-launch" is logged
    // just after it, which takes a few milliseconds under a sanitizer.
    const double launchedAt = at(events("helper-launch")[0]);
    EXPECT_GE(at(holds[0]) - launchedAt, 1450);
    EXPECT_LT(at(holds[0]) - launchedAt, 2200);
    // Checked before the wait for the exit, as the next launch clears the fault again.
    EXPECT_TRUE(controller->isFaulted());

    ASSERT_TRUE(waitForEvent("helper-exit", 1, 3000));
    // 128 + 15: ended by SIGTERM.
    EXPECT_EQ(events("helper-exit")[0].value(QStringLiteral("code")).toInt(), 143);
    // One failure gives two holds, first for the missed heartbeat and then for the exit it leads
    // to.
    EXPECT_EQ(holdReasons(events("hold")),
              (QStringList{QStringLiteral("heartbeat-timeout"), QStringLiteral("helper-exit")}));

    // The next launch starts afresh and comes online.
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    EXPECT_FALSE(controller->isFaulted());
    // The time-out used up one attempt; coming online has not set the count back.
    EXPECT_EQ(controller->launchAttempts(), 2);
}

TEST_F(ControllerTest, HungHelperThatIgnoresSigtermIsKilled) {
    helperModes("ignore-term");
    startController();
    // The helper must be online before it is told to hang, so that the time-out tested is that of
    // a running helper, not of one that never got ready.
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    driver({{QStringLiteral("op"), QStringLiteral("hang")}});
    ASSERT_TRUE(waitForEvent("helper-exit", 1, 5000));

    const auto holds = events("hold");
    // A minimum, because the exit adds a hold of its own after the time-out.
    ASSERT_GE(holds.size(), 2u);
    EXPECT_EQ(holds[0].value(QStringLiteral("reason")).toString(), QStringLiteral("heartbeat-timeout"));
    const auto exits = events("helper-exit");
    // 128 + 9: SIGTERM had no effect and SIGKILL followed.
    EXPECT_EQ(exits[0].value(QStringLiteral("code")).toInt(), 137);
    // The helper gets time to end by itself after SIGTERM; this lower bound shows that the kill
    // did not come at once.
    EXPECT_GE(at(exits[0]) - at(holds[0]), 800);
}

TEST_F(ControllerTest, FloodingHelperIsCutOff) {
    helperModes("flood,speak");
    startController();
    ASSERT_TRUE(waitForEvent("helper-exit", 1, 3000));
    // Oversized input is given its own reason, ahead of the hold for the exit it causes.
    EXPECT_EQ(holdReasons(events("hold")).mid(0, 2),
              (QStringList{QStringLiteral("oversize-ipc"), QStringLiteral("helper-exit")}));
    // 137 is SIGKILL: a helper that floods is not asked to stop with SIGTERM first, unlike the
    // silent one above.
    EXPECT_EQ(events("helper-exit")[0].value(QStringLiteral("code")).toInt(), 137);
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
}

TEST_F(ControllerTest, HelperThatStopsReadingFailsTheWrite) {
    // This helper comes online but leaves its input unread, so what the controller sends piles up
    // until a write fails.
    helperModes("deaf,speak");
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    const int epochBefore = controller->currentEpoch();
    // The padding makes each request about 60000 bytes; the loop below could send some 6 MB in all
    // and ends at the first failure.
    const QJsonObject fixture{{QStringLiteral("op"), QStringLiteral("fixture")},
                              {QStringLiteral("padding"), QString(60000, QLatin1Char('p'))}};
    for (int i = 0; i < 100 && count("ipc-write-failed") == 0; ++i)
        controller->request(fixture);
    ASSERT_EQ(count("ipc-write-failed"), 1);
    // A single step, although the failure is both a lost helper and a reason for HOLD.
    EXPECT_EQ(controller->currentEpoch(), epochBefore + 1);
    EXPECT_TRUE(controller->inHold());
    EXPECT_FALSE(controller->isOnline());
    EXPECT_EQ(count("hold"), 0) << "a failed write latches without a hold record";

    ASSERT_TRUE(waitForEvent("helper-exit", 1, 3000));
    // Killed outright, since a helper that no longer reads cannot be told anything.
    EXPECT_EQ(events("helper-exit")[0].value(QStringLiteral("code")).toInt(), 137);
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    EXPECT_EQ(controller->launchAttempts(), 2);
}

TEST_F(ControllerTest, MissingHelperProgramIsRetriedThenGivenUp) {
    // Replaces the program chosen in SetUp, and must do so before the controller starts; TearDown
    // unsets it.
    qputenv("CH_PROBE_INTERPRETER", "/nonexistent/corvidhall-broadcast-helper");
    startController();
    ASSERT_TRUE(waitForEvent("restart-budget-exhausted", 1, 6000));
    const auto launches = events("helper-launch");
    ASSERT_EQ(launches.size(), 3u);
    // An attempt that produced no process is still recorded and still counts against the budget of
    // three.
    for (const QJsonObject& launch : launches)
        EXPECT_FALSE(launch.value(QStringLiteral("spawned")).toBool());
    EXPECT_EQ(holdReasons(events("hold")),
              (QStringList{QStringLiteral("spawn-failed"), QStringLiteral("spawn-failed"),
                           QStringLiteral("spawn-failed")}));
    // 0 stands for no running helper.
    EXPECT_EQ(controller->helperPid(), 0);
}

TEST_F(ControllerTest, HelperStandardErrorIsCopied) {
    helperModes("stderr");
    startController();
    ASSERT_TRUE(waitUntil(
        [&] {
            // The whole file is compared, so nothing may be added to what the helper wrote.
            return test_support::readFile(root + QStringLiteral("/helper-stderr.log")) == "scripted stderr\n";
        },
        3000));
}

TEST_F(ControllerTest, ShutdownRunsOnceAndIgnoresLaterMessages) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    // Both are taken before the shutdown, while the controller still has a helper to report on.
    const pid_t pid = controller->helperPid();
    const QString session = controller->helperSession();
    controller->shutdown();
    // A second call must be harmless and leave no second record.
    controller->shutdown();
    EXPECT_EQ(count("controller-shutdown"), 1);
    EXPECT_TRUE(controller->isStopped());
    // Killed, and reaped when it was already gone; no waiting on the
    // user-interface thread.
    EXPECT_TRUE(waitUntil([&] { return processState(pid) == 'Z' || processState(pid) == '?'; }, 2000));

    // A message from the right session and a direct tick() would both be acted on in a running
    // controller; that the record count stays the same is due to the stopped state.
    const int before = static_cast<int>(records().size());
    controller->message(
        {{QStringLiteral("type"), QStringLiteral("backend-hold")}, {QStringLiteral("session"), session}});
    controller->tick();
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(static_cast<int>(records().size()), before);
}

TEST_F(ControllerTest, DriverSocketThatCannotListenLeavesTheControllerIdle) {
    // A non-empty directory where the socket should be cannot be removed.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/native.sock/occupied")));
    startController();
    waitUntil([] { return false; }, 300);
    // The complete list of records: without a driver socket the controller logs neither its start
    // nor a launch.
    EXPECT_EQ(test_support::eventNames(records()), QStringList{QStringLiteral("driver-listen-failed")});
    EXPECT_EQ(controller->helperPid(), 0);
}

TEST_F(ControllerTest, MissingRootDirectoryDropsRecordsSilently) {
    // Changed before the controller is built, which takes its root from this member.
    root = dir.path() + QStringLiteral("/missing");
    startController();
    waitUntil([] { return false; }, 200);
    // Writing a record must not create the directory.
    EXPECT_FALSE(QFileInfo::exists(root));
    EXPECT_EQ(controller->helperPid(), 0);
    // Shutting down has to work for a controller that never launched a helper.
    controller->shutdown();
}

TEST_F(ControllerTest, ProposalsAreCheckedOnArrival) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    // Proposals must carry the current session, or they are dropped before the checks tested here.
    const QString session = controller->helperSession();
    // Adds the type and the session; the other fields stay with the caller, so one can be left out
    // on purpose.
    auto propose = [&](QJsonObject fields) {
        fields.insert(QStringLiteral("type"), QStringLiteral("propose"));
        fields.insert(QStringLiteral("session"), session);
        controller->message(fields);
    };
    // A minute ahead, so that expiry plays no part in the results.
    const double later = static_cast<double>(ch::nowMs() + 60000);
    // In HOLD only the privacy cover is queued.
    propose({{QStringLiteral("id"), QStringLiteral("music")},
             {QStringLiteral("epoch"), 0},
             {QStringLiteral("expires"), later},
             {QStringLiteral("gain"), 0.25}});
    propose({{QStringLiteral("id"), QStringLiteral("cover")},
             {QStringLiteral("epoch"), 0},
             {QStringLiteral("expires"), later},
             {QStringLiteral("action"), QStringLiteral("privacy")}});
    // The same id while the first is still queued: reported as "duplicate-pending" and not queued
    // again.
    propose({{QStringLiteral("id"), QStringLiteral("cover")},
             {QStringLiteral("epoch"), 0},
             {QStringLiteral("expires"), later},
             {QStringLiteral("action"), QStringLiteral("privacy")}});
    // An empty id is reported as "duplicate", without regard to the other fields, which are
    // missing here.
    propose({{QStringLiteral("id"), QString()}});
    // Another session's proposal is dropped without a record.
    controller->message({{QStringLiteral("type"), QStringLiteral("propose")},
                         {QStringLiteral("session"), QStringLiteral("old")},
                         {QStringLiteral("id"), QStringLiteral("stale")}});

    // The records in order of arrival: music rejected in HOLD, cover queued, cover again pending,
    // empty id. The stale proposal adds nothing to the list.
    EXPECT_EQ(test_support::eventNames(records()).filter(
                  QRegularExpression(QStringLiteral("^(queued|duplicate.*|proposal-rejected)$"))),
              (QStringList{QStringLiteral("proposal-rejected"), QStringLiteral("queued"),
                           QStringLiteral("duplicate-pending"), QStringLiteral("duplicate")}));
    EXPECT_TRUE(events("proposal-rejected")[0].value(QStringLiteral("hold")).toBool());
    // Only the first cover went into the queue.
    EXPECT_EQ(controller->queuedProposals(), 1);

    // A latch empties the queue.
    controller->latch(QStringLiteral("operator-HOLD"));
    EXPECT_EQ(controller->queuedProposals(), 0);
}

TEST_F(ControllerTest, OperatorChangesFromAnyThreadAreHandledOnceOnTheControllerThread) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));

    // From another thread: counted at once, handled later on this thread.
    std::thread watcher(
        [&] { controller->operatorChanged(QStringLiteral("uuid-mic"), QStringLiteral("mute")); });
    watcher.join();
    EXPECT_EQ(controller->pendingOperatorChanges(), 1);
    EXPECT_EQ(count("manual-effect"), 0);
    ASSERT_TRUE(waitForEvent("manual-effect", 1, 2000));
    EXPECT_EQ(controller->pendingOperatorChanges(), 0);

    // On the controller's own thread (inside libobs's signal) another
    // field than "volume" latches HOLD at once; the rest of every change is
    // posted, in the order they came.
    controller->operatorChanged(QStringLiteral("uuid-music"), QStringLiteral("volume"));
    EXPECT_EQ(controller->pendingOperatorChanges(), 1);
    EXPECT_EQ(count("manual-effect"), 1);
    const int32_t epoch = controller->currentEpoch();
    controller->operatorChanged(QStringLiteral("night-curtain"), QStringLiteral("cover"));
    EXPECT_EQ(controller->currentEpoch(), epoch + 1) << "the cover's HOLD at once";
    EXPECT_EQ(count("manual-effect"), 1);
    ASSERT_TRUE(waitForEvent("manual-effect", 3, 2000));
    EXPECT_EQ(controller->pendingOperatorChanges(), 0);
    EXPECT_EQ(controller->currentEpoch(), epoch + 2) << "the volume's HOLD, then the cover's, one epoch each";

    const auto effects = events("manual-effect");
    EXPECT_EQ(effects[0].value(QStringLiteral("uuid")).toString(), QStringLiteral("uuid-mic"));
    EXPECT_EQ(effects[1].value(QStringLiteral("uuid")).toString(), QStringLiteral("uuid-music"));
    EXPECT_EQ(effects[2].value(QStringLiteral("field")).toString(), QStringLiteral("cover"));
    EXPECT_EQ(holdReasons(events("hold")),
              (QStringList{QStringLiteral("operator-mute"), QStringLiteral("operator-volume"),
                           QStringLiteral("operator-cover")}));
    EXPECT_EQ(controller->currentEpoch(), 3);
}

TEST_F(ControllerTest, ClubModeWithoutTwoAudioSourcesAsksForSetup) {
    QFile config(root + QStringLiteral("/integration-config.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The one audio source is the music itself, and two are needed.
    config.write(R"({"bindings":{"sceneUUID":"s","musicUUID":"m","audioUUIDs":["m"]}})");
    config.close();
    // The bindings are read here, so this has to come after the file is written and before the
    // controller starts.
    ch::loadSourceBindings(root);
    startController();
    ASSERT_TRUE(waitForEvent("source-setup-required", 1, 3000));
    // The operator sees this text, and the "pairing-code" request returns the same one in place of
    // a code.
    EXPECT_EQ(controller->statusLine(), QStringLiteral("Настройте сцену и звук, затем перезапустите OBS"));
    EXPECT_EQ(driver({{QStringLiteral("op"), QStringLiteral("pairing-code")}})
                  .value(QStringLiteral("code"))
                  .toString(),
              controller->statusLine());
    const QStringList names = test_support::eventNames(records());
    // Directly after "helper-ready": no other record may come between the two.
    EXPECT_EQ(names.indexOf(QStringLiteral("helper-ready")) + 1,
              names.indexOf(QStringLiteral("source-setup-required")));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(helperInput().size(), 1) << "only the first authority message";
    // Nothing is owned yet, so nothing could ever run: AUTO is refused.
    EXPECT_TRUE(
        driver({{QStringLiteral("op"), QStringLiteral("resume")}}).value(QStringLiteral("hold")).toBool());
    // The refusal must show in the journal too, as the absence of a resume record.
    EXPECT_EQ(count("operator-resume"), 0);
    ch::loadSourceBindings(dir.path() + QStringLiteral("/none")); // back to probe mode for later tests
}

TEST_F(ControllerTest, OperatorRequestsReachOBSAndTheWatchers) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    QJsonObject status = driver({{QStringLiteral("op"), QStringLiteral("status")}});
    // The starting values, before anything is moved by hand: full volume and two audio inputs.
    EXPECT_EQ(status.value(QStringLiteral("volume")).toDouble(), 1.0);
    EXPECT_EQ(status.value(QStringLiteral("musicUUID")).toString().size(), 36);
    const QJsonObject effects = status.value(QStringLiteral("effects")).toObject();
    EXPECT_EQ(effects.value(QStringLiteral("audio")).toArray().size(), 2);
    EXPECT_TRUE(effects.value(QStringLiteral("filterPresent")).toBool());

    // The fader, moved "by hand": an operator change of the music volume.
    status = driver({{QStringLiteral("op"), QStringLiteral("manual")}, {QStringLiteral("volume"), 0.5}});
    // The reply shows the new level at once, while the record of the change has to be waited for,
    // because volume changes are posted.
    EXPECT_DOUBLE_EQ(status.value(QStringLiteral("volume")).toDouble(), 0.5);
    ASSERT_TRUE(waitForEvent("manual-effect", 1, 2000));
    EXPECT_EQ(events("manual-effect")[0].value(QStringLiteral("field")).toString(), QStringLiteral("volume"));
    // Exactly one hold: a single movement of the fader must not be counted twice.
    EXPECT_EQ(holdReasons(events("hold")), QStringList{QStringLiteral("operator-volume")});

    // The room muted by hand, its volume left alone.
    driver({{QStringLiteral("op"), QStringLiteral("manual-effect")},
            {QStringLiteral("target"), QStringLiteral("room")},
            {QStringLiteral("muted"), true}});
    ASSERT_TRUE(waitForEvent("manual-effect", 2, 2000));
    for (const QJsonValue& input : driver({{QStringLiteral("op"), QStringLiteral("status")}})
                                       .value(QStringLiteral("effects"))
                                       .toObject()
                                       .value(QStringLiteral("audio"))
                                       .toArray())
        if (input.toObject().value(QStringLiteral("name")).toString() ==
            QStringLiteral("CH Probe Room Audio")) {
            EXPECT_TRUE(input.toObject().value(QStringLiteral("muted")).toBool());
            // The request named no volume, and leaving it out must not reset or lower the level.
            EXPECT_DOUBLE_EQ(input.toObject().value(QStringLiteral("volume")).toDouble(), 1.0);
        }

    // The grayscale filter switched by hand.
    driver({{QStringLiteral("op"), QStringLiteral("manual-effect")},
            {QStringLiteral("target"), QStringLiteral("filter")},
            {QStringLiteral("enabled"), true}});
    ASSERT_TRUE(waitForEvent("manual-effect", 3, 2000));
    // Asked again with a new status request, so that the value is read after the change was
    // handled.
    EXPECT_TRUE(driver({{QStringLiteral("op"), QStringLiteral("status")}})
                    .value(QStringLiteral("effects"))
                    .toObject()
                    .value(QStringLiteral("grayscale"))
                    .toBool());
}

TEST_F(ControllerTest, OwnershipIsTakenUpAtReadyAndGatesResume) {
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    // Builds a request that has no fields besides its op.
    const auto op = [](const char* name) {
        return QJsonObject{{QStringLiteral("op"), QString::fromUtf8(name)}};
    };
    QJsonObject status = driver(op("status"));
    const QJsonObject ownership = status.value(QStringLiteral("ownership")).toObject();
    EXPECT_EQ(ownership.value(QStringLiteral("reason")).toString(), QStringLiteral("new-binding-HOLD"));
    EXPECT_FALSE(ownership.value(QStringLiteral("failed")).toBool());
    EXPECT_DOUBLE_EQ(status.value(QStringLiteral("musicBaseline")).toDouble(), 1.0);
    // The defaults here and in the next line are the opposite of what is expected, so a missing
    // field fails the test.
    EXPECT_EQ(status.value(QStringLiteral("completed")).toInt(-1), 0);
    EXPECT_FALSE(status.value(QStringLiteral("curtainOverride")).toBool(true));
    // Taking up ownership writes the journal too; that write has to be finished before the delay
    // is set, so that the busy state below belongs to the "hold" request.
    ASSERT_TRUE(waitUntil([&] { return !controller->ownershipDocument().journal.busy(); }, 2000));

    // A slow journal: "resume" waits until the latest document is written.
    driver({{QStringLiteral("op"), QStringLiteral("journal-delay")}, {QStringLiteral("milliseconds"), 400}});
    // Entering HOLD changes the ownership document and starts a write, which the delay keeps busy
    // for about 400 ms, long enough for the next request to meet it.
    driver(op("hold"));
    status = driver(op("resume"));
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool()) << "resumed while the journal was busy";
    EXPECT_TRUE(status.value(QStringLiteral("ownership")).toObject().value(QStringLiteral("busy")).toBool());
    ASSERT_TRUE(waitUntil([&] { return !controller->ownershipDocument().journal.busy(); }, 3000));
    const int32_t before = controller->currentEpoch();
    status = driver(op("resume"));
    EXPECT_FALSE(status.value(QStringLiteral("hold")).toBool());
    // Resuming raises the epoch as well, not just going into HOLD.
    EXPECT_EQ(status.value(QStringLiteral("epoch")).toInt(), before + 1);
    EXPECT_EQ(count("operator-resume"), 1);

    // A failed write latches HOLD once, and "resume" is refused from then on.
    driver({{QStringLiteral("op"), QStringLiteral("journal-delay")}, {QStringLiteral("milliseconds"), 0}});
    // Makes writing fail; the "hold" after it supplies the write that meets the failure.
    driver(op("journal-fail"));
    driver(op("hold"));
    ASSERT_TRUE(waitUntil(
        [&] { return holdReasons(events("hold")).contains(QStringLiteral("ownership-journal-failed")); },
        3000));
    status = driver(op("resume"));
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());
    // The failure stays visible in the status, which tells this refusal from the earlier one for a
    // busy journal.
    EXPECT_TRUE(
        status.value(QStringLiteral("ownership")).toObject().value(QStringLiteral("failed")).toBool());
    // One more change after the failure, to show that it is not reported a second time.
    driver(op("hold"));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(holdReasons(events("hold")).count(QStringLiteral("ownership-journal-failed")), 1);
    // Still the one resume from before the failure.
    EXPECT_EQ(count("operator-resume"), 1);
}

// A helper in integration mode that read one fresh state of its game and
// then none: AUTO is granted on that state, and the plug-in does not let it
// outlast the game. Should the helper's own HOLD not come, the plug-in
// latches "game-not-followed" a second past the contact limit, and refuses
// AUTO from then on.
TEST_F(ControllerTest, AutoDoesNotOutlastTheLastStateOfTheGame) {
    helperModes("follow-once");
    startController();
    ASSERT_TRUE(waitUntil([&] { return controller->isOnline(); }, 3000));
    const auto op = [](const char* name) {
        return QJsonObject{{QStringLiteral("op"), QString::fromUtf8(name)}};
    };
    ASSERT_TRUE(waitUntil([&] { return !controller->ownershipDocument().journal.busy(); }, 2000));
    QJsonObject status = driver(op("resume"));
    ASSERT_FALSE(status.value(QStringLiteral("hold")).toBool()) << "AUTO on a state read just now";
    EXPECT_EQ(status.value(QStringLiteral("game")).toString(), QStringLiteral("followed"));

    ASSERT_TRUE(waitUntil([&] { return controller->inHold(); }, 20000));
    EXPECT_EQ(holdReasons(events("hold")), QStringList{QStringLiteral("game-not-followed")});
    status = driver(op("resume"));
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("game")).toString(), QStringLiteral("not-followed"));
    EXPECT_FALSE(status.value(QStringLiteral("autoRefused")).toString().isEmpty());
}
