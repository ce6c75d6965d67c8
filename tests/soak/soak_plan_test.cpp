#include "soak_plan.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace soak;

TEST(SoakPlan, EveryGameGetsEveryKindOnceInAnOrderTheSeedReplays) {
    std::mt19937 first(7);
    std::mt19937 again(7);
    std::mt19937 other(8);
    const auto plan = planGame(first);
    const auto replay = planGame(again);
    const auto different = planGame(other);

    std::set<FaultKind> kinds;
    for (const auto& fault : plan) {
        kinds.insert(fault.kind);
        // Both ends of the pause range are allowed: 1000 and 6000 ms pass, 999 and 6001 fail.
        EXPECT_GE(fault.pauseMs, 1000);
        EXPECT_LE(fault.pauseMs, 6000);
    }
    // The two sizes together prove that each kind occurs exactly once. A repeated kind in place of
    // another shrinks the set, and an extra repeat makes the plan longer than the list of kinds.
    EXPECT_EQ(kinds.size(), allFaultKinds().size());
    EXPECT_EQ(plan.size(), allFaultKinds().size());

    // Must stop the test on a mismatch, because the loop below indexes replay with plan's size.
    ASSERT_EQ(replay.size(), plan.size());
    bool sameOrder = true;
    bool otherOrder = false;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        sameOrder = sameOrder && plan[i].kind == replay[i].kind && plan[i].pauseMs == replay[i].pauseMs;
        // One position with another kind is enough to tell the seeds apart; differing pauses alone
        // do not count.
        otherOrder = otherOrder || plan[i].kind != different[i].kind;
    }
    EXPECT_TRUE(sameOrder);
    EXPECT_TRUE(otherOrder);
}

TEST(SoakPlan, EachKindHasItsOwnNameAndOnlyReceiptFaultsASecondObsAClockStepOrStudioModeMayPassWithoutHold) {
    std::set<std::string> names;
    for (FaultKind kind : allFaultKinds()) {
        names.insert(faultName(kind));
        EXPECT_EQ(expectationFor(kind).holdReasons.empty(),
                  kind == FaultKind::ReceiptRefused || kind == FaultKind::ReceiptBacklog ||
                      kind == FaultKind::SecondObs || kind == FaultKind::ClockStep ||
                      kind == FaultKind::StudioMode)
            << faultName(kind);
        EXPECT_EQ(expectationFor(kind).restartObs,
                  kind == FaultKind::JournalFail || kind == FaultKind::DiskFull)
            << faultName(kind);
    }
    EXPECT_EQ(names.size(), allFaultKinds().size());
    EXPECT_EQ(expectationFor(FaultKind::OperatorCurtain).holdReasons,
              std::vector<std::string>{"operator-cover"});
}

TEST(SoakPlan, ReceiptCheckFindsMissingAndRepeatedReceipts) {
    struct Case {
        const char* name;
        std::vector<std::string> executed, received, setAside;
        std::vector<std::string> missing, duplicated;
        int delivered, aside;
    };
    // Order does not matter: the first case receives its two receipts in reverse. A repeated
    // receipt still counts as one delivery, so "posted twice" expects one delivered and the id
    // listed once as duplicated.
    const std::vector<Case> cases = {
        {"all delivered", {"g:1:2:phase", "g:1:2:music"}, {"g:1:2:music", "g:1:2:phase"}, {}, {}, {}, 2, 0},
        {"one missing", {"g:1:2:phase", "g:1:2:music"}, {"g:1:2:phase"}, {}, {"g:1:2:music"}, {}, 1, 0},
        {"set aside counts", {"g:1:2:phase", "g:1:2:music"}, {"g:1:2:phase"}, {"g:1:2:music"}, {}, {}, 1, 1},
        {"posted twice", {"g:1:2:phase"}, {"g:1:2:phase", "g:1:2:phase"}, {}, {}, {"g:1:2:phase"}, 1, 0},
        // A command executed twice (a repeated record after a restart) is one command.
        {"executed twice", {"g:1:2:phase", "g:1:2:phase"}, {"g:1:2:phase"}, {}, {}, {}, 1, 0},
        // Receipts of commands the plug-in refused arrive too ("unknown"); not a fault.
        {"receipt without execution", {}, {"g:1:3:music"}, {}, {}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReceiptCheck check = checkReceipts(c.executed, c.received, c.setAside);
        EXPECT_EQ(check.missing, c.missing);
        EXPECT_EQ(check.duplicated, c.duplicated);
        EXPECT_EQ(check.delivered, c.delivered);
        EXPECT_EQ(check.setAside, c.aside);
    }
}

TEST(SoakPlan, TheSummaryEndsWithTheVerdictLine) {
    Summary summary;
    summary.games = 2;
    // The verdict line adds up the kinds: 2 + 3 = 5 injected and 2 + 2 = 4 survived. The per-kind
    // text puts injected before survived, hence 3/2 for ObsKill.
    summary.injected = {{FaultKind::HelperKill, 2}, {FaultKind::ObsKill, 3}};
    summary.survived = {{FaultKind::HelperKill, 2}, {FaultKind::ObsKill, 2}};
    summary.violations = 1;
    summary.peakHelperKb = 9 * 1024;
    const auto lines = summaryLines(summary);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "soak: 2 games, 5 faults injected, 4 survived, 1 violations");
    EXPECT_NE(lines.front().find("obs-sigkill 3/2"), std::string::npos) << lines.front();
    EXPECT_NE(lines[2].find("helper 9 MiB"), std::string::npos) << lines[2];
}

TEST(SoakPlan, ResidentMemoryIsReadFromProcStatus) {
    // The VmPeak line comes first, so taking the first kB figure would give 900. A missing VmRSS
    // line and a value that is not a number both give -1.
    EXPECT_EQ(residentKb("Name:\tobs\nVmPeak:\t  900 kB\nVmRSS:\t  123456 kB\nThreads:\t40\n"), 123456);
    EXPECT_EQ(residentKb("Name:\tzombie\nState:\tZ\n"), -1);
    EXPECT_EQ(residentKb("VmRSS:\tsoon kB\n"), -1);
}
