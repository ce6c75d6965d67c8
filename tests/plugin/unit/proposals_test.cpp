#include "controller/controller.hpp"
#include "proposals/proposals.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using ch::ProposalVerdict;

namespace {

using test_support::json;

// The proposal checks' context at 1000 ms, in epoch 5.
ch::ProposalContext contextAt(bool hold, bool curtainOverride) {
    // completed and queue are not filled in here. The arrival test sets them itself; the execution
    // test passes the context on without them.
    ch::ProposalContext context;
    context.hold = hold;
    context.epoch = 5;
    context.nowMs = 1000;
    context.curtainOverride = curtainOverride;
    return context;
}

// Turns a verdict into text, so a failed row reads as words. A new verdict needs its own case: two
// different ones without a case would both become "?" and compare as equal.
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
    // The second argument comes back for whatever is not a whole number in range. It looks the
    // same as a stored -1, so a caller has to pick a fallback it can tell from real data.
    EXPECT_EQ(ch::readInteger(QJsonValue(7.0), -1), 7);
    EXPECT_EQ(ch::readInteger(QJsonValue(-3), -1), -3);
    EXPECT_EQ(ch::readInteger(QJsonValue(7.25), -1), -1);
    // 4294967296 is 2 to the power of 32: whole, but too large for 32 bits, so it gives the
    // fallback instead of being cut down to 0.
    EXPECT_EQ(ch::readInteger(QJsonValue(4294967296.0), -1), -1);
    EXPECT_EQ(ch::readInteger(QJsonValue(QStringLiteral("7")), -1), -1);
    EXPECT_EQ(ch::readInteger(QJsonValue(), -1), -1);
}

// C++ leaves the conversion of NaN or 1e300 to an integer undefined, so the range has to be
// settled while the value is still a double. The result lies between 0 and the limit: infinity
// becomes 4000, NaN and anything that is not a number become 0, and 2500.7 is cut to 2500, not
// rounded up.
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
    // The last step up still counts; from INT32_MAX on the epoch stays where it is, as a signed
    // overflow would be undefined.
    EXPECT_EQ(ch::nextEpoch(INT32_MAX - 1), INT32_MAX);
    EXPECT_EQ(ch::nextEpoch(INT32_MAX), INT32_MAX);
}

TEST(CompletedIds, KeepsTheLatestInOrderAndLoadsLongOldLists) {
    // The numbers below follow from kKept being 512: the loop inserts p0 to p521, which is 522
    // ids, so the ten oldest, p0 to p9, drop out and p10 becomes the first.
    ch::CompletedIds ids;
    for (int i = 0; i < ch::CompletedIds::kKept + 10; ++i)
        ids.insert(QStringLiteral("p%1").arg(i));
    ids.insert(QStringLiteral("p300")); // already there: no second entry
    // The size alone would not show a second p300, since the list is full anyway. A second entry
    // would have pushed out p10 and become the last one, which the checks below rule out.
    EXPECT_EQ(ids.size(), ch::CompletedIds::kKept);
    EXPECT_FALSE(ids.contains(QStringLiteral("p9")));
    EXPECT_TRUE(ids.contains(QStringLiteral("p10")));
    EXPECT_TRUE(ids.contains(QStringLiteral("p521")));
    const QJsonArray stored = ids.toArray();
    ASSERT_EQ(stored.size(), ch::CompletedIds::kKept);
    EXPECT_EQ(stored.first().toString(), QStringLiteral("p10"));
    EXPECT_EQ(stored.last().toString(), QStringLiteral("p521"));
    // One id more than fits: p10 leaves and p11 moves to the front.
    ids.insert(QStringLiteral("p522"));
    EXPECT_EQ(stored.first().toString(), QStringLiteral("p10")) << "a list taken before stays as it was";
    EXPECT_EQ(ids.toArray().first().toString(), QStringLiteral("p11"));
    EXPECT_EQ(ids.toArray().last().toString(), QStringLiteral("p522"));

    // A document of an older version kept every id ever executed.
    QJsonArray old;
    for (int i = 0; i < 15000; ++i)
        old.append(QStringLiteral("old-%1").arg(i));
    // addAll has to apply the same bound as insert: of 15000 ids the last 512 stay, old-14488 to
    // old-14999.
    ch::CompletedIds loaded;
    loaded.addAll(old);
    EXPECT_EQ(loaded.size(), ch::CompletedIds::kKept);
    EXPECT_TRUE(loaded.contains(QStringLiteral("old-14999")));
    EXPECT_FALSE(loaded.contains(QStringLiteral("old-0")));
}

namespace {

const char* name(ch::ExecutionVerdict verdict) {
    switch (verdict) {
    case ch::ExecutionVerdict::Execute:
        return "execute";
    case ch::ExecutionVerdict::Rejected:
        return "rejected";
    case ch::ExecutionVerdict::Late:
        return "late";
    case ch::ExecutionVerdict::InvalidAction:
        return "invalid-action";
    }
    return "?";
}

const char* name(ch::ProposalAction action) {
    switch (action) {
    case ch::ProposalAction::Music:
        return "music";
    case ch::ProposalAction::Phase:
        return "phase";
    case ch::ProposalAction::Privacy:
        return "privacy";
    case ch::ProposalAction::Unknown:
        return "unknown";
    }
    return "?";
}

// An optional number as text: "-" for none, "nan", or the number.
std::string shown(const std::optional<double>& value) {
    if (!value)
        return "-";
    if (std::isnan(*value))
        return "nan";
    return QString::number(*value).toStdString();
}

} // namespace

// What the arrival reads out of each message, and how the checks judge it
// then (in AUTO, epoch 5, at 1000 ms): a message is never refused by the
// reading itself, only by the checks, with the same verdicts as ever.
TEST(ProposalReading, EachMessageAsReadAndJudged) {
    struct Case {
        const char* message;
        const char* action;
        const char* id;
        std::optional<int32_t> epoch;
        const char* expires;
        const char* gain;
        const char* volume;
        std::optional<bool> night;
        const char* mode;
        ProposalVerdict arrival;
        ch::ExecutionVerdict execution;
    } cases[] = {
        {R"({"type":"propose","id":"m","epoch":5,"due":900,"expires":2000,"gain":0.25})", "music", "m", 5,
         "2000", "0.25", "-", std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
        {R"({"id":"v","epoch":5,"expires":2000,"volume":0.5})", "music", "v", 5, "2000", "-", "0.5",
         std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
        {R"({"id":"n","epoch":5,"expires":2000,"action":"phase","night":true,"mode":"closed"})", "phase", "n",
         5, "2000", "-", "-", true, "closed", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
        {R"({"id":"d","epoch":5,"expires":2000,"action":"phase","night":false})", "phase", "d", 5, "2000",
         "-", "-", false, "", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
        {R"({"id":"c","epoch":5,"expires":2000,"action":"privacy"})", "privacy", "c", 5, "2000", "-", "-",
         std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
        // Malformed: each field that is missing or of another type.
        {R"({"id":"x","epoch":5,"expires":2000,"action":"dance"})", "unknown", "x", 5, "2000", "-", "-",
         std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::InvalidAction},
        {R"({"id":"a","epoch":5,"expires":2000,"action":7,"volume":0.5})", "music", "a", 5, "2000", "-",
         "0.5", std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
        {R"({"id":"t","epoch":5,"expires":2000,"action":"phase","night":"true","mode":1})", "phase", "t", 5,
         "2000", "-", "-", std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::InvalidAction},
        {R"({"id":7,"epoch":5,"expires":2000})", "music", "", 5, "2000", "-", "-", std::nullopt, "",
         ProposalVerdict::Duplicate, ch::ExecutionVerdict::Execute},
        {R"({"id":"e","epoch":"5","expires":2000})", "music", "e", std::nullopt, "2000", "-", "-",
         std::nullopt, "", ProposalVerdict::Rejected, ch::ExecutionVerdict::Rejected},
        {R"({"id":"f","epoch":5.5,"expires":2000})", "music", "f", std::nullopt, "2000", "-", "-",
         std::nullopt, "", ProposalVerdict::Rejected, ch::ExecutionVerdict::Rejected},
        {R"({"id":"s","epoch":5,"expires":"2000"})", "music", "s", 5, "-", "-", "-", std::nullopt, "",
         ProposalVerdict::Rejected, ch::ExecutionVerdict::Late},
        {R"({"id":"l","epoch":5,"expires":999})", "music", "l", 5, "999", "-", "-", std::nullopt, "",
         ProposalVerdict::Late, ch::ExecutionVerdict::Late},
        {R"({"id":"g","epoch":5,"expires":2000,"gain":"0.25","volume":null})", "music", "g", 5, "2000", "nan",
         "nan", std::nullopt, "", ProposalVerdict::Queued, ch::ExecutionVerdict::Execute},
    };
    for (const Case& c : cases) {
        const ch::Proposal proposal = ch::readProposal(json(c.message));
        EXPECT_STREQ(name(proposal.action), c.action) << c.message;
        EXPECT_EQ(proposal.id, QString::fromLatin1(c.id)) << c.message;
        EXPECT_EQ(proposal.epoch, c.epoch) << c.message;
        EXPECT_EQ(shown(proposal.expires), c.expires) << c.message;
        EXPECT_EQ(shown(proposal.gain), c.gain) << c.message;
        EXPECT_EQ(shown(proposal.volume), c.volume) << c.message;
        EXPECT_EQ(proposal.night, c.night) << c.message;
        EXPECT_EQ(proposal.mode, QString::fromLatin1(c.mode)) << c.message;
        EXPECT_EQ(proposal.message, json(c.message)) << "kept as it came: " << c.message;
        EXPECT_STREQ(name(ch::checkProposal(proposal, contextAt(false, false))), name(c.arrival))
            << c.message;
        EXPECT_STREQ(name(ch::checkExecution(proposal, contextAt(false, false), true)), name(c.execution))
            << c.message;
    }
}

// A step of the wall clock moves the times that are numbers, in the typed
// value and in the message written out as the journal's prepared entry;
// nothing else of the message changes.
TEST(ProposalReading, MovedTimesStayInTheMessage) {
    struct Case {
        const char* message;
        const char* moved;
    } cases[] = {
        {R"({"id":"m","due":1000,"expires":3000,"gain":0.5})",
         R"({"id":"m","due":750,"expires":2750,"gain":0.5})"},
        {R"({"id":"m","expires":3000})", R"({"id":"m","expires":2750})"},
        {R"({"id":"m","due":"soon","expires":null})", R"({"id":"m","due":"soon","expires":null})"},
    };
    for (const Case& c : cases) {
        ch::Proposal proposal = ch::readProposal(json(c.message));
        proposal.moveTimes(-250);
        EXPECT_EQ(proposal.message, json(c.moved)) << c.message;
        const ch::Proposal again = ch::readProposal(json(c.moved));
        EXPECT_EQ(proposal.due, again.due) << c.message;
        EXPECT_EQ(proposal.expires, again.expires) << c.message;
    }
    EXPECT_TRUE(ch::readProposal(json(R"({"id":"m"})")).dueBy(0)) << "no due time: due at once";
    EXPECT_FALSE(ch::readProposal(json(R"({"id":"m","due":1001})")).dueBy(1000));
    EXPECT_TRUE(ch::readProposal(json(R"({"id":"m","due":1000})")).dueBy(1000));
}

// The level a due music change fades to: a gain of the operator's own level,
// or a plain volume of the helper's.
TEST(ProposalChecks, MusicLevels) {
    using Verdict = ch::MusicPlan::Verdict;
    struct Case {
        const char* what;
        const char* proposal;
        std::optional<float> baseline;
        bool baselineOfThisMusic;
        Verdict verdict;
        double target; // target and level: looked at only when it fades
        double level;
    } cases[] = {
        {"a gain of the baseline", R"({"gain":0.25})", 0.8f, true, Verdict::Fade, 0.2, 0.25},
        {"a gain above unity's baseline", R"({"gain":1})", 1.5f, true, Verdict::Fade, 1.5, 1},
        {"silence", R"({"gain":0})", 0.8f, true, Verdict::Fade, 0, 0},
        {"a plain volume", R"({"volume":0.5})", std::nullopt, false, Verdict::Fade, 0.5, 0.5},
        {"a gain and a volume", R"({"gain":0.5,"volume":0.3})", 0.8f, true, Verdict::BaselineInvalid, -1, 0},
        {"a gain above 1", R"({"gain":1.5})", 0.8f, true, Verdict::BaselineInvalid, -1, 0},
        {"a negative gain", R"({"gain":-0.1})", 0.8f, true, Verdict::BaselineInvalid, -1, 0},
        {"a gain as text", R"({"gain":"0.5"})", 0.8f, true, Verdict::BaselineInvalid, -1, 0},
        {"a gain without a baseline", R"({"gain":0.5})", std::nullopt, true, Verdict::BaselineInvalid, -1, 0},
        {"another music's baseline", R"({"gain":0.5})", 0.8f, false, Verdict::BaselineInvalid, -1, 0},
        {"a negative baseline", R"({"gain":0.5})", -0.5f, true, Verdict::InvalidVolume, -0.25, 0.5},
        {"neither", R"({})", 0.8f, true, Verdict::InvalidVolume, -1, -1},
        {"a volume above 1", R"({"volume":1.2})", 2.0f, true, Verdict::InvalidVolume, 1.2, 1.2},
        {"a volume as text", R"({"volume":"0.5"})", 0.8f, true, Verdict::InvalidVolume, std::nan(""), 0},
    };
    for (const Case& c : cases) {
        const ch::MusicPlan plan =
            ch::planMusic(ch::readProposal(json(c.proposal)), c.baseline, c.baselineOfThisMusic);
        EXPECT_EQ(static_cast<int>(plan.verdict), static_cast<int>(c.verdict)) << c.what;
        if (c.verdict != Verdict::Fade)
            continue;
        EXPECT_NEAR(plan.target, c.target, 1e-6) << c.what;
        EXPECT_DOUBLE_EQ(plan.level, c.level) << c.what;
    }
}

// The acknowledgement as the helper reads it.
TEST(ProposalChecks, AcknowledgementFields) {
    ch::Outcome outcome;
    outcome.effects = json(R"({"success":true,"muted":["a"]})");
    outcome.success = true;
    outcome.actual = 0.25;
    EXPECT_EQ(
        ch::acknowledgement(ch::readProposal(json(R"({"id":"p1","epoch":3,"gain":0.25})")), outcome, 7),
        json(
            R"({"type":"ack","id":"p1","actual":0.25,"epoch":7,"success":true,"effects":{"success":true,"muted":["a"]}})"));
    EXPECT_EQ(ch::acknowledgement(ch::readProposal(json(R"({"id":"p2"})")), ch::Outcome{}, 0),
              json(R"({"type":"ack","id":"p2","actual":null,"epoch":0,"success":false,"effects":{}})"));
}
