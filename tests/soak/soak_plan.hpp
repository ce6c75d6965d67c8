// The soak run's decisions, apart from the processes it drives: which faults a
// game gets and in what order, what each must end in, and the checks made on
// what the plug-in, the helper and the backend recorded.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace soak {

enum class FaultKind {
    HelperKill,       // SIGKILL to the helper
    HelperStop,       // SIGSTOP to the helper (it stops answering)
    ObsKill,          // SIGKILL to OBS while a proposal is prepared, then a restart
    BackendSilence,   // state requests never answered
    BackendError,     // state requests answered 503
    ReceiptRefused,   // one receipt answered 401
    BackendContract,  // states that break the contract (a required field dropped)
    BackendSlow,      // state answers later than the helper waits
    JournalFail,      // the next ownership-journal write fails
    OperatorVolume,   // the operator moves the music fader
    OperatorMute,     // the operator mutes or unmutes an input
    OperatorCurtain,  // the operator shows or hides the night curtain
    CollectionSwitch, // the operator switches to another scene collection and back
    SourceRemoved,    // the operator removes a microphone, then undoes it
    JournalSlow,      // the ownership journal slower than a proposal lives
    SecondObs,        // a second OBS started on the same root
    ClockStep,        // the wall clock of OBS and its helper steps 20 s (forward, then back in the next game)
    DiskFull,         // the root's file system fills up, then space comes back
    StudioMode,       // studio mode on (a private copy of the scene on program), two transitions, then off
    ProgramSwitch,    // another scene put on program, then the broadcast scene back
    ItemOverCurtain,  // a full-frame camera added on top of the broadcast scene, then removed
    BackendClockOff,  // the backend's accepting clock runs 7 s apart from its answering one
    PairingUnapproved, // the operator pairs a new game whose code nobody approves, and asks for AUTO
    ReceiptBacklog,    // receipts answered 503 while commands go on, then answered slowly
    OutputChannel,     // another plug-in's full-canvas picture on output channel 7, then gone
    CurtainBlend,      // the curtain item's blending mode set to additive, then back to normal
};

const std::vector<FaultKind>& allFaultKinds();
std::string faultName(FaultKind kind);

// How a fault must end. `holdReasons`: the "hold" record (or, after an OBS
// restart, the recovery's reason) that proves it, any one of them; empty when
// the fault must not latch HOLD at all. `restartObs`: AUTO comes back only
// after OBS has been restarted (a failed journal stays failed for the run).
struct Expectation {
    std::vector<std::string> holdReasons;
    bool restartObs = false;
};
Expectation expectationFor(FaultKind kind);

// One fault of a game and the pause before it.
struct PlannedFault {
    FaultKind kind;
    int pauseMs;
};

// Every kind once, in a random order, each after a pause of 1 to 6 s.
std::vector<PlannedFault> planGame(std::mt19937& random);

// Receipts at the end of a game. `executed`: ids of the plug-in's "executed"
// records; `received`: the commandId of every receipt the backend accepted
// (one element per receipt, repeats included); `setAside`: ids the helper
// journalled as refused for good.
struct ReceiptCheck {
    std::vector<std::string> missing;    // executed, neither received nor set aside
    std::vector<std::string> duplicated; // received more than once
    int delivered = 0;
    int setAside = 0;
};
ReceiptCheck checkReceipts(const std::vector<std::string>& executed, const std::vector<std::string>& received,
                           const std::vector<std::string>& setAside);

// The totals the run prints at its end.
struct Summary {
    int games = 0;
    std::map<FaultKind, int> injected;
    std::map<FaultKind, int> survived;
    int violations = 0;
    int receiptsDelivered = 0;
    int receiptsSetAside = 0;
    std::int64_t peakObsKb = 0;
    std::int64_t peakHelperKb = 0;
    std::int64_t ownershipBytes = 0;
    std::int64_t ledgerBytes = 0;
    std::int64_t largestLogBytes = 0; // the largest of the logs and their older files at any game's end
};
int total(const std::map<FaultKind, int>& counts);
// The summary's lines; the last is "soak: G games, F faults injected, S survived, V violations".
std::vector<std::string> summaryLines(const Summary& summary);

// Resident set size in KiB from the text of /proc/PID/status; -1 when absent.
std::int64_t residentKb(const std::string& procStatus);

} // namespace soak
