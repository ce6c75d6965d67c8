// The plug-in's time on OBS's user-interface thread: per second of the run,
// nothing counted twice for nested calls, OBS's scene-collection save kept
// apart from the call that started it.
#include "obs/ui_cost.hpp"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <chrono>
#include <thread>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

double perSecond(const QJsonObject& summary, const char* figure) {
    return summary.value("perSecondMs").toObject().value(figure).toDouble(-1);
}

double longest(const QJsonObject& summary, const char* kind) {
    return summary.value("longestMs").toObject().value(kind).toDouble(-1);
}

TEST(UiCost, SecondsWithoutACallCountAsNothingAndNestedCallsOnce) {
    ch::UiCost cost;
    cost.reset(0);
    // Second 0: a tick of 3 ms holding an ownership save of 2 ms (nested).
    cost.add(ch::UiCall::OwnershipSave, 1 * kMs, {2 * kMs, kMs}, {}, true);
    cost.add(ch::UiCall::Tick, 0, {3 * kMs, 2 * kMs}, {}, false);
    // Second 2: two dock refreshes of 1 ms; seconds 1 and 3 have nothing.
    cost.add(ch::UiCall::DockRefresh, 2 * kSecond, {kMs, kMs}, {}, false);
    cost.add(ch::UiCall::DockRefresh, 2 * kSecond + 500 * kMs, {kMs, kMs}, {}, false);

    const QJsonObject summary = cost.summary(4 * kSecond);
    EXPECT_EQ(summary.value("seconds").toInt(), 4);
    EXPECT_DOUBLE_EQ(summary.value("totalMs").toDouble(), 5.0) << "the tick's 3 ms and two refreshes";
    EXPECT_DOUBLE_EQ(perSecond(summary, "max"), 3.0) << "the nested save is inside the tick's 3 ms";
    EXPECT_DOUBLE_EQ(perSecond(summary, "median"), 2.0) << "seconds 0, 0, 2, 3 ms";
    EXPECT_DOUBLE_EQ(longest(summary, "ownershipSave"), 2.0);
    EXPECT_DOUBLE_EQ(longest(summary, "tick"), 3.0);
    EXPECT_EQ(summary.value("calls").toObject().value("dockRefresh").toInt(), 2);
    // Each kind's time over the run: the save also inside the tick's.
    const QJsonObject own = summary.value("ownMs").toObject();
    EXPECT_DOUBLE_EQ(own.value("tick").toDouble(), 3.0);
    EXPECT_DOUBLE_EQ(own.value("ownershipSave").toDouble(), 2.0);
    EXPECT_DOUBLE_EQ(own.value("dockRefresh").toDouble(), 2.0);
    // The same on the thread's CPU clock: the tick's 2 ms, the refreshes' 1 ms each.
    const QJsonObject cpu = summary.value("cpu").toObject();
    EXPECT_DOUBLE_EQ(cpu.value("totalMs").toDouble(), 4.0);
    EXPECT_DOUBLE_EQ(perSecond(cpu, "max"), 2.0);
    EXPECT_DOUBLE_EQ(longest(cpu, "ownershipSave"), 1.0);
}

TEST(UiCost, WaitingIsTimeOnTheClockButNotOnTheThreadsCpu) {
    ch::UiCost cost;
    cost.reset(ch::uiCostNowNs());
    {
        ch::UiCostScope tick(ch::UiCall::Tick, cost);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    const QJsonObject summary = cost.summary(ch::uiCostNowNs());
    EXPECT_GE(longest(summary, "tick"), 40.0);
    EXPECT_LT(longest(summary.value("cpu").toObject(), "tick"), 20.0) << "the thread slept";
}

TEST(UiCost, TheSceneCollectionSaveIsOutsideTheLongestCallAroundIt) {
    ch::UiCost cost;
    cost.reset(ch::uiCostNowNs());
    {
        ch::UiCostScope tick(ch::UiCall::Tick, cost);
        ch::UiCostScope save(ch::UiCall::OwnershipSave, cost);
        ch::UiCostScope scene(ch::UiCall::SceneSave, cost);
        // A scene-collection save that takes a while.
        const int64_t until = ch::uiCostNowNs() + 30 * kMs;
        while (ch::uiCostNowNs() < until) {
        }
    }
    const QJsonObject summary = cost.summary(ch::uiCostNowNs());
    EXPECT_GE(longest(summary, "sceneSave"), 30.0);
    EXPECT_LT(longest(summary, "tick"), 10.0) << "the tick's own time without OBS's save";
    EXPECT_LT(longest(summary, "ownershipSave"), 10.0);
    EXPECT_GE(perSecond(summary, "max"), 30.0) << "the thread was busy for the whole save";
    EXPECT_EQ(summary.value("sceneSaves").toInt(), 1);
    EXPECT_EQ(cost.depth, 0);
    const QJsonObject cpu = summary.value("cpu").toObject();
    EXPECT_GT(longest(cpu, "sceneSave"), 0.0) << "the save spun on the CPU";
    EXPECT_LE(longest(cpu, "sceneSave"), longest(summary, "sceneSave") + 1.0);
    EXPECT_LT(longest(cpu, "tick"), 10.0);
}

TEST(UiCost, AResetStartsTheFiguresAgain) {
    ch::UiCost cost;
    cost.reset(0);
    cost.add(ch::UiCall::SceneSave, kMs, {50 * kMs, 50 * kMs}, {}, false);
    cost.reset(10 * kSecond);
    cost.add(ch::UiCall::Tick, 10 * kSecond, {kMs, kMs}, {}, false);
    const QJsonObject summary = cost.summary(12 * kSecond);
    EXPECT_EQ(summary.value("sceneSaves").toInt(), 0);
    EXPECT_DOUBLE_EQ(longest(summary, "sceneSave"), 0.0);
    EXPECT_EQ(summary.value("seconds").toInt(), 2);
    EXPECT_DOUBLE_EQ(perSecond(summary, "max"), 1.0);
}

} // namespace

// OBS left running for days: the meter keeps the last seconds one by one
// and no more, while the total and the busiest second cover the whole run.
TEST(UiCost, ALongRunKeepsItsFiguresWithinABound) {
    ch::UiCost cost;
    cost.reset(0);
    const std::size_t run = ch::UiCost::kKeptSeconds + 5000;
    for (std::size_t second = 0; second < run; ++second) {
        cost.add(ch::UiCall::Tick, static_cast<int64_t>(second) * kSecond, {kMs, kMs}, {}, false);
        // The busiest second, early on: long gone from the kept seconds.
        if (second == 10)
            cost.add(ch::UiCall::DockRefresh, 10 * kSecond + 1, {40 * kMs, 40 * kMs}, {}, false);
    }
    EXPECT_LE(cost.heldSeconds(), ch::UiCost::kKeptSeconds);

    const QJsonObject summary = cost.summary(static_cast<int64_t>(run) * kSecond);
    EXPECT_EQ(summary.value("seconds").toDouble(), static_cast<double>(run));
    EXPECT_DOUBLE_EQ(summary.value("totalMs").toDouble(), static_cast<double>(run) + 40.0);
    EXPECT_DOUBLE_EQ(perSecond(summary, "max"), 41.0) << "the busiest second of the whole run";
    EXPECT_DOUBLE_EQ(perSecond(summary, "median"), 1.0);
    EXPECT_DOUBLE_EQ(perSecond(summary, "p99"), 1.0) << "over the kept seconds";
    EXPECT_DOUBLE_EQ(longest(summary, "dockRefresh"), 40.0);
}
