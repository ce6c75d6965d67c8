#include "controller/controller.hpp"
#include "build_paths.hpp"
#include "entry/panel.hpp"
#include "entry/root_lock.hpp"
#include "frontend_standin.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <obs-module.h>
#include <obs.h>

#include <cstring>

#include <cerrno>
#include <cstddef>
#include <thread>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

extern "C" uint32_t obs_module_ver(void);

using test_support::eventNames;
using test_support::readRecords;

// A fresh root for the module, with the scripted helper as its helper, for
// the length of one test.
struct ModuleRoot {
    ModuleRoot() {
        qputenv("CH_BROADCAST_PROBE_ROOT", dir.path().toUtf8());
        qputenv("CH_PROBE_INTERPRETER", build_paths::get("CH_SCRIPTED_HELPER"));
        frontend_standin::reset();
    }
    ~ModuleRoot() {
        qunsetenv("CH_BROADCAST_PROBE_ROOT");
        qunsetenv("CH_PROBE_INTERPRETER");
    }
    QTemporaryDir dir;
};

// The module's own entry points, linked into this test.
TEST(Module, LoadsFollowsFrontendEventsAndShutsDownOnce) {
    EXPECT_STREQ(obs_module_description(), "Corvidhall Broadcast pilot");
    EXPECT_EQ(obs_module_ver(), static_cast<uint32_t>(LIBOBS_API_VER));

    QTemporaryDir dir;
    const QString root = dir.path();
    qputenv("CH_BROADCAST_PROBE_ROOT", root.toUtf8());
    qputenv("CH_PROBE_INTERPRETER", build_paths::get("CH_SCRIPTED_HELPER"));
    frontend_standin::reset();

    const bool accepted = std::strcmp(obs_get_version_string(), CH_REQUIRED_OBS_VERSION) == 0;
    ASSERT_EQ(obs_module_load(), accepted);
    if (!accepted) {
        // This build accepts another OBS: nothing may have been registered.
        EXPECT_EQ(frontend_standin::callbackCount(), 0);
        return;
    }
    EXPECT_EQ(frontend_standin::callbackCount(), 1);
    // No obs-websocket in this process: no vendor, and nothing else changes.
    obs_module_post_load();
    const QString log = root + QStringLiteral("/native.jsonl");

    // A recording that starts before loading has finished is logged once the
    // controller exists, right after its start records.
    frontend_standin::setRecording(true);
    EXPECT_TRUE(readRecords(log).empty());
    frontend_standin::fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    auto events = eventNames(readRecords(log));
    ASSERT_EQ(events, (QStringList{QStringLiteral("controller-start"), QStringLiteral("helper-launch"),
                                   QStringLiteral("recording-started")}));
    const QJsonObject first = readRecords(log).back();
    EXPECT_GT(first.value(QStringLiteral("recordStartMs")).toDouble(), 0);

    // A later recording is logged at once, with its own time.
    frontend_standin::setRecording(false);
    test_support::waitUntil([] { return false; }, 20);
    frontend_standin::setRecording(true);
    const QJsonObject second = readRecords(log).back();
    EXPECT_EQ(second.value(QStringLiteral("event")).toString(), QStringLiteral("recording-started"));
    EXPECT_GT(second.value(QStringLiteral("recordStartMs")).toDouble(),
              first.value(QStringLiteral("recordStartMs")).toDouble());

    frontend_standin::fire(OBS_FRONTEND_EVENT_EXIT);
    obs_module_unload();
    events = eventNames(readRecords(log));
    EXPECT_EQ(events.count(QStringLiteral("controller-shutdown")), 1);
    EXPECT_EQ(events.last(), QStringLiteral("controller-shutdown"));

    qunsetenv("CH_BROADCAST_PROBE_ROOT");
    qunsetenv("CH_PROBE_INTERPRETER");
}

TEST(Module, UnloadWithoutExitEventStillShutsDown) {
    ModuleRoot module;
    const QString root = module.dir.path();
    if (!obs_module_load())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    frontend_standin::fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    obs_module_unload();
    obs_module_unload();
    EXPECT_EQ(eventNames(readRecords(root + QStringLiteral("/native.jsonl")))
                  .count(QStringLiteral("controller-shutdown")),
              1);
}

// The ownership journal's writer thread cannot start: the exception must not
// cross OBS's C callback. OBS goes on without the controller, and its log
// says why. The thread that delivers the event is forbidden to create
// threads (a seccomp filter on that thread alone makes clone fail with
// EAGAIN, as an exhausted process limit would).
TEST(Module, AJournalThreadThatCannotStartLeavesOBSRunning) {
    ModuleRoot module;
    const QString root = module.dir.path();
    if (!obs_module_load())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;

    bool filtered = false;
    bool threw = false;
    std::thread event([&] {
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
        filtered = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                   prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (!filtered)
            return;
        try {
            frontend_standin::fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        } catch (...) {
            threw = true;
        }
    });
    event.join();
    ASSERT_TRUE(filtered) << "seccomp is not available here";
    EXPECT_FALSE(threw) << "an exception crossed the frontend callback";
    EXPECT_EQ(ch::moduleController(), nullptr);
    EXPECT_TRUE(readRecords(root + QStringLiteral("/native.jsonl")).empty()) << "no controller ran";
    frontend_standin::fire(OBS_FRONTEND_EVENT_EXIT);
    obs_module_unload();
}

// OBS switching scene collections reaches the controller: HOLD before the
// collection goes, the controls taken up again when one is loaded.
TEST(Module, SceneCollectionEventsReachTheController) {
    ModuleRoot module;
    const QString root = module.dir.path();
    if (!obs_module_load())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    frontend_standin::fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    const QString log = root + QStringLiteral("/native.jsonl");
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
    EXPECT_TRUE(ch::moduleController()->controlsLost());
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
    QStringList events = eventNames(readRecords(log));
    EXPECT_EQ(events.count(QStringLiteral("scene-collection-leaving")), 1);
    EXPECT_EQ(events.count(QStringLiteral("scene-collection-cleared")), 0) << "part of the switch announced";
    EXPECT_EQ(events.count(QStringLiteral("scene-collection-loaded")), 1);
    EXPECT_EQ(events.count(QStringLiteral("hold")), 1);
    EXPECT_TRUE(ch::moduleController()->inHold());

    // A collection cleared without a switch announced: HOLD once the next
    // one is loaded. Closing OBS clears it too, and latches nothing.
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
    EXPECT_TRUE(ch::moduleController()->controlsLost());
    EXPECT_EQ(eventNames(readRecords(log)).count(QStringLiteral("hold")), 1);
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
    EXPECT_EQ(eventNames(readRecords(log)).count(QStringLiteral("hold")), 2);
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
    frontend_standin::fire(OBS_FRONTEND_EVENT_EXIT);
    obs_module_unload();
    events = eventNames(readRecords(log));
    EXPECT_EQ(events.count(QStringLiteral("hold")), 2) << "closing OBS latched HOLD";
    EXPECT_EQ(events.last(), QStringLiteral("controller-shutdown"));
}

// A second OBS on a root that a running OBS holds: the dock says so, and
// nothing of the root is opened, listened on or started.
TEST(Module, ASecondOBSOnTheSameRootStaysIdle) {
    ModuleRoot module;
    const QString root = module.dir.path();
    ch::RootLock running(root);
    ASSERT_TRUE(running.held());
    if (!obs_module_load())
        GTEST_SKIP() << "this build accepts OBS " << CH_REQUIRED_OBS_VERSION;
    const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    frontend_standin::fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    EXPECT_EQ(ch::moduleController(), nullptr);
    EXPECT_FALSE(ch::moduleIdleText().isEmpty());
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
    frontend_standin::fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before)
        << "no log, socket, journal or helper file";
    frontend_standin::fire(OBS_FRONTEND_EVENT_EXIT);
    obs_module_unload();
}
