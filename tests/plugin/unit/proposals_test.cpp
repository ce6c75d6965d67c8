#include "controller/controller.hpp"
#include "controller/proposals.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

using ch::ProposalVerdict;

namespace {

using test_support::json;

// The proposal checks' context at 1000 ms, in epoch 5.
ch::ProposalContext contextAt(bool hold, bool curtainOverride) {
    ch::ProposalContext context;
    context.hold = hold;
    context.epoch = 5;
    context.nowMs = 1000;
    context.curtainOverride = curtainOverride;
    return context;
}

const char* name(ProposalVerdict verdict) {
    switch (verdict) {
    case ProposalVerdict::Duplicate:
        return "duplicate";
    case ProposalVerdict::DuplicatePending:
        return "duplicate-pending";
    case ProposalVerdict::Rejected:
        return "rejected";
    case ProposalVerdict::Late:
        return "late";
    case ProposalVerdict::Queued:
        return "queued";
    }
    return "?";
}

} // namespace

TEST(ProposalChecks, ArrivalRulesInOrder) {
    ch::CompletedIds completed;
    completed.insert(QStringLiteral("done"));
    const std::vector<ch::Proposal> queue{ch::readProposal(json(R"({"id":"waiting"})"))};
    struct Case {
        const char* what;
        bool hold;
        bool curtainOverride;
        const char* proposal;
        ProposalVerdict verdict;
    } cases[] = {
        // now = 1000, epoch = 5
        {"empty id", false, false, R"({"id":"","epoch":5,"expires":2000})", ProposalVerdict::Duplicate},
        {"missing id", false, false, R"({"epoch":5,"expires":2000})", ProposalVerdict::Duplicate},
        {"completed id", false, false, R"({"id":"done","epoch":5,"expires":2000})",
         ProposalVerdict::Duplicate},
        {"queued id", false, false, R"({"id":"waiting","epoch":5,"expires":2000})",
         ProposalVerdict::DuplicatePending},
        {"completed before queued", false, false, R"({"id":"done","epoch":4})", ProposalVerdict::Duplicate},
        {"music in HOLD", true, false, R"({"id":"m","epoch":5,"expires":2000,"gain":0.25})",
         ProposalVerdict::Rejected},
        {"phase in HOLD", true, false, R"({"id":"p","epoch":5,"expires":2000,"action":"phase","night":true})",
         ProposalVerdict::Rejected},
        {"privacy in HOLD", true, false, R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})",
         ProposalVerdict::Queued},
        {"privacy in HOLD, curtain taken over", true, true,
         R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})", ProposalVerdict::Rejected},
        {"privacy in AUTO, curtain taken over", false, true,
         R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})", ProposalVerdict::Rejected},
        {"phase in AUTO, curtain taken over", false, true,
         R"({"id":"p","epoch":5,"expires":2000,"action":"phase"})", ProposalVerdict::Queued},
        {"music in AUTO", false, false, R"({"id":"m","epoch":5,"expires":2000,"volume":0.5})",
         ProposalVerdict::Queued},
        {"epoch as 5.0", false, false, R"({"id":"m","epoch":5.0,"expires":2000})", ProposalVerdict::Queued},
        {"older epoch", false, false, R"({"id":"m","epoch":4,"expires":2000})", ProposalVerdict::Rejected},
        {"missing epoch", false, false, R"({"id":"m","expires":2000})", ProposalVerdict::Rejected},
        {"fractional epoch", false, false, R"({"id":"m","epoch":5.5,"expires":2000})",
         ProposalVerdict::Rejected},
        {"epoch as text", false, false, R"({"id":"m","epoch":"5","expires":2000})",
         ProposalVerdict::Rejected},
        {"expires now", false, false, R"({"id":"m","epoch":5,"expires":1000})", ProposalVerdict::Queued},
        {"expired 1 ms ago, in AUTO", false, false, R"({"id":"m","epoch":5,"expires":999})",
         ProposalVerdict::Late},
        {"night expired on its way, in AUTO", false, false,
         R"({"id":"p","epoch":5,"expires":10,"action":"phase","night":true})", ProposalVerdict::Late},
        {"expired, in HOLD", true, false, R"({"id":"m","epoch":5,"expires":999})", ProposalVerdict::Rejected},
        {"privacy expired, in HOLD", true, false, R"({"id":"c","epoch":5,"expires":999,"action":"privacy"})",
         ProposalVerdict::Rejected},
        {"expired, older epoch", false, false, R"({"id":"m","epoch":4,"expires":999})",
         ProposalVerdict::Rejected},
        {"missing expires", false, false, R"({"id":"m","epoch":5})", ProposalVerdict::Rejected},
        {"expires as text", false, false, R"({"id":"m","epoch":5,"expires":"2000"})",
         ProposalVerdict::Rejected},
        {"missing due", false, false, R"({"id":"m","epoch":5,"expires":1000})", ProposalVerdict::Queued},
    };
    for (const Case& c : cases) {
        ch::ProposalContext context = contextAt(c.hold, c.curtainOverride);
        context.completed = &completed;
        context.queue = &queue;
        EXPECT_STREQ(name(ch::checkProposal(ch::readProposal(json(c.proposal)), context)), name(c.verdict))
            << c.what;
    }
}

// A due proposal passes the arrival's authority and freshness rules again
// (the state may have changed while it waited), the plug-in's health, and
// only then is its action read.
TEST(ProposalChecks, ExecutionRulesInOrder) {
    using ch::ExecutionVerdict;
    struct Case {
        const char* what;
        bool hold;
        bool curtainOverride;
        bool healthy;
        const char* proposal;
        ExecutionVerdict verdict;
    } cases[] = {
        // now = 1000, epoch = 5
        {"music in AUTO", false, false, true, R"({"id":"m","epoch":5,"expires":2000,"gain":0.5})",
         ExecutionVerdict::Execute},
        {"music after HOLD", true, false, true, R"({"id":"m","epoch":5,"expires":2000,"gain":0.5})",
         ExecutionVerdict::Rejected},
        {"privacy in HOLD", true, false, true, R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})",
         ExecutionVerdict::Execute},
        {"privacy, curtain taken over since", true, true, true,
         R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})", ExecutionVerdict::Rejected},
        {"epoch moved on", false, false, true, R"({"id":"m","epoch":4,"expires":2000})",
         ExecutionVerdict::Rejected},
        {"expired while waiting", false, false, true, R"({"id":"m","epoch":5,"expires":999})",
         ExecutionVerdict::Late},
        {"expired, and HOLD since", true, false, true, R"({"id":"m","epoch":5,"expires":999})",
         ExecutionVerdict::Rejected},
        {"expired, and unhealthy", false, false, false, R"({"id":"m","epoch":5,"expires":999})",
         ExecutionVerdict::Rejected},
        {"privacy expired in HOLD", true, false, true,
         R"({"id":"c","epoch":5,"expires":999,"action":"privacy"})", ExecutionVerdict::Late},
        {"unhealthy", false, false, false, R"({"id":"m","epoch":5,"expires":2000,"gain":0.5})",
         ExecutionVerdict::Rejected},
        {"unhealthy privacy", true, false, false, R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})",
         ExecutionVerdict::Rejected},
        {"unknown action", false, false, true, R"({"id":"x","epoch":5,"expires":2000,"action":"dance"})",
         ExecutionVerdict::InvalidAction},
        {"unknown action in HOLD", true, false, true,
         R"({"id":"x","epoch":5,"expires":2000,"action":"dance"})", ExecutionVerdict::Rejected},
        {"phase without night", false, false, true, R"({"id":"p","epoch":5,"expires":2000,"action":"phase"})",
         ExecutionVerdict::InvalidAction},
        {"phase, night as text", false, false, true,
         R"({"id":"p","epoch":5,"expires":2000,"action":"phase","night":"true"})",
         ExecutionVerdict::InvalidAction},
        {"phase", false, false, true, R"({"id":"p","epoch":5,"expires":2000,"action":"phase","night":false})",
         ExecutionVerdict::Execute},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(ch::checkExecution(ch::readProposal(json(c.proposal)),
                                                      contextAt(c.hold, c.curtainOverride), c.healthy)),
                  static_cast<int>(c.verdict))
            << c.what;
    }
}

TEST(ProposalChecks, IntegerReading) {
    EXPECT_EQ(ch::readInteger(QJsonValue(7.0), -1), 7);
    EXPECT_EQ(ch::readInteger(QJsonValue(-3), -1), -3);
    EXPECT_EQ(ch::readInteger(QJsonValue(7.25), -1), -1);
    EXPECT_EQ(ch::readInteger(QJsonValue(4294967296.0), -1), -1);
    EXPECT_EQ(ch::readInteger(QJsonValue(QStringLiteral("7")), -1), -1);
    EXPECT_EQ(ch::readInteger(QJsonValue(), -1), -1);
}

TEST(ProposalChecks, OutsideNumbersAndEpochsStayInRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        QJsonValue value;
        int64_t expected;
    } cases[] = {
        {1e300, 4000},    {-1e300, 0},  {nan, 0},     {inf, 4000}, {-inf, 0},
        {2500.7, 2500},   {4000, 4000}, {4001, 4000}, {-1, 0},     {QJsonValue(QStringLiteral("900")), 0},
        {QJsonValue(), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ch::clampedMilliseconds(c.value, 4000), c.expected) << c.value.toDouble();

    EXPECT_EQ(ch::nextEpoch(6), 7);
    EXPECT_EQ(ch::nextEpoch(INT32_MAX - 1), INT32_MAX);
    EXPECT_EQ(ch::nextEpoch(INT32_MAX), INT32_MAX);
}

TEST(CompletedIds, KeepsTheLatestInOrderAndLoadsLongOldLists) {
    ch::CompletedIds ids;
    for (int i = 0; i < ch::CompletedIds::kKept + 10; ++i)
        ids.insert(QStringLiteral("p%1").arg(i));
    ids.insert(QStringLiteral("p300")); // already there: no second entry
    EXPECT_EQ(ids.size(), ch::CompletedIds::kKept);
    EXPECT_FALSE(ids.contains(QStringLiteral("p9")));
    EXPECT_TRUE(ids.contains(QStringLiteral("p10")));
    EXPECT_TRUE(ids.contains(QStringLiteral("p521")));
    const QJsonArray stored = ids.toArray();
    ASSERT_EQ(stored.size(), ch::CompletedIds::kKept);
    EXPECT_EQ(stored.first().toString(), QStringLiteral("p10"));
    EXPECT_EQ(stored.last().toString(), QStringLiteral("p521"));
    ids.insert(QStringLiteral("p522"));
    EXPECT_EQ(stored.first().toString(), QStringLiteral("p10")) << "a list taken before stays as it was";
    EXPECT_EQ(ids.toArray().first().toString(), QStringLiteral("p11"));
    EXPECT_EQ(ids.toArray().last().toString(), QStringLiteral("p522"));

    // A document of an older version kept every id ever executed.
    QJsonArray old;
    for (int i = 0; i < 15000; ++i)
        old.append(QStringLiteral("old-%1").arg(i));
    ch::CompletedIds loaded;
    loaded.addAll(old);
    EXPECT_EQ(loaded.size(), ch::CompletedIds::kKept);
    EXPECT_TRUE(loaded.contains(QStringLiteral("old-14999")));
    EXPECT_FALSE(loaded.contains(QStringLiteral("old-0")));
}
