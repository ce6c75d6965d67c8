// Proposal execution against a real libobs: the order of the checks, the
// music volume and gain, the night and the privacy cover, deferral behind a
// held acknowledgement, the pause, and the acknowledgement reaching the helper.
#include "online_fixture.hpp"

#include "helper_link/protocol.hpp"
#include "night/curtain.hpp"
#include "ownership/journal.hpp"
#include "sources/source_bindings.hpp"

#include <QJsonArray>

#include <functional>
#include <thread>

using test_support::waitUntil;

namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class ExecutionTest : public OnlineControllerTest {};

// The records that can settle a proposal. Filtering by this list keeps other records, such as
// "hold" or "prepared", out of the comparison.
const QStringList kOutcomes{"execution-rejected", "invalid-action", "source-missing", "invalid-volume",
                            "executed"};

TEST_F(ExecutionTest, ChecksRunInTheirOrder) {
    // With an outcome set, the proposal must leave exactly that record; with a null outcome it
    // must latch HOLD for holdReason instead. The proposal is made by a function because its epoch
    // and expiry have to be read after the switch between HOLD and AUTO, just before execution.
    struct Case {
        const char* name;
        bool automatic;
        std::function<QJsonObject()> make;
        const char* outcome;
        const char* holdReason = nullptr;
    };
    const Case cases[] = {
        {"music under HOLD", false,
         [this] {
             return proposal("a", {{"volume", 0.5}});
         },
         "execution-rejected"},
        {"unknown action under HOLD", false,
         [this] {
             return proposal("b", {{"action", "bogus"}});
         },
         "execution-rejected"},
        {"night phase under HOLD", false,
         [this] {
             return proposal("c", {{"action", "phase"}, {"night", true}, {"mode", "closed"}});
         },
         "execution-rejected"},
        {"unknown action", true,
         [this] {
             return proposal("d", {{"action", "bogus"}});
         },
         "invalid-action"},
        {"night as text", true,
         [this] {
             return proposal("e", {{"action", "phase"}, {"night", "true"}});
         },
         "invalid-action"},
        {"no epoch", true,
         [this] {
             QJsonObject p = proposal("f", {{"volume", 0.5}});
             p.remove("epoch");
             return p;
         },
         "execution-rejected"},
        {"another epoch", true,
         [this] {
             return proposal("g", {{"volume", 0.5}, {"epoch", controller->currentEpoch() - 1}});
         },
         "execution-rejected"},
        {"expired a millisecond ago", true,
         [this] {
             return proposal("h", {{"volume", 0.5}, {"expires", static_cast<double>(ch::nowMs() - 1)}});
         },
         "execution-rejected"},
        {"neither volume nor gain", true, [this] { return proposal("i"); }, "invalid-volume"},
        {"volume above 1", true,
         [this] {
             return proposal("j", {{"volume", 1.2}});
         },
         "invalid-volume"},
        {"gain with a volume", true,
         [this] {
             return proposal("k", {{"gain", 0.5}, {"volume", 0.3}});
         },
         nullptr, "music-baseline-invalid"},
        {"gain above 1", true,
         [this] {
             return proposal("l", {{"gain", 1.5}});
         },
         nullptr, "music-baseline-invalid"},
    };
    // The order shows where two faults meet: an unknown action under HOLD gives
    // "execution-rejected", and only under AUTO "invalid-action". A gain is judged apart from a
    // plain volume: 0.5 sent along with a volume of 0.3, or a gain of 1.5, latches HOLD, while a
    // volume of 1.2 is merely recorded as invalid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused proposal may itself have latched HOLD, so the mode is set anew for each case
        // instead of being assumed from the one before.
        if (c.automatic && controller->inHold())
            resume();
        if (!c.automatic && !controller->inHold())
            controller->latch("operator-HOLD");
        // Both counts are taken after the mode switch, so a HOLD latched as part of the setup is
        // not mistaken for the result.
        const int recordsBefore = static_cast<int>(records().size());
        const int holdsBefore = count("hold");
        controller->execute(c.make());
        const std::vector<QJsonObject> all = records();
        QStringList after;
        for (size_t i = static_cast<size_t>(recordsBefore); i < all.size(); ++i)
            after << all[i].value("event").toString();
        if (c.outcome) {
            // Compares the whole filtered list, so a second outcome for the same proposal would
            // fail as well as a wrong one.
            EXPECT_EQ(after.filter(QRegularExpression("^(" + kOutcomes.join('|') + ")$")),
                      QStringList{c.outcome});
        } else {
            EXPECT_EQ(count("hold"), holdsBefore + 1);
            EXPECT_EQ(holdReasons().last(), c.holdReason);
            EXPECT_TRUE(controller->inHold());
        }
        EXPECT_TRUE(controller->heldAcknowledgement().isEmpty()) << "no ack for a refused proposal";
        EXPECT_EQ(controller->queuedProposals(), 0);
    }
    // Checked once at the end: a volume of 0.5 or 0.3 let through by any case would still show
    // here.
    EXPECT_DOUBLE_EQ(obs_source_get_volume(music), 1.0) << "nothing changed the music";
}

// Pins the edge of the expiry check: a proposal whose expiry equals the current millisecond is
// still valid, while the test above has one refused at a single millisecond past it.
TEST_F(ExecutionTest, ProposalExpiringThisMillisecondStillRuns) {
    resume();
    // Retried until execution ran within the millisecond it was made for.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // An attempt that missed its millisecond found its proposal late,
        // which latches HOLD: AUTO again before the next one.
        if (controller->inHold())
            resume();
        const int rejectedBefore = count("execution-rejected");
        const int64_t now = ch::nowMs();
        const QJsonObject p = proposal(qPrintable(QStringLiteral("edge-%1").arg(attempt)),
                                       {{"volume", 0.6}, {"expires", static_cast<double>(now)}});
        controller->execute(p);
        // The clock is read on both sides of the call. Equal readings prove that execution saw
        // exactly the expiry time; otherwise a rejection would say nothing about the edge.
        const bool sameMillisecond = ch::nowMs() == now;
        const int rejectedByThisCall = count("execution-rejected") - rejectedBefore;
        if (!sameMillisecond) {
            // Lets the missed attempt drain from the queue and from the held acknowledgement, so
            // that it does not disturb the next one. Its own result does not matter.
            waitUntil(
                [&] {
                    return controller->queuedProposals() == 0 && controller->heldAcknowledgement().isEmpty();
                },
                2000);
            continue;
        }
        // Staging defers the first pass; what matters is that it was not rejected.
        EXPECT_EQ(rejectedByThisCall, 0);
        return;
    }
    // Fifty misses mean a slow or busy machine, not a wrong check, so the test is skipped instead
    // of failed.
    GTEST_SKIP() << "the clock never stood still for one execution";
}

TEST_F(ExecutionTest, GainScalesTheOperatorsBaselineAndTheAckReachesTheHelper) {
    // The operator sets the music to 0.8: HOLD, and 0.8 becomes the baseline.
    controller->request({{"op", "manual"}, {"volume", 0.8}});
    ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("operator-volume"); }, 2000));
    // The gain below is applied to this value: 0.8 times 0.5 gives the 0.4 expected of the music.
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.8f);
    resume();

    propose(proposal("duck", {{"gain", 0.5}}));
    // The acknowledgement becomes durable after the execution is recorded, so once this wait
    // succeeds the "executed" record can be read without another one.
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    EXPECT_NEAR(obs_source_get_volume(music), 0.4, 1e-6);
    const QJsonObject executed = events("executed").at(0);
    EXPECT_EQ(executed.value("id").toString(), "duck");
    EXPECT_TRUE(executed.value("success").toBool());
    EXPECT_NEAR(executed.value("actual").toDouble(), 0.4, 1e-6);
    EXPECT_EQ(executed.value("effects").toObject(), QJsonObject());
    EXPECT_FALSE(controller->inHold()) << "the plug-in's own write is no operator change";
    // The single record stems from the operator's change to 0.8. A second would mean that the
    // plug-in took its own write of 0.4 for the operator's hand, which would also have latched
    // HOLD.
    EXPECT_EQ(count("manual-effect"), 1);

    // A durable acknowledgement is not yet a delivered one: the line reaches the helper's input
    // separately and needs its own wait.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QByteArray& line : helperInput())
                if (ch::parseObject(line).value("type") == QStringLiteral("ack"))
                    return true;
            return false;
        },
        2000));
    QJsonObject ack;
    for (const QByteArray& line : helperInput())
        if (ch::parseObject(line).value("type") == QStringLiteral("ack"))
            ack = ch::parseObject(line);
    EXPECT_EQ(ack.value("id").toString(), "duck");
    // QJsonObject returns its keys sorted, so this compares the exact set of fields and fails on
    // an extra one as well as on a missing one.
    EXPECT_EQ(ack.keys(), (QStringList{"actual", "effects", "epoch", "id", "success", "type"}));

    // Executed once: the same id again is a duplicate.
    propose(proposal("duck", {{"gain", 0.5}}));
    // Read without waiting, since a duplicate is recorded before propose returns. The completed
    // count stays at 1, so the repeat did not run.
    EXPECT_EQ(count("duplicate"), 1);
    EXPECT_EQ(controller->status().value("completed").toInt(), 1);
}

TEST_F(ExecutionTest, HeldAcknowledgementDefersTheNextProposalWithoutStaging) {
    resume();
    // Slows the journal by 400 ms, which opens a gap between "executed" and "ack-durable" wide
    // enough to look into.
    controller->request({{"op", "journal-delay"}, {"milliseconds", 400}});
    propose(proposal("first", {{"volume", 0.3}}));
    propose(proposal("second", {{"volume", 0.7}}));
    ASSERT_TRUE(waitForEvent("executed", 1, 3000));
    // "first" ran; its ack waits for the journal, and "second" waits in the
    // queue without a "prepared" record of its own.
    ASSERT_FALSE(controller->heldAcknowledgement().isEmpty());
    EXPECT_EQ(controller->queuedProposals(), 1);
    EXPECT_TRUE(own().waiting.isEmpty());
    EXPECT_EQ(count("ack-durable"), 0);

    ASSERT_TRUE(waitForEvent("executed", 2, 5000));
    const auto executed = events("executed");
    EXPECT_EQ(executed[0].value("id").toString(), "first");
    EXPECT_EQ(executed[1].value("id").toString(), "second");
    const auto durable = events("ack-durable");
    // At least one, not exactly one: the second acknowledgement may or may not be durable by the
    // time this is read.
    ASSERT_GE(durable.size(), 1u);
    EXPECT_LT(durable[0].value("at").toDouble(), executed[1].value("at").toDouble())
        << "the second ran only after the first was acknowledged";
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.7f);
}

// A proposal that had to wait for the journal keeps its place: one that
// arrives behind it does not stage (and run) first once the journal is idle.
TEST_F(ExecutionTest, AWaitingProposalKeepsItsPlaceWhenTheJournalBecomesIdle) {
    resume();
    controller->request({{"op", "journal-delay"}, {"milliseconds", 300}});
    // Starts a write that the delay keeps going for about 300 ms, so the proposal below meets a
    // busy journal.
    own().save(controller->night(), controller->currentEpoch(), true);
    ASSERT_TRUE(own().journal.busy());
    // Calls execute directly, so the proposal is handled here and now and its place in the queue
    // can be checked on the next line.
    controller->execute(proposal("first", {{"volume", 0.3}}));
    ASSERT_EQ(controller->queuedProposals(), 1) << "the journal is busy: the first waits";
    ASSERT_TRUE(own().waiting.isEmpty());
    // No event loop here: no tick stages the first in the meantime.
    for (int i = 0; i < 300 && own().journal.busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(own().journal.busy());
    // The journal is free now, so only the proposal already in the queue can hold this one back.
    // It has to line up behind it, which makes two queued and none staged.
    controller->execute(proposal("second", {{"volume", 0.7}}));
    EXPECT_TRUE(own().waiting.isEmpty()) << "the second staged ahead of the first";
    EXPECT_EQ(controller->queuedProposals(), 2);

    // Waiting lets the controller's ticks run again, and the queue empties from the front.
    ASSERT_TRUE(waitForEvent("executed", 2, 5000));
    const auto executed = events("executed");
    EXPECT_EQ(executed[0].value("id").toString(), "first");
    EXPECT_EQ(executed[1].value("id").toString(), "second");
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.7f);
}

TEST_F(ExecutionTest, PauseKeepsProposalsQueued) {
    resume();
    controller->request({{"op", "pause-apply"}, {"milliseconds", 700}});
    propose(proposal("paused", {{"volume", 0.2}}));
    // A condition that is never true turns the wait into a fixed delay. At 350 ms it ends halfway
    // through the 700 ms pause, with room on both sides for a slow machine.
    waitUntil([] { return false; }, 350);
    EXPECT_EQ(count("executed"), 0);
    EXPECT_EQ(controller->queuedProposals(), 1);
    ASSERT_TRUE(waitForEvent("executed", 1, 3000));
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.2f);
}

TEST_F(ExecutionTest, NightFallsAndBreaksAndTheCoverRunsUnderHold) {
    // Remembers the room's state instead of assuming it, because daybreak has to restore whatever
    // was there and not simply unmute.
    const bool roomMuted = obs_source_muted(room);
    resume();
    propose(proposal("night", {{"action", "phase"}, {"night", true}, {"mode", "closed"}}));
    // The counts in these waits are cumulative, from 1 to 5, so a step added in between shifts
    // every later number and the indexes into "executed".
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    EXPECT_TRUE(obs_source_muted(music));
    EXPECT_TRUE(obs_source_muted(room));
    EXPECT_TRUE(ch::nightCurtainVisible());
    EXPECT_TRUE(events("executed")[0].value("effects").toObject().value("success").toBool());

    propose(proposal("day", {{"action", "phase"}, {"night", false}, {"mode", "closed"}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 2, 3000));
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_EQ(obs_source_muted(room), roomMuted) << "the operator's own state is back";
    EXPECT_FALSE(ch::nightCurtainVisible());

    // An open night differs from a closed one: it turns the picture gray and leaves the curtain
    // hidden.
    propose(proposal("gray", {{"action", "phase"}, {"night", true}, {"mode", "open"}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 3, 3000));
    EXPECT_TRUE(events("executed")[2].value("effects").toObject().value("grayscale").toBool());
    EXPECT_FALSE(ch::nightCurtainVisible());
    propose(proposal("day2", {{"action", "phase"}, {"night", false}, {"mode", "open"}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 4, 3000));
    EXPECT_FALSE(obs_source_muted(music));
    // An effect that failed to read back would have latched HOLD, so an empty list vouches for all
    // four phase changes.
    EXPECT_EQ(holdReasons(), QStringList()) << "every effect read back";

    // Under HOLD only the privacy cover runs.
    controller->latch("operator-HOLD");
    propose(proposal("cover", {{"action", "privacy"}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 5, 3000));
    EXPECT_TRUE(ch::nightCurtainVisible());
    // The same HOLD that let the privacy cover through must still refuse the music. The call is
    // direct, so the outcome can be read straight away.
    controller->execute(proposal("music", {{"volume", 0.1}}));
    EXPECT_EQ(lastEventOf(kOutcomes), "execution-rejected");
}

TEST_F(ExecutionTest, FailedEffectIsAcknowledgedThenHolds) {
    resume();
    // "dusk" is not a mode the night can take on, so the effect fails although the proposal itself
    // is accepted and executed.
    propose(proposal("dusk", {{"action", "phase"}, {"night", true}, {"mode", "dusk"}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000)) << "the helper still learns the outcome";
    const QJsonObject executed = events("executed").at(0);
    EXPECT_FALSE(executed.value("success").toBool());
    // The default of true makes a missing field fail the test too; the effect has to say outright
    // that it did not succeed.
    EXPECT_FALSE(executed.value("effects").toObject().value("success").toBool(true));
    EXPECT_EQ(holdReasons(), QStringList{"effect-readback-failed"});
    EXPECT_FALSE(obs_source_muted(music)) << "a refused night changes nothing";
}

// Nothing overruns the operator or a broken state: even the privacy cover,
// which runs under HOLD, is refused at execution while an operator change
// waits, while the curtain is the operator's, once the journal has failed,
// and while the helper is offline.
TEST_F(ExecutionTest, PrivacyIsRefusedWhateverHoldsExecutionBack) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"an operator change waits",
         [this] {
             std::thread watcher([this] { controller->operatorChanged(ch::sourceUuid(music), "mute"); });
             watcher.join();
             ASSERT_EQ(controller->pendingOperatorChanges(), 1);
         }},
        {"the curtain is the operator's",
         [this] {
             controller->operatorChanged("night-curtain", "cover");
             ASSERT_TRUE(waitUntil([&] { return own().curtainOverride; }, 2000));
         }},
        {"the journal has failed",
         [this] {
             controller->request({{"op", "journal-fail"}});
             controller->latch("operator-HOLD");
             ASSERT_TRUE(waitUntil([&] { return own().broken() && !own().journal.busy(); }, 3000));
         }},
        {"the helper is offline",
         [this] {
             controller->request({{"op", "kill"}});
             ASSERT_TRUE(waitUntil([&] { return !controller->isOnline(); }, 3000));
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const int rejected = count("execution-rejected");
        controller->execute(
            proposal(qPrintable(QStringLiteral("cover-%1").arg(round++)), {{"action", "privacy"}}));
        EXPECT_EQ(count("execution-rejected"), rejected + 1);
        EXPECT_FALSE(ch::nightCurtainVisible());
        EXPECT_TRUE(controller->heldAcknowledgement().isEmpty());
        waitUntil([&] { return controller->pendingOperatorChanges() == 0; }, 2000);
    }
    EXPECT_EQ(count("executed"), 0);
}

TEST_F(ExecutionTest, DueProposalsRunInArrivalOrderOnceDue) {
    resume();
    // Relative to now, "third" is due at about 100 ms, "first" and "second" at 300 ms, and "later"
    // a minute after those. "later" arrives first, which shows that a proposal not yet due does
    // not block those behind it.
    const double due = static_cast<double>(ch::nowMs() + 300);
    propose(proposal("later", {{"volume", 0.9}, {"due", due + 60000}}));
    propose(proposal("first", {{"volume", 0.2}, {"due", due}}));
    propose(proposal("second", {{"volume", 0.4}, {"due", due}}));
    propose(proposal("third", {{"volume", 0.6}, {"due", due - 200}}));
    // Looks at 50 ms, before even the earliest proposal is due at about 100 ms.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(count("executed"), 0) << "nothing before it is due";
    ASSERT_TRUE(waitForEvent("ack-durable", 3, 5000));
    QStringList order;
    for (const QJsonObject& executed : events("executed"))
        order << executed.value("id").toString();
    // "third" leads because it is due earlier, although it arrived last; "first" and "second"
    // share a due time and keep the order of their arrival. The music therefore ends at the 0.4 of
    // "second".
    EXPECT_EQ(order, (QStringList{"third", "first", "second"}));
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.4f);
    EXPECT_EQ(controller->queuedProposals(), 1) << "the later one still waits";
}

// OBS closes in the middle of a closed night; at the next start the night's
// baselines come back from the document, and daybreak restores the
// operator's own mutes.
TEST_F(ExecutionTest, ARestartInTheNightStillGivesTheOperatorsMutesBackAtDaybreak) {
    // Muting from outside the controller counts as an operator change and latches HOLD, so AUTO
    // must be resumed before the night can be proposed. It also makes the room differ from the
    // music, which is not muted beforehand.
    obs_source_set_muted(room, true); // the operator's own choice
    ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("operator-mute"); }, 2000));
    resume();
    propose(proposal("night", {{"action", "phase"}, {"night", true}, {"mode", "closed"}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 3000));
    ASSERT_TRUE(obs_source_muted(music));
    ASSERT_TRUE(ch::nightCurtainVisible());

    restart();
    // The controller comes back in HOLD, not in AUTO, so it needs another resume before it accepts
    // the day.
    EXPECT_EQ(own().reason, "settled-HOLD");

    resume();
    propose(proposal("day", {{"action", "phase"}, {"night", false}, {"mode", "closed"}}));
    // Looks for the id instead of a count, so the wait does not depend on whether records from
    // before the restart are still listed.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QJsonObject& executed : events("executed"))
                if (executed.value("id") == QStringLiteral("day"))
                    return true;
            return false;
        },
        3000));
    // The two sources must part ways here: both were muted during the night, but only the music
    // was audible before it. Unmuting both, or neither, would mean that the saved baselines were
    // lost.
    EXPECT_FALSE(obs_source_muted(music));
    EXPECT_TRUE(obs_source_muted(room)) << "muted before the night, muted after it";
    EXPECT_FALSE(ch::nightCurtainVisible());
}

} // namespace
