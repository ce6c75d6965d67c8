// The integration worker's watchdog: the alarm on the heartbeat thread asks for HOLD while a step of the
// worker has run longer than the limit, repeats it while it stays stuck, and journals the episode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/worker_watch.hpp"

namespace {

using helper::Json;
using namespace std::chrono_literals;

struct AlarmFixture {
    helper::WorkerWatch watch;
    std::vector<Json> emitted;
    std::vector<Json> journal; // {"event": ..., fields}
    helper::WorkerAlarm alarm{watch, [this](Json message) { emitted.push_back(std::move(message)); },
                              [this](const std::string& event, const Json& fields) {
                                  Json record = fields;
                                  record["event"] = event;
                                  journal.push_back(std::move(record));
                              },
                              10000ms, 1000ms};
};

const Json kStuck = {{"type", "backend-hold"}, {"reason", "helper-worker-stuck"}};

TEST(WorkerWatch, BusyForCountsFromTheStepsStart) {
    helper::WorkerWatch watch;
    EXPECT_EQ(watch.busy_for(5000), 0) << "idle at first";
    watch.busy(1000);
    EXPECT_EQ(watch.busy_for(5000), 4000);
    watch.busy(4500); // the next step
    EXPECT_EQ(watch.busy_for(5000), 500);
    watch.idle();
    EXPECT_EQ(watch.busy_for(50000), 0);
}

TEST(WorkerAlarm, AsksForHoldOncePerSecondWhileAStepRunsTooLong) {
    AlarmFixture f;
    // Heartbeats every 250 ms; the worker starts a step at 1000 and never ends it until 14000.
    f.watch.busy(1000);
    std::vector<std::int64_t> sent_at;
    for (std::int64_t now = 1000; now <= 14000; now += 250) {
        const auto before = f.emitted.size();
        f.alarm.check(now);
        if (f.emitted.size() > before) {
            sent_at.push_back(now);
        }
    }
    // Stuck once the step has run more than 10 s (at 11250, the first beat past 11000), then every second.
    EXPECT_EQ(sent_at, (std::vector<std::int64_t>{11250, 12250, 13250}));
    for (const Json& message : f.emitted) {
        EXPECT_EQ(message, kStuck);
    }
    ASSERT_EQ(f.journal.size(), 1u);
    EXPECT_EQ(f.journal[0].at("event"), "helper-worker-stuck");
    EXPECT_EQ(f.journal[0].at("busyMs"), 10250);

    // The step ends: no more requests, and the episode is journalled as over.
    f.watch.idle();
    f.alarm.check(14250);
    f.alarm.check(16000);
    EXPECT_EQ(f.emitted.size(), 3u);
    ASSERT_EQ(f.journal.size(), 2u);
    EXPECT_EQ(f.journal[1].at("event"), "helper-worker-resumed");
    EXPECT_EQ(f.journal[1].at("stuckMs"), 13250);
}

TEST(WorkerAlarm, StepsWithinTheLimitAskForNothing) {
    AlarmFixture f;
    // Long cycles made of bounded steps: each request renews the mark.
    for (std::int64_t step = 0; step < 10; ++step) {
        f.watch.busy(step * 9000);
        f.alarm.check(step * 9000 + 9000);
    }
    f.watch.idle();
    f.alarm.check(200000);
    EXPECT_TRUE(f.emitted.empty());
    EXPECT_TRUE(f.journal.empty());
    // Exactly at the limit is not stuck yet; a millisecond more is.
    f.watch.busy(300000);
    f.alarm.check(310000);
    EXPECT_TRUE(f.emitted.empty());
    f.alarm.check(310001);
    EXPECT_EQ(f.emitted, (std::vector<Json>{kStuck}));
}

} // namespace
