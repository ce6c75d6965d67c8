// ch-soak: a club night under fire. The real OBS with the installed plug-in
// (its probe scene) and its real helper, paired over HTTPS with the game-backend
// simulator, plays game after game at an accelerated speed while faults are
// injected at random moments: the helper killed or stopped, OBS killed while a
// proposal is prepared, backend outages, a failed journal write, the root's
// disk filled up, and the operator's own hand on the fader, a mute or the
// curtain. After every fault and at the end of every game the invariants are
// checked, each violation printed with the record that proves it. Exit status 0 only with no violation.
//
//   ch-soak [--games N] [--minutes M] [--seed S] [--time-scale X] [--out DIR]
//
// Runs inside a throw-away keyring session (the helper keeps its device token
// there) and needs an X display for OBS.
#include "keyring_session.hpp"
#include "build_paths.hpp"
#include "obs_app.hpp"
#include "simulator.hpp"
#include "small_disk.hpp"
#include "soak_plan.hpp"
#include "test_support.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using soak::FaultKind;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxHelperKb = 64 * 1024;
constexpr std::int64_t kMaxObsKb = 2048 * 1024;
constexpr qint64 kMaxOwnershipBytes = 64 * 1024;
constexpr qint64 kMaxLedgerBytes = 512 * 1024;
constexpr int kMaxLedgerEntries = 1024;
constexpr qint64 kMaxLogGrowthPerGame = 8 * 1024 * 1024;
// Each log moves aside at 8 MiB, keeping one older file; the record that
// crosses the limit is still written whole.
constexpr qint64 kMaxLogFileBytes = 8 * 1024 * 1024 + 64 * 1024;
const char* const kLogFiles[] = {"native.jsonl", "helper.jsonl", "helper-stderr.log"};
// The root's own file system, filled and freed by the disk-full fault: room
// for ten games' logs at their bound.
constexpr const char* kRootDiskSize = "128m";

struct Options {
    int games = 1;
    double minutes = 0; // > 0: as many games as fit (the last one is finished)
    unsigned seed = 0;
    double timeScale = 1.5;
    QString out;
};

// Runs the Qt event loop (OBS's process object needs it) for `ms`.
void pause(int ms) {
    test_support::waitUntil([] { return false; }, ms);
}

// Checks `done` every 50 ms until it holds or `timeoutMs` has passed: most
// checks ask OBS over the driver socket, which its user-interface thread
// serves, and a soak must not load that thread more than an operator would.
bool eventually(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        pause(50);
    }
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Every record of native.jsonl, read as the file grows (it outlives OBS's
// restarts: the root stays the same). When the plug-in moves the file aside
// to native.jsonl.1 at its size limit, the rest of the old file is read and
// the new one followed.
class NativeLog {
public:
    explicit NativeLog(const QString& path) : file(path) {}

    const std::vector<QJsonObject>& all() {
        if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
            return records;
        take(file.readAll());
        struct stat named {};
        struct stat reading {};
        if (::stat(QFile::encodeName(file.fileName()).constData(), &named) == 0 &&
            ::fstat(file.handle(), &reading) == 0 && named.st_ino != reading.st_ino) {
            file.close();
            pending.clear(); // a record is never split across the two files
            if (file.open(QIODevice::ReadOnly))
                take(file.readAll());
        }
        return records;
    }
    std::size_t size() { return all().size(); }

private:
    void take(const QByteArray& bytes) {
        pending += bytes;
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QJsonObject record = QJsonDocument::fromJson(pending.left(end)).object();
            if (!record.isEmpty())
                records.push_back(record);
            pending.remove(0, end + 1);
        }
    }

    QFile file;
    QByteArray pending;
    std::vector<QJsonObject> records;
};

// The values the operator last set by hand: what daybreak and recovery must
// give back.
struct OperatorValues {
    double volume = 1.0;
    std::map<QString, bool> mutes; // by source UUID
    bool curtain = false;
    bool filter = false;
};

std::int64_t residentOf(qint64 pid) {
    if (pid <= 0)
        return -1;
    return soak::residentKb(test_support::readFile(QStringLiteral("/proc/%1/status").arg(pid)).toStdString());
}

bool alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The wall clock of OBS and its helper, stepped as NTP steps a machine's
// clock: libfaketime in their processes (ObsApp::useWallClockOffset) reads
// the offset from this file, within a second of every rewrite; their
// monotonic clocks run on. The machine's own clock is never touched.
class WallClockOffset {
public:
    explicit WallClockOffset(QString file) : path(std::move(file)) {}
    const QString& file() const { return path; }
    int seconds() const { return offset; }

    // The offset of now, "+0" at first; false when the file cannot be written.
    bool write() {
        QSaveFile out(path);
        const QByteArray text = (offset >= 0 ? "+" : "") + QByteArray::number(offset);
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
            return false;
        return true;
    }
    bool step(int seconds) {
        offset += seconds;
        return write();
    }

private:
    QString path;
    int offset = 0;
};

class Soak {
public:
    explicit Soak(const Options& chosen)
        : options(chosen), random(chosen.seed), backend(simulatorOptions(scratch.path(), chosen)),
          disk(root.path(), kRootDiskSize), obs(root.path()),
          log(root.filePath(QStringLiteral("native.jsonl"))) {}

    int run();

private:
    static simulator::Options simulatorOptions(const QString& scratch, const Options& options) {
        simulator::Options s;
        s.scheme = "https";
        s.cert_dir = (scratch + QStringLiteral("/certs")).toStdString();
        s.auto_approve_after = 2;
        s.time_scale = options.timeScale;
        s.paused = true;
        return s;
    }

    bool startSystem();
    bool playGame();
    bool runFault(FaultKind kind);
    bool helperSignal(FaultKind kind);
    bool obsKill();
    bool backendOutage(FaultKind kind);
    bool receiptRefused();
    bool receiptBacklog();
    bool pairingUnapproved();
    bool journalFail();
    bool operatorRestartsObs();
    bool operatorChange(FaultKind kind);
    bool collectionSwitch();
    bool collectionNotCleared();
    bool sourceRemoved();
    bool journalSlow();
    bool secondObs();
    bool clockStep();
    bool diskFull();
    bool studioMode();
    bool programSwitch();
    bool awaitNight(bool closed);
    bool holdsWhileExposed(FaultKind kind, bool exposed, const QJsonObject& change, const QJsonObject& undo,
                           const QString& missing, const QString& calm);
    bool itemOverCurtain();
    bool outputChannel();
    bool curtainBlend();
    bool backendClockOff();
    // While a change is on the program output: a night's cover (curtain or
    // grayscale) shown now.
    bool nightCoverOn();
    // The first record of that event after mark, if any.
    std::optional<QJsonObject> recordSince(std::size_t mark, const char* event);
    // A record of that event after mark, within the time-out.
    bool waitForEvent(std::size_t mark, const char* event, int timeoutMs);
    // AUTO asked for while a controlled object is away: it must be refused.
    bool autoRefusedWhileAway();
    void endOfGame();

    // Checks and waits.
    QJsonObject status() const { return obs.request({{"op", "status"}}); }
    std::optional<QJsonObject> waitForHold(std::size_t mark, const std::vector<std::string>& reasons,
                                           int timeoutMs);
    bool ensureAuto(int timeoutMs);
    bool helperOnline(int timeoutMs);
    bool restartedInHold(const std::vector<std::string>& reasons, bool preparedSeen);
    void checkOwnershipDocument();
    QStringList operatorValueDifferences(const QJsonObject& status) const;
    void checkReceiptsAndFiles();
    void sampleMemory(bool force);
    void violation(const QString& what, const QString& proof);
    QJsonObject readJsonFile(const QString& name) const {
        return QJsonDocument::fromJson(test_support::readFile(root.filePath(name))).object();
    }

    Options options;
    std::mt19937 random;
    QTemporaryDir scratch;
    QTemporaryDir root;
    simulator::BackendSimulator backend;
    test_support::SmallDisk disk; // mounted over root before anything is written there
    ObsApp obs;
    NativeLog log;
    OperatorValues operatorValues;
    soak::Summary summary;
    int game = 0;
    bool stampedOnce = false; // this game's states are stamped once, when accepted
    QString currentFault = QStringLiteral("start");
    QString outcome; // what proved the fault's end, for the run's output
    Clock::time_point lastSample{};
    WallClockOffset wallClock{scratch.filePath(QStringLiteral("wall-clock-offset"))};
    std::map<QString, qint64> logBytes; // each log with its older file, at the last game's end
};

void Soak::violation(const QString& what, const QString& proof) {
    ++summary.violations;
    std::printf("soak: VIOLATION (game %d, %s): %s\n  proof: %s\n", game, qPrintable(currentFault),
                qPrintable(what), qPrintable(proof.left(2000)));
    std::fflush(stdout);
}

std::optional<QJsonObject> Soak::waitForHold(std::size_t mark, const std::vector<std::string>& reasons,
                                             int timeoutMs) {
    std::optional<QJsonObject> found;
    eventually(
        [&] {
            const auto& records = log.all();
            for (std::size_t i = mark; i < records.size() && !found; ++i) {
                if (records[i].value("event").toString() != QLatin1String("hold"))
                    continue;
                const std::string reason = records[i].value("reason").toString().toStdString();
                if (std::find(reasons.begin(), reasons.end(), reason) != reasons.end())
                    found = records[i];
            }
            return found.has_value();
        },
        timeoutMs);
    if (found)
        outcome = QStringLiteral("\"hold\" \"%1\", epoch %2")
                      .arg(found->value("reason").toString())
                      .arg(found->value("epoch").toInt());
    return found;
}

// "resume", as the AUTO button sends it, until AUTO is granted and holds for
// 1.5 s (a backend that has just come back may still ask for HOLD once).
bool Soak::ensureAuto(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        const QJsonObject granted = obs.request({{"op", "resume"}});
        if (!granted.isEmpty() && !granted.value("hold").toBool(true)) {
            pause(1500);
            if (!status().value("hold").toBool(true))
                return true;
        }
        pause(300);
    }
    return false;
}

// The helper online again; when its restart budget is spent, the operator
// presses "restart".
bool Soak::helperOnline(int timeoutMs) {
    const auto online = [&] { return status().value("online").toBool(); };
    if (eventually(online, timeoutMs))
        return true;
    std::printf("soak: the helper stays down; the operator presses restart\n");
    obs.request({{"op", "restart"}});
    return eventually(online, timeoutMs);
}

QStringList Soak::operatorValueDifferences(const QJsonObject& s) const {
    QStringList differences;
    if (std::fabs(s.value("volume").toDouble(-1) - operatorValues.volume) > 0.001)
        differences << QStringLiteral("music volume %1, the operator's %2")
                           .arg(s.value("volume").toDouble(-1))
                           .arg(operatorValues.volume);
    const QJsonObject effects = s.value("effects").toObject();
    for (const QJsonValue& input : effects.value("audio").toArray()) {
        const QString uuid = input.toObject().value("uuid").toString();
        const auto own = operatorValues.mutes.find(uuid);
        if (own != operatorValues.mutes.end() && input.toObject().value("muted").toBool() != own->second)
            differences << QStringLiteral("%1 muted %2, the operator's %3")
                               .arg(input.toObject().value("name").toString())
                               .arg(input.toObject().value("muted").toBool())
                               .arg(own->second);
    }
    if (effects.value("cover").toBool() != operatorValues.curtain)
        differences << QStringLiteral("curtain %1, the operator's %2")
                           .arg(effects.value("cover").toBool())
                           .arg(operatorValues.curtain);
    if (effects.value("grayscale").toBool() != operatorValues.filter)
        differences << QStringLiteral("grayscale %1, the operator's %2")
                           .arg(effects.value("grayscale").toBool())
                           .arg(operatorValues.filter);
    return differences;
}

// After a restart the ownership document must hold the operator's values as
// the ones to give back.
void Soak::checkOwnershipDocument() {
    const QJsonObject document = readJsonFile(QStringLiteral("native-ownership.json"));
    if (document.isEmpty()) {
        violation(QStringLiteral("no ownership document after the restart"), QString());
        return;
    }
    QStringList wrong;
    if (std::fabs(document.value("baseline").toDouble(-1) - operatorValues.volume) > 0.001)
        wrong << QStringLiteral("baseline %1, the operator's volume %2")
                     .arg(document.value("baseline").toDouble(-1))
                     .arg(operatorValues.volume);
    const QJsonObject restore = document.value("restore").toObject();
    const QJsonObject mutes = restore.value("mutes").toObject();
    for (auto it = mutes.begin(); it != mutes.end(); ++it) {
        const auto own = operatorValues.mutes.find(it.key());
        if (own != operatorValues.mutes.end() && it.value().toBool() != own->second)
            wrong << QStringLiteral("mute of %1 to restore %2, the operator's %3")
                         .arg(it.key())
                         .arg(it.value().toBool())
                         .arg(own->second);
    }
    if (restore.contains("curtain") && restore.value("curtain").toBool() != operatorValues.curtain)
        wrong << QStringLiteral("curtain to restore %1, the operator's %2")
                     .arg(restore.value("curtain").toBool())
                     .arg(operatorValues.curtain);
    if (restore.contains("filter") && restore.value("filter").toBool() != operatorValues.filter)
        wrong << QStringLiteral("filter to restore %1, the operator's %2")
                     .arg(restore.value("filter").toBool())
                     .arg(operatorValues.filter);
    if (!wrong.isEmpty())
        violation(QStringLiteral("the ownership document does not give back the operator's values: ") +
                      wrong.join(QStringLiteral("; ")),
                  compact(document));
}

// OBS started again after a fault: recovery must leave it in HOLD with the
// outcome expected, and the operator's values kept.
bool Soak::restartedInHold(const std::vector<std::string>& reasons, bool preparedSeen) {
    if (!obs.start(60000)) {
        violation(QStringLiteral("OBS did not start again"), QString::fromUtf8(obs.obsLog().right(2000)));
        return false;
    }
    const QJsonObject owned = obs.statusOnceOwned(30000);
    const QString reason = owned.value("ownership").toObject().value("reason").toString();
    bool ok = true;
    if (owned.isEmpty() || !owned.value("hold").toBool(false) ||
        std::find(reasons.begin(), reasons.end(), reason.toStdString()) == reasons.end() ||
        (preparedSeen && reason != QLatin1String("prepared-unknown-HOLD"))) {
        violation(
            QStringLiteral("the restart did not end in HOLD with the expected recovery (%1)%2")
                .arg(reason, preparedSeen ? QStringLiteral(", a prepared proposal was on disk") : QString()),
            compact(owned));
        ok = false;
    }
    const QString restarted =
        QStringLiteral("restarted in HOLD, recovery \"%1\"%2")
            .arg(reason, preparedSeen ? QStringLiteral(" (a prepared proposal was on disk)") : QString());
    outcome = outcome.isEmpty() ? restarted : outcome + QStringLiteral(", then ") + restarted;
    checkOwnershipDocument();
    return ok;
}

bool Soak::helperSignal(FaultKind kind) {
    const qint64 pid = static_cast<qint64>(status().value("pid").toDouble(0));
    if (pid <= 0) {
        violation(QStringLiteral("no helper to signal"), compact(status()));
        return false;
    }
    const std::size_t mark = log.size();
    ::kill(static_cast<pid_t>(pid), kind == FaultKind::HelperKill ? SIGKILL : SIGSTOP);
    const auto hold = waitForHold(mark, soak::expectationFor(kind).holdReasons, 10000);
    if (kind == FaultKind::HelperStop && alive(pid)) {
        // The plug-in kills a helper it gave up on; a stopped one must not linger.
        if (!eventually([&] { return !alive(pid); }, 5000)) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            violation(QStringLiteral("the stopped helper was left running"), QString::number(pid));
        }
    }
    if (!hold) {
        violation(QStringLiteral("no HOLD after the helper's signal"), compact(status()));
        return false;
    }
    if (!helperOnline(15000)) {
        violation(QStringLiteral("the helper did not come back"), compact(status()));
        return false;
    }
    return true;
}

bool Soak::obsKill() {
    // A proposal prepared on disk and held before its change: a new epoch makes
    // the helper propose the current state again, and execution waits.
    bool preparedSeen = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!preparedSeen && Clock::now() < deadline) {
        obs.request({{"op", "pause-apply"}, {"milliseconds", 3500}});
        obs.request({{"op", "resume"}});
        preparedSeen = eventually(
            [&] { return readJsonFile(QStringLiteral("native-ownership.json")).contains("prepared"); }, 3000);
    }
    const qint64 helperPid = static_cast<qint64>(status().value("pid").toDouble(0));
    obs.kill();
    // The helper ends with its standard input.
    if (!eventually([&] { return !alive(helperPid); }, 5000)) {
        ::kill(static_cast<pid_t>(helperPid), SIGKILL);
        violation(QStringLiteral("the helper outlived OBS"), QString::number(helperPid));
    }
    if (!restartedInHold(soak::expectationFor(FaultKind::ObsKill).holdReasons, preparedSeen))
        return false;
    if (!helperOnline(20000)) {
        violation(QStringLiteral("the helper did not come back after the restart"), compact(status()));
        return false;
    }
    return true;
}

bool Soak::backendOutage(FaultKind kind) {
    simulator::Fault fault;
    fault.route = "state";
    if (kind == FaultKind::BackendSilence) {
        fault.kind = "silence";
    } else if (kind == FaultKind::BackendError) {
        fault.status = 503;
    } else if (kind == FaultKind::BackendContract) {
        fault.kind = "drop-field";
        fault.at = simulator::default_fault_field("drop-field", "state");
    } else {
        fault.kind = "slow";
        fault.delay_ms = 3500; // past the helper's 3 s for a request
    }
    const std::size_t mark = log.size();
    backend.add_fault(fault);
    const auto hold = waitForHold(mark, soak::expectationFor(kind).holdReasons, 35000);
    backend.clear_faults();
    if (!hold) {
        violation(QStringLiteral("no HOLD during a backend outage of more than 15 s"), compact(status()));
        return false;
    }
    return true;
}

bool Soak::receiptRefused() {
    const int before = backend.request_counts()["receipts"];
    simulator::Fault fault;
    fault.route = "receipts";
    fault.status = 401;
    fault.count = 1;
    const std::size_t mark = log.size();
    backend.add_fault(fault);
    // A new epoch: the current state's commands again, and their receipts.
    obs.request({{"op", "resume"}});
    const bool refused = eventually([&] { return backend.request_counts()["receipts"] > before; }, 30000);
    backend.clear_faults();
    if (!refused) {
        violation(QStringLiteral("no receipt was posted within 30 s of a command"), compact(status()));
        return false;
    }
    pause(2000);
    if (waitForHold(mark, {"backend-authorization-unavailable"}, 0)) {
        violation(QStringLiteral("a refused receipt latched HOLD"), compact(status()));
        return false;
    }
    outcome = QStringLiteral("receipt answered 401, retried later, no HOLD");
    return true;
}

bool Soak::journalFail() {
    const std::size_t mark = log.size();
    obs.request({{"op", "journal-fail"}});
    // "resume" saves the ownership document: the write that fails.
    obs.request({{"op", "resume"}});
    const auto hold = waitForHold(mark, soak::expectationFor(FaultKind::JournalFail).holdReasons, 20000);
    if (!hold) {
        violation(QStringLiteral("no HOLD after a failed journal write"), compact(status()));
        return false;
    }
    const QJsonObject refused = obs.request({{"op", "resume"}});
    if (!refused.value("hold").toBool(false)) {
        violation(QStringLiteral("AUTO granted over a failed journal"), compact(refused));
        return false;
    }
    // The operator restarts OBS; the journal file holds the last good document.
    return operatorRestartsObs();
}

// The operator quits OBS and starts it again, as the dock asks after a failed
// journal: it must come back in HOLD with the last good document and its
// helper online.
bool Soak::operatorRestartsObs() {
    if (!obs.stop(30000)) {
        violation(QStringLiteral("OBS did not quit"), QString::fromUtf8(obs.obsLog().right(2000)));
        obs.kill();
    }
    if (!restartedInHold({"settled-HOLD", "prepared-unknown-HOLD"}, false))
        return false;
    if (!helperOnline(20000)) {
        violation(QStringLiteral("the helper did not come back after the restart"), compact(status()));
        return false;
    }
    return true;
}

bool Soak::operatorChange(FaultKind kind) {
    const QJsonObject before = status();
    const QJsonObject effects = before.value("effects").toObject();
    const std::size_t mark = log.size();
    QString touched; // the input whose mute the operator changes
    if (kind == FaultKind::OperatorVolume) {
        std::uniform_real_distribution<double> level(0.3, 1.0);
        double volume = level(random);
        if (std::fabs(volume - before.value("volume").toDouble()) < 0.1)
            volume = volume > 0.65 ? volume - 0.3 : volume + 0.3;
        volume = std::round(volume * 100) / 100;
        operatorValues.volume = volume;
        obs.request({{"op", "manual"}, {"volume", volume}});
    } else if (kind == FaultKind::OperatorMute) {
        const QString music = before.value("musicUUID").toString();
        const QJsonArray inputs = effects.value("audio").toArray();
        if (inputs.isEmpty()) {
            violation(QStringLiteral("no controlled inputs in the status"), compact(before));
            return false;
        }
        const QJsonObject input =
            inputs.at(std::uniform_int_distribution<int>(0, inputs.size() - 1)(random)).toObject();
        const QString uuid = input.value("uuid").toString();
        touched = input.value("name").toString();
        const bool muted = !input.value("muted").toBool();
        operatorValues.mutes[uuid] = muted;
        obs.request({{"op", "manual-effect"},
                     {"target", uuid == music ? QStringLiteral("music") : QStringLiteral("room")},
                     {"muted", muted}});
    } else {
        const bool visible = !effects.value("cover").toBool();
        operatorValues.curtain = visible;
        obs.request({{"op", "manual-effect"}, {"target", "cover"}, {"visible", visible}});
    }
    const auto hold = waitForHold(mark, soak::expectationFor(kind).holdReasons, 5000);
    if (!hold) {
        violation(QStringLiteral("no HOLD after the operator's change"), compact(status()));
        return false;
    }
    // In HOLD, nothing of the plug-in's may overrun the operator's hand on
    // what it touched (another input may stay muted by the night).
    pause(1000);
    const QJsonObject after = status();
    QStringList differences;
    if (kind == FaultKind::OperatorVolume)
        differences = operatorValueDifferences(after).filter(QStringLiteral("music volume"));
    else if (kind == FaultKind::OperatorMute)
        differences = operatorValueDifferences(after).filter(touched + QStringLiteral(" muted "));
    else
        differences = operatorValueDifferences(after).filter(QStringLiteral("curtain"));
    if (!differences.isEmpty()) {
        violation(QStringLiteral("the operator's change did not stay: ") +
                      differences.join(QStringLiteral("; ")),
                  compact(after));
        return false;
    }
    return true;
}

std::optional<QJsonObject> Soak::recordSince(std::size_t mark, const char* event) {
    const auto& records = log.all();
    for (std::size_t i = mark; i < records.size(); ++i)
        if (records[i].value("event").toString() == QLatin1String(event))
            return records[i];
    return std::nullopt;
}

bool Soak::waitForEvent(std::size_t mark, const char* event, int timeoutMs) {
    return eventually([&] { return recordSince(mark, event).has_value(); }, timeoutMs);
}

bool Soak::autoRefusedWhileAway() {
    const QJsonObject refused = obs.request({{"op", "resume"}});
    if (!refused.value("hold").toBool(false) || refused.value("autoRefused").toString().isEmpty()) {
        violation(QStringLiteral("AUTO granted while controlled objects were away"), compact(refused));
        return false;
    }
    return true;
}

// OBS 32.2 sometimes cannot clear the collection it leaves (its own race;
// the in-process suite checks that the plug-in holds no reference then): it
// sends no frontend event from then on. The plug-in must stay in HOLD with
// AUTO refused; then OBS is restarted in the bound collection, as an
// operator would after OBS's "Source Cleanup Error".
bool Soak::collectionNotCleared() {
    const bool refused = autoRefusedWhileAway();
    obs.kill();
    obs.setPreview(false); // the settings name the bound collection again
    outcome +=
        QStringLiteral(", OBS could not clear the collection it left (its own race) and was restarted");
    return restartedInHold({"settled-HOLD", "prepared-unknown-HOLD"}, false) && helperOnline(20000) &&
           refused;
}

bool Soak::collectionSwitch() {
    const int clearFailures = collectionClearFailures(obs);
    const auto notCleared = [&] { return collectionClearFailures(obs) > clearFailures; };
    const std::size_t mark = log.size();
    obs.request({{"op", "manual-effect"}, {"target", "collection"}, {"name", "Soak elsewhere"}});
    if (!waitForHold(mark, soak::expectationFor(FaultKind::CollectionSwitch).holdReasons, 20000)) {
        violation(QStringLiteral("no HOLD when the scene collection went away"), compact(status()));
        return false;
    }
    const QString proof = outcome;
    if (!eventually([&] { return recordSince(mark, "scene-collection-loaded") || notCleared(); }, 20000)) {
        violation(QStringLiteral("the other collection never loaded"), compact(status()));
        return false;
    }
    if (notCleared())
        return collectionNotCleared();
    const bool refused = autoRefusedWhileAway();
    const std::size_t back = log.size();
    obs.request({{"op", "manual-effect"}, {"target", "collection"}, {"name", "Untitled"}});
    if (!eventually([&] { return recordSince(back, "controls-back") || notCleared(); }, 20000)) {
        violation(QStringLiteral("the controls were not taken up again in the bound collection"),
                  compact(status()));
        return false;
    }
    if (notCleared())
        return collectionNotCleared() && refused;
    outcome = proof + QStringLiteral(", controls back in the bound collection");
    return refused;
}

bool Soak::sourceRemoved() {
    const std::size_t mark = log.size();
    obs.request({{"op", "manual-effect"}, {"target", "remove"}, {"source", "room"}});
    if (!waitForHold(mark, soak::expectationFor(FaultKind::SourceRemoved).holdReasons, 5000)) {
        violation(QStringLiteral("no HOLD when a controlled microphone was removed"), compact(status()));
        obs.request({{"op", "manual-effect"}, {"target", "restore"}});
        return false;
    }
    const QString proof = outcome;
    const bool refused = autoRefusedWhileAway();
    const std::size_t back = log.size();
    obs.request({{"op", "manual-effect"}, {"target", "restore"}});
    if (!waitForEvent(back, "controls-back", 10000)) {
        violation(QStringLiteral("the microphone's undo was not taken up"), compact(status()));
        return false;
    }
    outcome = proof + QStringLiteral(", taken up again after the undo");
    return refused;
}

bool Soak::journalSlow() {
    // A new epoch makes the helper propose the current state again; every
    // journal write now takes longer than a proposal lives.
    const std::size_t mark = log.size();
    obs.request({{"op", "hold"}});
    obs.request({{"op", "journal-delay"}, {"milliseconds", 2600}});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::optional<QJsonObject> hold;
    while (!hold && Clock::now() < deadline) {
        obs.request({{"op", "resume"}});
        hold = waitForHold(mark, soak::expectationFor(FaultKind::JournalSlow).holdReasons, 8000);
    }
    obs.request({{"op", "journal-delay"}, {"milliseconds", 0}});
    if (!hold) {
        violation(QStringLiteral("no HOLD for a proposal the journal kept past its expiry"),
                  compact(status()));
        return false;
    }
    // The late proposal was dropped, not applied late.
    if (!recordSince(mark, "execution-rejected")) {
        violation(QStringLiteral("the late proposal was not rejected"), compact(*hold));
        return false;
    }
    return true;
}

bool Soak::secondObs() {
    const QJsonObject before = status();
    const std::size_t mark = log.size();
    ObsApp second(root.path());
    const bool started = second.start(8000);
    const bool idle =
        eventually([&] { return second.obsLog().contains("another OBS already runs the plug-in"); }, 10000);
    second.kill();
    const QJsonObject after = status();
    bool ok = true;
    if (started || !idle) {
        violation(QStringLiteral("a second OBS on the root did not stay idle"),
                  QString::fromUtf8(second.obsLog().right(2000)));
        ok = false;
    }
    if (after.isEmpty() || after.value("pid") != before.value("pid") ||
        waitForHold(mark, {"helper-exit"}, 0)) {
        violation(QStringLiteral("the second OBS disturbed the first one's helper or socket"),
                  compact(after));
        ok = false;
    }
    if (const auto secondStart = recordSince(mark, "controller-start")) {
        violation(QStringLiteral("a second controller wrote to the root"), compact(*secondStart));
        ok = false;
    }
    outcome = QStringLiteral("the second OBS stayed idle, the first ran on");
    return ok;
}

bool Soak::clockStep() {
    const QJsonObject before = status();
    const std::size_t mark = log.size();
    bool ok = true;
    // Forward, then back: each longer than the heartbeat time-out, the
    // restart pause and a proposal's life. The game service's clock steps
    // with them, as the machine-wide step it stands for would have moved the
    // simulator's.
    for (const int by : {20, -20}) {
        if (!wallClock.step(by)) {
            violation(QStringLiteral("the wall clock could not be stepped"), wallClock.file());
            return false;
        }
        backend.set_clocks(simulator::Clocks{wallClock.seconds() * 1000, 0});
        pause(4000);
        if (const auto hold = recordSince(mark, "hold")) {
            violation(QStringLiteral("a wall-clock step of %1 s latched HOLD").arg(by), compact(*hold));
            ok = false;
        }
    }
    const QJsonObject after = status();
    if (after.value("attempts") != before.value("attempts") || after.value("pid") != before.value("pid")) {
        violation(QStringLiteral("the helper was restarted after a wall-clock step"), compact(after));
        ok = false;
    }
    outcome =
        QStringLiteral("the wall clock of OBS and its helper stepped 20 s forward and back: no HOLD, the "
                       "helper ran on");
    return ok;
}

// The root's file system fills up in the middle of the game (a recording
// took the disk): the next change cannot be recorded, so nothing may run, HOLD
// comes with a reason the operator can read and AUTO is refused while the disk
// stays full. Once space is back the game goes on; a journal that failed
// stays failed until OBS restarts, as the dock says. Every command executed
// meanwhile is receipted at the game's end.
bool Soak::diskFull() {
    const std::vector<std::string> reasons = soak::expectationFor(FaultKind::DiskFull).holdReasons;
    if (!disk.fill()) {
        disk.free();
        violation(QStringLiteral("the root's disk could not be filled"), root.path());
        return false;
    }
    QJsonObject held;
    const auto heldForTheDisk = [&] {
        held = status();
        const std::string reason = held.value("holdReason").toString().toStdString();
        return held.value("hold").toBool() &&
               std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
    };
    // The game's next change; at the game's end nothing changes any more, and
    // the operator's AUTO (a new epoch: the helper proposes, the plug-in
    // saves) is the write that fails.
    bool latched = eventually(heldForTheDisk, 20000);
    QString by = QStringLiteral("the game's next change");
    if (!latched) {
        obs.request({{"op", "resume"}});
        latched = eventually(heldForTheDisk, 10000);
        by = QStringLiteral("the operator's AUTO");
    }
    bool ok = latched;
    if (!latched) {
        violation(QStringLiteral("no HOLD with a reason while the root's disk is full"), compact(held));
    } else {
        outcome = QStringLiteral("HOLD \"%1\" at %2").arg(held.value("holdReason").toString(), by);
        // Nothing runs while the disk stays full, and AUTO is refused.
        const auto applied = [](const QJsonObject& s) {
            return compact(QJsonObject{{"volume", s.value("volume")}, {"effects", s.value("effects")}});
        };
        pause(2000);
        const QJsonObject later = status();
        if (applied(later) != applied(held)) {
            violation(QStringLiteral("a command ran while the disk was full, unrecorded"),
                      applied(held) + QStringLiteral(" -> ") + applied(later));
            ok = false;
        }
        const QJsonObject refused = obs.request({{"op", "resume"}});
        if (!refused.value("hold").toBool(false)) {
            violation(QStringLiteral("AUTO granted on a full disk"), compact(refused));
            ok = false;
        }
    }
    disk.free();
    // Space is back: the helper's hold request ends by itself; a failed
    // journal needs OBS restarted, as the dock says.
    if (held.value("holdReason").toString() != QLatin1String("ownership-journal-failed") && ensureAuto(15000))
        return ok;
    std::printf("soak: AUTO refused after the disk was freed; the operator restarts OBS\n");
    return operatorRestartsObs() && ok;
}

// The plug-in's own night cover (not a curtain the operator put up by day:
// another scene on program by day is the operator's business).
bool Soak::nightCoverOn() {
    return status().value("night").toString() != QLatin1String("day");
}

// Studio mode as OBS runs it by default: each transition puts a new private
// copy of the scene on program, made from the scene as the plug-in set it,
// and the plug-in sets the copy on air too. Injected at a night when one
// comes: no HOLD over two transitions, and an open night's grey is what goes
// out after each; studio mode off again.
bool Soak::studioMode() {
    const bool night = awaitNight(false);
    const std::size_t mark = log.size();
    obs.request({{"op", "manual-effect"}, {"target", "studio-mode"}, {"enabled", true}});
    bool ok = true;
    QString seen =
        night ? status().value("night").toString() + QStringLiteral(" night") : QStringLiteral("day");
    for (int transition = 0; transition < 2; ++transition) {
        obs.request({{"op", "manual-effect"}, {"target", "transition"}});
        pause(1000);
        const int colour = colourOnAir(obs);
        if (status().value("night").toString() == QLatin1String("open") && !(colour >= 0 && colour < 20)) {
            violation(QStringLiteral("an open night in colour on studio mode's copy"),
                      QStringLiteral("colour spread %1").arg(colour));
            ok = false;
        }
    }
    if (const auto hold = recordSince(mark, "hold")) {
        violation(QStringLiteral("HOLD in studio mode with OBS's defaults"), compact(*hold));
        ok = false;
    }
    obs.request({{"op", "manual-effect"}, {"target", "studio-mode"}, {"enabled", false}});
    outcome =
        QStringLiteral("at ") + seen + QStringLiteral(": no HOLD over two transitions, studio mode off");
    return ok;
}

// Another scene on program: while a night's cover is on, the cameras' scene
// is off air but nothing covers what goes out, so HOLD at once; by day it is
// the operator's business (until a night comes while it is there).
bool Soak::programSwitch() {
    obs.request({{"op", "manual-effect"}, {"target", "add-scene"}, {"name", "Soak intermission"}});
    const bool night = nightCoverOn();
    const std::size_t mark = log.size();
    obs.request({{"op", "manual-effect"}, {"target", "program"}, {"scene", "Soak intermission"}});
    const auto hold = waitForHold(mark, soak::expectationFor(FaultKind::ProgramSwitch).holdReasons, 3000);
    bool ok = true;
    if (night && !hold) {
        violation(QStringLiteral("no HOLD with another scene on program at night"), compact(status()));
        ok = false;
    } else if (!night && !hold && recordSince(mark, "hold")) {
        violation(QStringLiteral("another scene on program by day latched HOLD"),
                  compact(*recordSince(mark, "hold")));
        ok = false;
    } else if (hold && !autoRefusedWhileAway()) {
        ok = false;
    }
    if (!hold)
        outcome = QStringLiteral("by day: no HOLD");
    obs.request({{"op", "manual-effect"}, {"target", "program"}, {"scene", "CH Probe"}});
    return ok;
}

// A change of OBS that must hold while it takes the night off air (exposed)
// and, once it holds, leave AUTO refused until it is undone; otherwise no
// proof is asked for (calm says why).
bool Soak::holdsWhileExposed(FaultKind kind, bool exposed, const QJsonObject& change, const QJsonObject& undo,
                             const QString& missing, const QString& calm) {
    const std::size_t mark = log.size();
    obs.request(change);
    const auto hold = waitForHold(mark, soak::expectationFor(kind).holdReasons, 3000);
    bool ok = true;
    if (exposed && !hold) {
        violation(missing, compact(status()));
        ok = false;
    } else if (hold && !autoRefusedWhileAway()) {
        ok = false;
    }
    if (!hold)
        outcome = calm;
    obs.request(undo);
    return ok;
}

// Waits (a minute at most) for the game's next night of that kind ("closed",
// or any night when closed is false) with the plug-in in AUTO: the faults
// that matter only at night are injected then, or by day should none come.
bool Soak::awaitNight(bool closed) {
    const auto atNight = [&] {
        const QString night = status().value("night").toString();
        return closed ? night == QLatin1String("closed") : night != QLatin1String("day");
    };
    eventually([&] { return atNight() && !status().value("hold").toBool(); }, 60000);
    return atNight();
}

// A full-frame camera added to the broadcast scene lands on top: over the
// curtain while it is up (HOLD at once, AUTO refused until it is gone); by
// day nothing to cover, and a nightfall raises the curtain over it.
bool Soak::itemOverCurtain() {
    // The plug-in's curtain (a closed night or privacy), not one the operator
    // put up by day.
    return holdsWhileExposed(FaultKind::ItemOverCurtain, awaitNight(true),
                             {{"op", "manual-effect"}, {"target", "add-camera"}, {"name", "Soak camera"}},
                             {{"op", "manual-effect"}, {"target", "remove-item"}, {"name", "Soak camera"}},
                             QStringLiteral("no HOLD with a camera over the curtain"),
                             QStringLiteral("curtain down: no HOLD"));
}

// Another plug-in's picture on output channel 7 is drawn over the program:
// at night the picture on air is not the night (HOLD, AUTO refused until it
// is gone); by day it is the operator's business.
bool Soak::outputChannel() {
    return holdsWhileExposed(FaultKind::OutputChannel, awaitNight(false),
                             {{"op", "manual-effect"}, {"target", "output-channel"}, {"on", true}},
                             {{"op", "manual-effect"}, {"target", "output-channel"}, {"on", false}},
                             QStringLiteral("no HOLD with a picture over the program at night"),
                             QStringLiteral("by day: no HOLD"));
}

// The curtain item blended additively (the cameras show through it): while
// the curtain is up HOLD; by day nothing is covered, and it is put back
// before the next nightfall.
bool Soak::curtainBlend() {
    return holdsWhileExposed(FaultKind::CurtainBlend, awaitNight(true),
                             {{"op", "manual-effect"}, {"target", "curtain-blend"}, {"mode", "additive"}},
                             {{"op", "manual-effect"}, {"target", "curtain-blend"}, {"mode", "normal"}},
                             QStringLiteral("no HOLD with the cameras through the curtain"),
                             QStringLiteral("curtain down: no HOLD"));
}

// The backend's accepting server runs 7 s apart from the one that answers:
// every state is stale, none counts as contact, and past the contact limit
// HOLD names the clock.
bool Soak::backendClockOff() {
    simulator::Clocks clocks;
    clocks.acceptance_offset_ms = 7000;
    const std::size_t mark = log.size();
    const auto version = backend.current_state().value("broadcastVersion", 0);
    backend.set_clocks(clocks);
    const auto hold = waitForHold(mark, soak::expectationFor(FaultKind::BackendClockOff).holdReasons, 35000);
    const bool newState = backend.current_state().value("broadcastVersion", 0) != version;
    backend.set_clocks(simulator::Clocks{});
    if (!hold && stampedOnce && !newState) {
        // A state stamped once, long ago, shows nothing of clocks 7 s apart:
        // only a state accepted since can, and none came (the game is over).
        outcome = QStringLiteral("states stamped once and none new since: nothing to judge, no HOLD");
        return true;
    }
    if (!hold) {
        violation(QStringLiteral("no HOLD while every state was stale by the backend's clock"),
                  compact(status()));
        return false;
    }
    return true;
}

// A pairing at a person's pace that nobody approves: the operator starts a
// new game and presses AUTO again and again, past the contact limit. AUTO
// stays refused the whole time; once the code is approved and a state read,
// it is granted again.
bool Soak::pairingUnapproved() {
    backend.set_auto_approve_after(0);
    const std::size_t mark = log.size();
    obs.request({{"op", "pair-again"}});
    const bool shown = eventually([&] { return status().value("game").toString() == "pairing"; }, 30000);
    bool granted = false;
    QJsonObject refused;
    for (int i = 0; shown && i < 17 && !granted; ++i) {
        refused = obs.request({{"op", "resume"}});
        granted = !refused.isEmpty() && !refused.value("hold").toBool(true);
        pause(1000);
    }
    backend.approve_pairings();
    backend.set_auto_approve_after(2);
    if (!shown) {
        violation(QStringLiteral("no pairing code after pairing a new game"), compact(status()));
        return false;
    }
    if (granted) {
        violation(QStringLiteral("AUTO granted with no game paired"), compact(refused));
        return false;
    }
    if (!waitForHold(mark, soak::expectationFor(FaultKind::PairingUnapproved).holdReasons, 0)) {
        violation(QStringLiteral("no HOLD when a new game was paired"), compact(status()));
        return false;
    }
    outcome = QStringLiteral("AUTO refused for 17 s while the code waited (\"%1\")")
                  .arg(refused.value("autoRefused").toString());
    return true;
}

// Receipts answered 503 for half a minute while the automation goes on (a
// new epoch every few seconds: the state's commands again, each with its
// receipt), then answered after 800 ms each: the state is still read every
// cycle, never the contact limit apart, and nothing latches HOLD.
bool Soak::receiptBacklog() {
    simulator::Fault outage;
    outage.route = "receipts";
    outage.status = 503;
    backend.add_fault(outage);
    for (int i = 0; i < 10; ++i) {
        obs.request({{"op", "resume"}});
        pause(3000);
        obs.request({{"op", "hold"}});
    }
    obs.request({{"op", "resume"}});
    backend.clear_faults();
    simulator::Fault slow;
    slow.route = "receipts";
    slow.kind = "slow";
    slow.delay_ms = 800;
    backend.add_fault(slow);
    const std::size_t mark = log.size();
    int seen = backend.request_counts()["state"];
    auto lastState = Clock::now();
    std::chrono::milliseconds longest{0};
    const auto until = Clock::now() + std::chrono::seconds(25);
    while (Clock::now() < until) {
        pause(100);
        const int count = backend.request_counts()["state"];
        if (count != seen) {
            seen = count;
            lastState = Clock::now();
        }
        longest = std::max(longest,
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastState));
    }
    backend.clear_faults();
    if (longest > std::chrono::milliseconds(15000)) {
        violation(QStringLiteral("no state read for %1 ms behind slow receipts").arg(longest.count()),
                  compact(status()));
        return false;
    }
    if (const auto hold = waitForHold(
            mark, {"backend-unreachable", "backend-link-slow", "helper-worker-stuck", "game-not-followed"},
            0)) {
        violation(QStringLiteral("slow receipts latched HOLD"), compact(*hold));
        return false;
    }
    outcome =
        QStringLiteral("states read at most %1 ms apart behind slow receipts, no HOLD").arg(longest.count());
    return true;
}

bool Soak::runFault(FaultKind kind) {
    currentFault = QString::fromStdString(soak::faultName(kind));
    outcome.clear();
    ++summary.injected[kind];
    const auto injected = Clock::now();
    bool ended = false;
    switch (kind) {
    case FaultKind::HelperKill:
    case FaultKind::HelperStop:
        ended = helperSignal(kind);
        break;
    case FaultKind::ObsKill:
        ended = obsKill();
        break;
    case FaultKind::BackendSilence:
    case FaultKind::BackendError:
    case FaultKind::BackendContract:
    case FaultKind::BackendSlow:
        ended = backendOutage(kind);
        break;
    case FaultKind::ReceiptRefused:
        ended = receiptRefused();
        break;
    case FaultKind::JournalFail:
        ended = journalFail();
        break;
    case FaultKind::OperatorVolume:
    case FaultKind::OperatorMute:
    case FaultKind::OperatorCurtain:
        ended = operatorChange(kind);
        break;
    case FaultKind::CollectionSwitch:
        ended = collectionSwitch();
        break;
    case FaultKind::SourceRemoved:
        ended = sourceRemoved();
        break;
    case FaultKind::JournalSlow:
        ended = journalSlow();
        break;
    case FaultKind::SecondObs:
        ended = secondObs();
        break;
    case FaultKind::ClockStep:
        ended = clockStep();
        break;
    case FaultKind::DiskFull:
        ended = diskFull();
        break;
    case FaultKind::StudioMode:
        ended = studioMode();
        break;
    case FaultKind::ProgramSwitch:
        ended = programSwitch();
        break;
    case FaultKind::ItemOverCurtain:
        ended = itemOverCurtain();
        break;
    case FaultKind::BackendClockOff:
        ended = backendClockOff();
        break;
    case FaultKind::PairingUnapproved:
        ended = pairingUnapproved();
        break;
    case FaultKind::ReceiptBacklog:
        ended = receiptBacklog();
        break;
    case FaultKind::OutputChannel:
        ended = outputChannel();
        break;
    case FaultKind::CurtainBlend:
        ended = curtainBlend();
        break;
    }
    // Whatever happened, the operator must be able to grant AUTO again.
    const bool automatic = ensureAuto(45000);
    if (!automatic)
        violation(QStringLiteral("AUTO could not be granted again after the fault"), compact(status()));
    if (ended && automatic)
        ++summary.survived[kind];
    std::printf("soak: game %d: %-17s %s; %s after %.1f s\n", game, qPrintable(currentFault),
                qPrintable(outcome.isEmpty() ? QStringLiteral("no proof") : outcome),
                automatic ? "AUTO again" : "no AUTO",
                std::chrono::duration<double>(Clock::now() - injected).count());
    std::fflush(stdout);
    sampleMemory(false);
    return ended && automatic;
}

void Soak::sampleMemory(bool force) {
    if (!force && Clock::now() - lastSample < std::chrono::minutes(1))
        return;
    lastSample = Clock::now();
    const std::int64_t obsKb = residentOf(obs.pid());
    const std::int64_t helperKb = residentOf(static_cast<qint64>(status().value("pid").toDouble(0)));
    summary.peakObsKb = std::max(summary.peakObsKb, obsKb);
    summary.peakHelperKb = std::max(summary.peakHelperKb, helperKb);
    std::printf("soak: resident memory: OBS %lld KiB, helper %lld KiB\n", static_cast<long long>(obsKb),
                static_cast<long long>(helperKb));
    if (obsKb > kMaxObsKb)
        violation(QStringLiteral("OBS's resident memory is over its bound"), QString::number(obsKb));
    if (helperKb > kMaxHelperKb)
        violation(QStringLiteral("the helper's resident memory is over its bound"),
                  QString::number(helperKb));
}

void Soak::checkReceiptsAndFiles() {
    const auto gather = [&] {
        std::vector<std::string> executed;
        for (const QJsonObject& record : log.all())
            if (record.value("event").toString() == QLatin1String("executed"))
                executed.push_back(record.value("id").toString().toStdString());
        std::vector<std::string> received;
        for (const auto& receipt : backend.receipts())
            received.push_back(receipt.value("commandId", ""));
        std::vector<std::string> setAside;
        for (const QJsonObject& record :
             test_support::readRecords(root.filePath(QStringLiteral("helper.jsonl"))))
            if (record.value("event").toString() == QLatin1String("backend-receipt-refused"))
                setAside.push_back(record.value("commandId").toString().toStdString());
        return soak::checkReceipts(executed, received, setAside);
    };
    soak::ReceiptCheck check;
    eventually(
        [&] {
            check = gather();
            return check.missing.empty();
        },
        30000);
    for (const std::string& id : check.missing)
        violation(QStringLiteral("an executed command has no receipt at the backend"),
                  QString::fromStdString(id));
    for (const std::string& id : check.duplicated)
        violation(QStringLiteral("a receipt was posted twice"), QString::fromStdString(id));
    summary.receiptsDelivered = check.delivered;
    summary.receiptsSetAside = check.setAside;

    const qint64 ownership = QFileInfo(root.filePath(QStringLiteral("native-ownership.json"))).size();
    const QJsonObject ledger = readJsonFile(QStringLiteral("integration-ledger.json"));
    const qint64 ledgerBytes = QFileInfo(root.filePath(QStringLiteral("integration-ledger.json"))).size();
    summary.ownershipBytes = ownership;
    summary.ledgerBytes = ledgerBytes;
    if (ownership > kMaxOwnershipBytes)
        violation(QStringLiteral("native-ownership.json is over its bound"), QString::number(ownership));
    if (ledgerBytes > kMaxLedgerBytes || ledger.size() > kMaxLedgerEntries)
        violation(QStringLiteral("integration-ledger.json is over its bound"),
                  QStringLiteral("%1 bytes, %2 entries").arg(ledgerBytes).arg(ledger.size()));
    for (const char* name : kLogFiles) {
        const QString current = root.filePath(QLatin1String(name));
        const qint64 bytes = QFileInfo(current).size();
        const qint64 older = QFileInfo(current + QStringLiteral(".1")).size();
        summary.largestLogBytes = std::max<std::int64_t>({summary.largestLogBytes, bytes, older});
        if (bytes > kMaxLogFileBytes || older > kMaxLogFileBytes)
            violation(QStringLiteral("%1 is over its size limit").arg(QLatin1String(name)),
                      QStringLiteral("%1 bytes, %2 bytes in the older file").arg(bytes).arg(older));
        // Growth in one game (a file moved aside meanwhile counts less: the
        // limit above still holds it).
        const qint64 both = bytes + older;
        if (both - logBytes[QLatin1String(name)] > kMaxLogGrowthPerGame)
            violation(QStringLiteral("%1 grew past its bound in one game").arg(QLatin1String(name)),
                      QStringLiteral("+%1 bytes").arg(both - logBytes[QLatin1String(name)]));
        logBytes[QLatin1String(name)] = both;
    }
}

void Soak::endOfGame() {
    currentFault = QStringLiteral("end of game");
    if (!ensureAuto(45000))
        violation(QStringLiteral("AUTO could not be granted at the end of the game"), compact(status()));
    // Daybreak after the last night: the operator's own values are back.
    QJsonObject last;
    const bool back = eventually(
        [&] {
            last = status();
            return operatorValueDifferences(last).isEmpty();
        },
        20000);
    if (!back)
        violation(QStringLiteral("the operator's values are not back after daybreak: ") +
                      operatorValueDifferences(last).join(QStringLiteral("; ")),
                  compact(last));
    checkReceiptsAndFiles();
    sampleMemory(true);
}

bool Soak::playGame() {
    ++game;
    const auto started = Clock::now();
    // Every other game (the first among them) the game service stamps each
    // state once, when it accepts it; the others it re-confirms unchanged
    // states every few seconds. Neither may cause a HOLD of its own.
    stampedOnce = game % 2 == 1;
    backend.set_acceptance(stampedOnce ? simulator::Acceptance::Real : simulator::Acceptance::Reconfirmed);
    std::printf("soak: game %d begins (states %s)\n", game, stampedOnce ? "stamped once" : "re-confirmed");
    std::fflush(stdout);
    for (const soak::PlannedFault& planned : soak::planGame(random)) {
        pause(planned.pauseMs);
        runFault(planned.kind);
        if (status().isEmpty()) {
            violation(QStringLiteral("OBS does not answer"), QString::fromUtf8(obs.obsLog().right(2000)));
            std::printf("%s\n", qPrintable(obs.diagnosis()));
            return false;
        }
    }
    // The rest of the game plays out.
    currentFault = QStringLiteral("waiting for the game's end");
    const bool over =
        eventually([&] { return backend.current_state().value("phase", "") == "GameOver"; }, 600000);
    if (!over)
        violation(QStringLiteral("the game did not end"),
                  QString::fromStdString(backend.current_state().dump()));
    endOfGame();
    std::printf("soak: game %d over after %.0f s\n", game,
                std::chrono::duration<double>(Clock::now() - started).count());
    std::fflush(stdout);
    return over;
}

bool Soak::startSystem() {
    if (!disk.isMounted()) {
        std::fprintf(stderr, "soak: a tmpfs could not be mounted over the root (the soak runs as root)\n");
        return false;
    }
    if (!wallClock.write() || !obs.useWallClockOffset(wallClock.file())) {
        std::fprintf(stderr, "soak: libfaketime is not installed (scripts/install-deps.sh installs it)\n");
        return false;
    }
    backend.start();
    QFile config(root.filePath(QStringLiteral("integration-config.json")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(
        QJsonDocument(QJsonObject{{"backendURL", QString::fromStdString(backend.url())},
                                  {"backendCAFile", QString::fromStdString(backend.ca_file().string())},
                                  {"keychainAccount", "device-soak"},
                                  {"layout", "player-row-v1"}})
            .toJson());
    config.close();
    if (!obs.start(60000)) {
        std::fprintf(stderr, "soak: OBS did not start\n");
        return false;
    }
    if (!eventually(
            [&] {
                return obs.request({{"op", "pairing-code"}}).value("code").toString() == "Подключено";
            },
            30000)) {
        std::fprintf(stderr, "soak: the helper did not pair\n");
        return false;
    }
    if (!ensureAuto(20000)) {
        std::fprintf(stderr, "soak: AUTO was refused at the start\n");
        return false;
    }
    pause(1500); // the first state's commands
    const QJsonObject first = status();
    operatorValues.volume = first.value("volume").toDouble(1.0);
    for (const QJsonValue& input : first.value("effects").toObject().value("audio").toArray())
        operatorValues.mutes[input.toObject().value("uuid").toString()] =
            input.toObject().value("muted").toBool();
    operatorValues.curtain = first.value("effects").toObject().value("cover").toBool();
    operatorValues.filter = first.value("effects").toObject().value("grayscale").toBool();
    backend.set_paused(false);
    return true;
}

int Soak::run() {
    std::printf("soak: seed %u, time scale %.2f, %s\n", options.seed, options.timeScale,
                options.minutes > 0 ? qPrintable(QStringLiteral("%1 minutes").arg(options.minutes))
                                    : qPrintable(QStringLiteral("%1 games").arg(options.games)));
    std::fflush(stdout);
    if (!startSystem()) {
        std::printf("soak: 0 games, 0 faults injected, 0 survived, 1 violations\n");
        return 1;
    }
    const auto started = Clock::now();
    const auto budget = std::chrono::duration<double, std::ratio<60>>(options.minutes);
    for (;;) {
        if (!playGame())
            break;
        ++summary.games;
        if (options.minutes > 0 ? Clock::now() - started >= budget : summary.games >= options.games)
            break;
        backend.advance(); // the next game begins
    }
    currentFault = QStringLiteral("shutdown");
    if (!obs.stop(30000))
        violation(QStringLiteral("OBS did not quit cleanly"), QString::fromUtf8(obs.obsLog().right(2000)));
    backend.stop();

    if (!options.out.isEmpty()) {
        QDir().mkpath(options.out);
        for (const char* name : {"native.jsonl", "native.jsonl.1", "helper.jsonl", "helper.jsonl.1",
                                 "native-ownership.json", "integration-ledger.json"}) {
            QFile::remove(options.out + QLatin1Char('/') + QLatin1String(name));
            QFile::copy(root.filePath(QLatin1String(name)),
                        options.out + QLatin1Char('/') + QLatin1String(name));
        }
    }
    for (const std::string& line : soak::summaryLines(summary))
        std::printf("%s\n", line.c_str());
    return summary.violations == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (const int failed =
            helper_test::enter_keyring_session(build_paths::get("CH_KEYRING_WRAPPER"), argc, argv))
        return failed;
    // OBS inherits this: a crash leaves a core file in its home (where the
    // system's core pattern allows) for the report's stacks.
    rlimit cores{};
    if (getrlimit(RLIMIT_CORE, &cores) == 0) {
        cores.rlim_cur = cores.rlim_max;
        setrlimit(RLIMIT_CORE, &cores);
    }
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Games under injected faults against the real system."));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("games"), QStringLiteral("games to play (default 1)"), QStringLiteral("N")});
    parser.addOption(
        {QStringLiteral("minutes"), QStringLiteral("play games for this long instead"), QStringLiteral("M")});
    parser.addOption(
        {QStringLiteral("seed"), QStringLiteral("seed of the random choices"), QStringLiteral("S")});
    parser.addOption({QStringLiteral("time-scale"), QStringLiteral("the game's speed (default 1.5)"),
                      QStringLiteral("X")});
    parser.addOption(
        {QStringLiteral("out"), QStringLiteral("folder for the run's logs"), QStringLiteral("DIR")});
    parser.process(app);

    Options options;
    bool ok = true;
    if (parser.isSet("games"))
        options.games = parser.value("games").toInt(&ok);
    if (ok && parser.isSet("minutes"))
        options.minutes = parser.value("minutes").toDouble(&ok);
    if (ok && parser.isSet("time-scale"))
        options.timeScale = parser.value("time-scale").toDouble(&ok);
    options.seed = parser.isSet("seed") ? parser.value("seed").toUInt(&ok) : std::random_device{}();
    options.out = parser.value("out");
    if (!ok || options.games < 1 || options.minutes < 0 || options.timeScale <= 0) {
        std::fprintf(stderr, "ch-soak: invalid option\n");
        return 2;
    }
    Soak soak(options);
    return soak.run();
}
