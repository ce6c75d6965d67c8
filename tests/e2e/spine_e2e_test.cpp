// The plug-in in the real OBS app: load, start, helper supervision through
// the driver socket, and a clean exit.
#include "obs_app.hpp"
#include "build_paths.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// The codes stand in the order of the records, so a comparison with a list checks both how often
// the helper ended and how each launch ended.
std::vector<int> exitCodes(const ObsApp& obs) {
    std::vector<int> codes;
    for (const QJsonObject& r : test_support::eventsNamed(obs.records(), QStringLiteral("helper-exit")))
        codes.push_back(r.value(QStringLiteral("code")).toInt());
    return codes;
}

// Asks once and reports that moment. A reply without the field counts as offline, so waitOnline()
// keeps asking.
bool online(const ObsApp& obs) {
    return obs.request({{QStringLiteral("op"), QStringLiteral("status")}})
        .value(QStringLiteral("online"))
        .toBool();
}

bool waitOnline(const ObsApp& obs, int timeoutMs) {
    return test_support::waitUntil([&] { return online(obs); }, timeoutMs);
}

// The scripted helper in place of the packaged one, one mode per launch.
void useScriptedHelper(ObsApp& obs, const char* modes) {
    obs.setEnv(QStringLiteral("CH_PROBE_INTERPRETER"),
               QString::fromUtf8(build_paths::get("CH_SCRIPTED_HELPER")));
    obs.setEnv(QStringLiteral("CH_TEST_HELPER_MODES"), QString::fromUtf8(modes));
}

} // namespace

// No root directory is passed in, so the paths come from obs.root(). The same ObsApp is started
// twice, which lets the second run meet the files of the first.
TEST(ObsApp, FreshInstallLoadsTheModuleAndExitsCleanly) {
    ObsApp obs;
    ASSERT_TRUE(obs.start()) << obs.obsLog().constData();
    EXPECT_TRUE(obs.obsLog().contains("[CH Probe] controller-start"));

    // The bootstrap made the root directory and its first config.
    const QByteArray config = test_support::readFile(obs.root() + QStringLiteral("/integration-config.json"));
    // Just the set of keys is checked, not their values. QJsonObject returns its keys sorted, so
    // the expected list is in alphabetical order.
    const QJsonObject parsed = QJsonDocument::fromJson(config).object();
    EXPECT_EQ(parsed.keys(), (QStringList{QStringLiteral("backendURL"), QStringLiteral("bindings"),
                                          QStringLiteral("keychainAccount"), QStringLiteral("layout")}));

    // Waiting first makes sure that a launch is on record before front() takes it.
    ASSERT_TRUE(obs.waitForEvent("helper-launch", 1, 5000));
    const QJsonObject launch =
        test_support::eventsNamed(obs.records(), QStringLiteral("helper-launch")).front();
    EXPECT_TRUE(launch.value(QStringLiteral("spawned")).toBool())
        << "the packaged helper was found and spawned";
    // A fresh config binds nothing yet ("bindings" is {}): club mode, and
    // the helper's first "ready" asks the operator to set up scene and sound.
    ASSERT_TRUE(obs.waitForEvent("source-setup-required", 1, 5000));
    // The whole reply is compared, so a further field would fail the test. In place of a code it
    // carries the request to set up scene and sound and then restart OBS.
    EXPECT_EQ(obs.request({{QStringLiteral("op"), QStringLiteral("pairing-code")}}),
              (QJsonObject{{QStringLiteral("code"),
                            QStringLiteral("Настройте сцену и звук, затем перезапустите OBS")}}));

    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(obs.exitCode(), 0);
    // The shutdown must show once in the plug-in's records and once in OBS's log, and be the last
    // record of the run, with nothing written after it.
    EXPECT_EQ(obs.count("controller-shutdown"), 1);
    EXPECT_EQ(obs.obsLog().count("[CH Probe] controller-shutdown"), 1);
    EXPECT_EQ(test_support::eventNames(obs.records()).last(), QStringLiteral("controller-shutdown"));

    // A second start leaves the config as it was, byte for byte.
    ASSERT_TRUE(obs.start());
    // Records add up over the runs of one ObsApp, so the second launch on record is the first of
    // this run. The shutdown count of 2 below is one for each run as well.
    ASSERT_TRUE(obs.waitForEvent("helper-launch", 2, 5000));
    EXPECT_EQ(test_support::readFile(obs.root() + QStringLiteral("/integration-config.json")), config);
    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(obs.count("controller-shutdown"), 2);
}

TEST(ObsApp, HelperThatDiesIsRelaunchedWithinItsBudget) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    useScriptedHelper(obs, "exit:3");
    ASSERT_TRUE(obs.start());
    // This event closes the series of launches, so the counts below are not taken while another
    // relaunch is still due.
    ASSERT_TRUE(obs.waitForEvent("restart-budget-exhausted", 1, 10000));

    const auto launches = test_support::eventsNamed(obs.records(), QStringLiteral("helper-launch"));
    ASSERT_EQ(launches.size(), 3u);
    const double t0 = launches[0].value(QStringLiteral("at")).toDouble();
    // Both times are measured from the first launch: the second comes after about 1000 ms and the
    // third after about 3000 ms, which makes the waits between them about 1 s and then 2 s.
    EXPECT_NEAR(launches[1].value(QStringLiteral("at")).toDouble() - t0, 1000, 300);
    EXPECT_NEAR(launches[2].value(QStringLiteral("at")).toDouble() - t0, 3000, 500);
    EXPECT_EQ(exitCodes(obs), (std::vector<int>{3, 3, 3}));
    // Each exit puts in its own hold, even though the plug-in is in HOLD since the first, and the
    // epoch checked next has reached 3 after the three launches.
    EXPECT_EQ(holdReasons(obs), (QStringList{QStringLiteral("helper-exit"), QStringLiteral("helper-exit"),
                                             QStringLiteral("helper-exit")}));
    EXPECT_EQ(obs.request({{QStringLiteral("op"), QStringLiteral("status")}})
                  .value(QStringLiteral("epoch"))
                  .toInt(),
              3);
    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(obs.count("controller-shutdown"), 1);
}

TEST(ObsApp, HungHelperIsTerminatedThenKilledAndComesBack) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    useScriptedHelper(obs, "speak,ignore-term,speak");
    ASSERT_TRUE(obs.start());
    // The helper must have been online before it is frozen, so that the time-out is that of a
    // working helper falling silent and not of one that never spoke.
    ASSERT_TRUE(waitOnline(obs, 5000));

    // Frozen: heartbeat time-out, SIGTERM ends it (143).
    obs.request({{QStringLiteral("op"), QStringLiteral("hang")}});
    ASSERT_TRUE(obs.waitForEvent("helper-exit", 1, 5000));
    // The order matters: the plug-in goes into HOLD when the heartbeat stops, before the process
    // has ended.
    EXPECT_EQ(holdReasons(obs),
              (QStringList{QStringLiteral("heartbeat-timeout"), QStringLiteral("helper-exit")}));
    // The code follows the shell's convention of 128 plus the signal number: SIGTERM is 15, which
    // gives 143, and SIGKILL further down is 9, which gives 137.
    EXPECT_EQ(exitCodes(obs), std::vector<int>{143});

    // The relaunched helper ignores SIGTERM: SIGKILL 800 ms later (137).
    ASSERT_TRUE(waitOnline(obs, 5000));
    obs.request({{QStringLiteral("op"), QStringLiteral("hang")}});
    ASSERT_TRUE(obs.waitForEvent("helper-exit", 2, 6000));
    EXPECT_EQ(exitCodes(obs), (std::vector<int>{143, 137}));

    ASSERT_TRUE(waitOnline(obs, 5000));
    const QJsonObject status = obs.request({{QStringLiteral("op"), QStringLiteral("status")}});
    // Three attempts are the first launch and the two relaunches, after code 143 and after code
    // 137.
    EXPECT_EQ(status.value(QStringLiteral("attempts")).toInt(), 3);
    // A helper that is back online does not end the HOLD by itself.
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());

    // "quit" closes OBS through its main window: the exit event runs once.
    obs.request({{QStringLiteral("op"), QStringLiteral("quit")}});
    // The test does not call stop() here: OBS has to end on its own after the request, within 30
    // s.
    ASSERT_TRUE(obs.waitForExit(30000));
    EXPECT_EQ(obs.count("controller-shutdown"), 1);
    const auto drivers = test_support::eventsNamed(obs.records(), QStringLiteral("driver"));
    ASSERT_FALSE(drivers.empty());
    // The last request on record is "quit", so the exit was not brought about by a later one.
    EXPECT_EQ(drivers.back().value(QStringLiteral("op")).toString(), QStringLiteral("quit"));
}
