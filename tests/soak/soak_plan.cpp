#include "soak_plan.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace soak {

const std::vector<FaultKind>& allFaultKinds() {
    static const std::vector<FaultKind> kinds = {
        FaultKind::HelperKill,       FaultKind::HelperStop,        FaultKind::ObsKill,
        FaultKind::BackendSilence,   FaultKind::BackendError,      FaultKind::ReceiptRefused,
        FaultKind::BackendContract,  FaultKind::BackendSlow,       FaultKind::JournalFail,
        FaultKind::OperatorVolume,   FaultKind::OperatorMute,      FaultKind::OperatorCurtain,
        FaultKind::CollectionSwitch, FaultKind::SourceRemoved,     FaultKind::JournalSlow,
        FaultKind::SecondObs,        FaultKind::ClockStep,         FaultKind::DiskFull,
        FaultKind::StudioMode,       FaultKind::ProgramSwitch,     FaultKind::ItemOverCurtain,
        FaultKind::BackendClockOff,  FaultKind::PairingUnapproved, FaultKind::ReceiptBacklog,
        FaultKind::OutputChannel,    FaultKind::CurtainBlend};
    return kinds;
}

std::string faultName(FaultKind kind) {
    switch (kind) {
    case FaultKind::HelperKill:
        return "helper-sigkill";
    case FaultKind::HelperStop:
        return "helper-sigstop";
    case FaultKind::ObsKill:
        return "obs-sigkill";
    case FaultKind::BackendSilence:
        return "backend-silence";
    case FaultKind::BackendError:
        return "backend-5xx";
    case FaultKind::ReceiptRefused:
        return "receipt-401";
    case FaultKind::BackendContract:
        return "backend-contract";
    case FaultKind::BackendSlow:
        return "backend-slow";
    case FaultKind::JournalFail:
        return "journal-fail";
    case FaultKind::OperatorVolume:
        return "operator-volume";
    case FaultKind::OperatorMute:
        return "operator-mute";
    case FaultKind::OperatorCurtain:
        return "operator-curtain";
    case FaultKind::CollectionSwitch:
        return "collection-switch";
    case FaultKind::SourceRemoved:
        return "source-removed";
    case FaultKind::JournalSlow:
        return "journal-slow";
    case FaultKind::SecondObs:
        return "second-obs";
    case FaultKind::ClockStep:
        return "clock-step";
    case FaultKind::DiskFull:
        return "disk-full";
    case FaultKind::StudioMode:
        return "studio-mode";
    case FaultKind::ProgramSwitch:
        return "program-switch";
    case FaultKind::ItemOverCurtain:
        return "item-over-curtain";
    case FaultKind::BackendClockOff:
        return "backend-clock-off";
    case FaultKind::PairingUnapproved:
        return "pairing-unapproved";
    case FaultKind::ReceiptBacklog:
        return "receipt-backlog";
    case FaultKind::OutputChannel:
        return "output-channel";
    case FaultKind::CurtainBlend:
        return "curtain-blend";
    }
    return "unknown";
}

Expectation expectationFor(FaultKind kind) {
    switch (kind) {
    case FaultKind::HelperKill:
        return {{"helper-exit"}, false};
    case FaultKind::HelperStop:
        return {{"heartbeat-timeout"}, false};
    case FaultKind::ObsKill:
        return {{"prepared-unknown-HOLD", "settled-HOLD"}, false};
    case FaultKind::BackendSilence:
    case FaultKind::BackendError:
    case FaultKind::BackendContract:
    case FaultKind::BackendSlow: // answers later than the transport's 3 s: cut, as silence is
        return {{"backend-unreachable"}, false};
    case FaultKind::BackendClockOff:
        return {{"backend-clock-off"}, false};
    case FaultKind::ProgramSwitch:
        // Only while a night's cover is on; by day another scene is the
        // operator's business.
        return {{"night-program-other-scene"}, false};
    case FaultKind::ItemOverCurtain:
        // Only while the curtain is up; a nightfall raises it over the camera.
        return {{"night-item-over-curtain"}, false};
    case FaultKind::OutputChannel:
        // Only while a night's cover is on: the picture shows the keyer's.
        return {{"night-output-channel"}, false};
    case FaultKind::CurtainBlend:
        // Only while the curtain is up: it no longer covers as drawn.
        return {{"night-curtain-changed", "night-not-on-air"}, false};
    case FaultKind::ReceiptRefused:
    case FaultKind::ReceiptBacklog:
        // Journalled and retried with back-off; the state polling goes on.
        return {{}, false};
    case FaultKind::PairingUnapproved:
        // The operator's own HOLD; AUTO stays refused until the code is approved.
        return {{"operator-pair-again"}, false};
    case FaultKind::JournalFail:
        return {{"ownership-journal-failed"}, true};
    case FaultKind::DiskFull:
        // The helper's ledger or the plug-in's journal, whichever writes
        // first; a failed journal stays failed until OBS restarts.
        return {{"helper-write-failed", "ownership-journal-failed"}, true};
    case FaultKind::OperatorVolume:
        return {{"operator-volume"}, false};
    case FaultKind::OperatorMute:
        return {{"operator-mute"}, false};
    case FaultKind::OperatorCurtain:
        return {{"operator-cover"}, false};
    case FaultKind::CollectionSwitch:
        return {{"scene-collection-changed"}, false};
    case FaultKind::SourceRemoved:
        return {{"controlled-source-lost"}, false};
    case FaultKind::JournalSlow:
        return {{"proposal-late"}, false};
    case FaultKind::SecondObs:
    case FaultKind::ClockStep:
        // The first OBS goes on as if nothing happened; no interval of the
        // plug-in's moves with the wall clock.
    case FaultKind::StudioMode: // OBS's defaults: the night reaches each copy on program
        return {{}, false};
    }
    return {};
}

// The generator is taken by reference and advances with each call, so successive games get
// different plans from one seed. The order of draws matters for repeating a run: first the
// shuffle, then one pause per fault.
std::vector<PlannedFault> planGame(std::mt19937& random) {
    // A copy, because the shuffle works in place and the shared list is const.
    std::vector<FaultKind> kinds = allFaultKinds();
    std::shuffle(kinds.begin(), kinds.end(), random);
    // Both bounds are included. With 22 kinds, the pauses of one game add up to between 22 and 132
    // s.
    std::uniform_int_distribution<int> pause(1000, 6000);
    std::vector<PlannedFault> plan;
    for (FaultKind kind : kinds)
        plan.push_back({kind, pause(random)});
    return plan;
}

// Counts distinct ids, not records. With executed a, b, b, c, received a, a, x and set aside b,
// the result is delivered 1, setAside 1, missing c and duplicated a; x was received once without
// being executed and is not reported.
ReceiptCheck checkReceipts(const std::vector<std::string>& executed, const std::vector<std::string>& received,
                           const std::vector<std::string>& setAside) {
    ReceiptCheck check;
    std::map<std::string, int> times;
    for (const std::string& id : received)
        ++times[id];
    const std::set<std::string> aside(setAside.begin(), setAside.end());
    std::set<std::string> seen;
    for (const std::string& id : executed) {
        // insert() gives false for an id already seen, so a repeated "executed" record is judged
        // once.
        if (!seen.insert(id).second)
            continue;
        // Receipt is tested first: an id both received and set aside counts as delivered only,
        // which keeps the three outcomes exclusive.
        if (times.count(id) != 0)
            ++check.delivered;
        else if (aside.count(id) != 0)
            ++check.setAside;
        else
            check.missing.push_back(id);
    }
    // Runs over the received ids, executed or not, so a repeated receipt for an unknown command is
    // reported too. The map yields them in sorted order, while missing keeps the order of
    // execution.
    for (const auto& [id, count] : times)
        if (count > 1)
            check.duplicated.push_back(id);
    return check;
}

int total(const std::map<FaultKind, int>& counts) {
    int sum = 0;
    for (const auto& entry : counts)
        sum += entry.second;
    return sum;
}

std::vector<std::string> summaryLines(const Summary& s) {
    std::vector<std::string> lines;
    std::ostringstream kinds;
    kinds << "faults by kind (injected/survived):";
    // Walks the full list rather than the maps, so the order is fixed and a kind that was never
    // injected still shows as 0/0.
    for (FaultKind kind : allFaultKinds()) {
        const auto injected = s.injected.find(kind);
        const auto survived = s.survived.find(kind);
        kinds << ' ' << faultName(kind) << ' ' << (injected == s.injected.end() ? 0 : injected->second) << '/'
              << (survived == s.survived.end() ? 0 : survived->second);
    }
    lines.push_back(kinds.str());
    lines.push_back("receipts: " + std::to_string(s.receiptsDelivered) + " delivered, " +
                    std::to_string(s.receiptsSetAside) + " set aside");
    // Whole MiB, rounded down: a peak of 2047 KiB prints as 1.
    lines.push_back("peak resident memory: OBS " + std::to_string(s.peakObsKb / 1024) + " MiB, helper " +
                    std::to_string(s.peakHelperKb / 1024) + " MiB");
    lines.push_back("files: native-ownership.json " + std::to_string(s.ownershipBytes) +
                    " bytes, integration-ledger.json " + std::to_string(s.ledgerBytes) +
                    " bytes, largest log " + std::to_string(s.largestLogBytes) + " bytes");
    lines.push_back("soak: " + std::to_string(s.games) + " games, " + std::to_string(total(s.injected)) +
                    " faults injected, " + std::to_string(total(s.survived)) + " survived, " +
                    std::to_string(s.violations) + " violations");
    return lines;
}

// For "VmRSS:   123456 kB" the result is 123456; the unit after the number is not read.
std::int64_t residentKb(const std::string& procStatus) {
    std::istringstream lines(procStatus);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind from position 0 can match only at the start of the line, and 6 below is the length
        // of "VmRSS:".
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::int64_t kb = -1;
            fields >> kb;
            // The stream is tested because a failed extraction can overwrite the initial -1 with
            // 0, which would pass for a real size.
            return fields ? kb : -1;
        }
    }
    // Empty text ends here, as does the status of a process without memory of its own, such as a
    // zombie.
    return -1;
}

} // namespace soak
