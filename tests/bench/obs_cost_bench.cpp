// Prints what the plug-in costs the OBS it runs in, over the simulator's game played in the real OBS:
// once with the plug-in alone on the machine, then three times beside a second OBS without it.
// - OBS's CPU (user + system per second of play) with the plug-in and its helper, and, in the second
//   game, of the OBS without the plug-in (same scene and sources) running beside it over the same
//   seconds and doing by obs-websocket, as an operator's hand would, what the plug-in does in the first
//   (the night's curtain and grayscale, mutes, volumes): their ratio over the game and by the game's
//   phase; the helper's own CPU;
// - the plug-in's time on OBS's user-interface thread, as the plug-in measures it itself (the driver's
//   "ui-cost"): per second of play (median, p99, max), the longest single call of each kind, and the
//   scene-collection saves;
// - the files the plug-in and the helper write, per minute: in a steady day (the backend re-confirms an
//   unchanged state), during the game, and during a 40 s backend outage. A whole-file write is a rename
//   into place (each one synced, with its folder); appends to the logs are counted apart.
// - the benchmark's own noise floor: after each game, two OBS without the plug-in beside each other, and
//   their ratio; the ratios of the games and their mean.
// Figures only, nothing passes or fails. --beside runs the comparison alone, --alone the first game.
#include "keyring_session.hpp"
#include "build_paths.hpp"
#include "obs_app.hpp"
#include "obs_websocket.hpp"
#include "paired_obs.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSteadyDaySeconds = 60;
constexpr int kOutageSeconds = 40;
constexpr double kTimeScale = 2.0;
// How long OBS without the plug-in runs before it is measured (its start's
// own work done).
constexpr int kSettleSeconds = 20;
// How many times the comparison beside an OBS without the plug-in is played
// (--games N changes it).
constexpr int kComparisons = 3;
// Whether the compared OBS draw their preview, as an operator runs OBS (the
// default), or not (--no-preview). OBS draws its preview every frame at the
// size its window's layout leaves it, and the plug-in's dock changes that
// layout: on this display a taller dock made the window, and so the preview,
// a third larger (1.11 of a bare OBS's CPU by day), and a shorter one, beside
// the preview, makes it smaller. Without the preview, the canvas, its
// sources and the night's picture reads are what is compared.
bool comparedWithPreview = true;

// The ratios of the comparisons: OBS with the plug-in against without it, and
// the noise floor measured after each.
struct Ratios {
    std::vector<double> withWithout;
    std::vector<double> noise;
};

// User + system CPU seconds in a /proc stat file (a process's or a
// thread's), or -1 when it cannot be read.
double cpuSecondsIn(const QString& path) {
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

double cpuSeconds(qint64 pid) {
    return pid > 0 ? cpuSecondsIn(QStringLiteral("/proc/%1/stat").arg(pid)) : -1;
}

// The CPU seconds of a process's first thread (OBS's user-interface thread).
double mainThreadCpuSeconds(qint64 pid) {
    return pid > 0 ? cpuSecondsIn(QStringLiteral("/proc/%1/task/%1/stat").arg(pid)) : -1;
}

// The CPU seconds of a process's threads, summed by thread name.
std::map<QByteArray, double> threadCpuByName(qint64 pid) {
    std::map<QByteArray, double> seconds;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        seconds[test_support::readFile(tasks + QLatin1Char('/') + thread + QStringLiteral("/comm"))
                    .trimmed()] +=
            std::max(0.0, cpuSecondsIn(tasks + QLatin1Char('/') + thread + QStringLiteral("/stat")));
    return seconds;
}

// Per thread name, the share of a core over a window: the difference of two
// readings divided by its seconds.
std::map<QByteArray, double> threadShares(const std::map<QByteArray, double>& before,
                                          const std::map<QByteArray, double>& after, double seconds) {
    std::map<QByteArray, double> shares;
    for (const auto& [name, value] : after) {
        const auto was = before.find(name);
        shares[name] = (value - (was == before.end() ? 0.0 : was->second)) / seconds;
    }
    return shares;
}

// The CPU seconds of the threads of a process with this name (0 when none).
double threadCpuSeconds(qint64 pid, const QByteArray& name) {
    double seconds = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (test_support::readFile(tasks + QLatin1Char('/') + thread + QStringLiteral("/comm")).trimmed() ==
            name)
            seconds +=
                std::max(0.0, cpuSecondsIn(tasks + QLatin1Char('/') + thread + QStringLiteral("/stat")));
    return seconds;
}

// Counts the writes into folders by file name, from inotify.
class FileWrites {
public:
    struct Counts {
        int replaced = 0; // renamed into place: a whole file written
        int appended = 0; // written to in place (the logs)
    };

    FileWrites() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FileWrites() { ::close(fd); }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    void watch(const QString& folder, const QString& label) {
        const int wd = inotify_add_watch(fd, folder.toUtf8().constData(), IN_MOVED_TO | IN_MODIFY);
        if (wd >= 0)
            labels[wd] = label.toStdString();
    }

    // Every write since the last call, by "label/name"; a file's temporary
    // siblings (written, synced, then renamed over it) count as that file.
    std::map<std::string, Counts> take() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0)
                    continue;
                const std::string name = event->name;
                if (isTemporary(name))
                    continue;
                Counts& counts = pending[labels[event->wd] + "/" + name];
                if (event->mask & IN_MOVED_TO)
                    ++counts.replaced;
                else
                    ++counts.appended;
            }
        }
        std::map<std::string, Counts> taken;
        taken.swap(pending);
        return taken;
    }

private:
    // "public-state.tmp.Ab12Cd", "native-ownership.json.Ab12Cd", OBS's
    // "Untitled.json.tmp" and "Untitled.json.bak".
    static bool isTemporary(const std::string& name) {
        const auto dot = name.rfind('.');
        const std::string last = dot == std::string::npos ? std::string() : name.substr(dot + 1);
        return name.find(".tmp") != std::string::npos || last == "bak" ||
               (last.size() == 6 && name.find(".json.") != std::string::npos);
    }

    int fd;
    std::map<int, std::string> labels;
    std::map<std::string, Counts> pending;
};

void printWrites(const char* title, const std::map<std::string, FileWrites::Counts>& writes, double seconds) {
    std::printf("%s (%.0f s):\n", title, seconds);
    const double perMinute = 60.0 / seconds;
    int replaced = 0;
    for (const auto& [name, counts] : writes) {
        std::printf("  %-44s %6.1f whole-file writes/min   %7.1f appends/min\n", name.c_str(),
                    counts.replaced * perMinute, counts.appended * perMinute);
        if (name.rfind("root/", 0) == 0)
            replaced += counts.replaced;
    }
    if (writes.empty())
        std::printf("  no file written\n");
    std::printf("  whole-file writes of the plug-in and the helper: %.1f/min (%.1f fsyncs/min)\n",
                replaced * perMinute, 2 * replaced * perMinute);
}

void printUiCost(const QJsonObject& cost) {
    // The same figures on the monotonic clock and on the thread's CPU clock
    // (the plug-in's own work, without the time the thread waited for a core).
    const QJsonObject cpu = cost.value("cpu").toObject();
    const auto perSecond = [](const QJsonObject& figures, const char* name) {
        return figures.value("perSecondMs").toObject().value(QLatin1String(name)).toDouble();
    };
    std::printf(
        "  the plug-in on OBS's user-interface thread, per second of play (%d s), clock / thread CPU:\n"
        "    median %.3f / %.3f ms   p99 %.3f / %.3f ms   max %.3f / %.3f ms\n",
        cost.value("seconds").toInt(), perSecond(cost, "median"), perSecond(cpu, "median"),
        perSecond(cost, "p99"), perSecond(cpu, "p99"), perSecond(cost, "max"), perSecond(cpu, "max"));
    const QJsonObject longest = cost.value("longestMs").toObject();
    const QJsonObject longestCpu = cpu.value("longestMs").toObject();
    const QJsonObject calls = cost.value("calls").toObject();
    const QJsonObject own = cost.value("ownMs").toObject();
    const QJsonObject ownCpu = cpu.value("ownMs").toObject();
    const double seconds = std::max(1, cost.value("seconds").toInt());
    for (auto it = longest.begin(); it != longest.end(); ++it)
        std::printf("    %-16s longest %7.3f / %7.3f ms   %6d calls   own time %6.3f / %6.3f ms/s\n",
                    qPrintable(it.key()), it.value().toDouble(), longestCpu.value(it.key()).toDouble(),
                    calls.value(it.key()).toInt(), own.value(it.key()).toDouble() / seconds,
                    ownCpu.value(it.key()).toDouble() / seconds);
    std::printf("  scene-collection saves: %d\n", cost.value("sceneSaves").toInt());
}

// Waits while Qt's event loop runs (the mirror's websocket messages).
void runEventsFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The CPU seconds two processes spent in each phase of the game, with the
// seconds each phase lasted.
struct PhaseCpu {
    double seconds = 0;
    double first = 0;
    double second = 0;
};

// Lets the simulator's paused game run to its end and returns how long it
// took; meanwhile adds the CPU of the two processes to the phase the game was
// in. It looks four times a second, so that the benchmark's own polling stays
// small beside what it measures.
double playToTheEnd(simulator::BackendSimulator& backend, qint64 first, qint64 second,
                    std::map<std::string, PhaseCpu>& phases) {
    const auto started = Clock::now();
    auto last = started;
    double firstCpu = cpuSeconds(first);
    double secondCpu = cpuSeconds(second);
    backend.set_paused(false);
    for (;;) {
        const std::string phase = backend.current_state().value("phase", "");
        if (phase == "GameOver" || Clock::now() - started >= std::chrono::minutes(10))
            break;
        runEventsFor(250);
        const auto now = Clock::now();
        const double firstNow = cpuSeconds(first);
        const double secondNow = cpuSeconds(second);
        PhaseCpu& in = phases[phase];
        in.seconds += std::chrono::duration<double>(now - last).count();
        in.first += firstNow - firstCpu;
        in.second += secondNow - secondCpu;
        last = now;
        firstCpu = firstNow;
        secondCpu = secondNow;
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Does in a second OBS what the plug-in does in its own, as an operator's
// hand would: obs-websocket tells what changed in the first OBS (the
// curtain shown, the grayscale filter on, mutes, volumes, the program
// scene) and the same request goes to the second at once.
class Mirror {
public:
    bool open(quint16 from, quint16 to, const QString& password) {
        if (!target.open(to, password, 0, 30000)) {
            std::fprintf(stderr, "obs-cost-bench: obs-websocket of OBS without the plug-in: %s\n",
                         qPrintable(target.error()));
            return false;
        }
        source.onEvent([this](const QString& type, const QJsonObject& data) { follow(type, data); });
        if (!source.open(from, password,
                         e2e::ObsWebSocket::kScenes | e2e::ObsWebSocket::kInputs |
                             e2e::ObsWebSocket::kFilters | e2e::ObsWebSocket::kSceneItems,
                         30000)) {
            std::fprintf(stderr, "obs-cost-bench: obs-websocket of OBS with the plug-in: %s\n",
                         qPrintable(source.error()));
            return false;
        }
        return showTheSame();
    }

    void print() const {
        std::printf("  OBS without the plug-in followed the other's changes by obs-websocket:");
        for (const auto& [type, count] : followed)
            std::printf(" %s %d;", qPrintable(type), count);
        if (followed.empty())
            std::printf(" none;");
        std::printf(" %d done, %d refused%s%s\n", target.succeeded(), target.failed(),
                    target.failed() ? ": " : "", target.failed() ? qPrintable(target.error()) : "");
    }

private:
    // Before any change is followed, the second OBS shows what the first
    // shows: its program scene, with the same items shown and hidden (the
    // collection it loaded may have been saved before the plug-in's start
    // chose them).
    bool showTheSame() {
        const std::optional<QJsonObject> current = source.call("GetCurrentProgramScene", {}, 10000);
        const std::optional<QJsonObject> bareCurrent = target.call("GetCurrentProgramScene", {}, 10000);
        if (!current || !bareCurrent) {
            std::fprintf(stderr, "obs-cost-bench: no program scene from obs-websocket\n");
            return false;
        }
        const QString scene = current->value("currentProgramSceneName").toString();
        const QJsonObject inScene{{"sceneName", scene}};
        if (bareCurrent->value("currentProgramSceneName").toString() != scene)
            target.call("SetCurrentProgramScene", inScene, 10000);
        const std::optional<QJsonObject> items = source.call("GetSceneItemList", inScene, 10000);
        const std::optional<QJsonObject> bareItems = target.call("GetSceneItemList", inScene, 10000);
        if (!items || !bareItems) {
            std::fprintf(stderr, "obs-cost-bench: no items of the scene \"%s\" from obs-websocket\n",
                         qPrintable(scene));
            return false;
        }
        std::map<int, bool> bareShown;
        for (const QJsonValue& item : bareItems->value("sceneItems").toArray())
            bareShown[item.toObject().value("sceneItemId").toInt()] =
                item.toObject().value("sceneItemEnabled").toBool();
        int differed = 0;
        for (const QJsonValue& value : items->value("sceneItems").toArray()) {
            const QJsonObject item = value.toObject();
            const int id = item.value("sceneItemId").toInt();
            const bool shown = item.value("sceneItemEnabled").toBool();
            if (bareShown.count(id) && bareShown[id] == shown)
                continue;
            ++differed;
            target.call("SetSceneItemEnabled",
                        {{"sceneName", scene}, {"sceneItemId", id}, {"sceneItemEnabled", shown}}, 10000);
        }
        std::printf("  both OBS show the scene \"%s\" (%d items); the one without the plug-in first showed "
                    "\"%s\" and %d items differently\n",
                    qPrintable(scene), static_cast<int>(items->value("sceneItems").toArray().size()),
                    qPrintable(bareCurrent->value("currentProgramSceneName").toString()), differed);
        return true;
    }

    void follow(const QString& type, const QJsonObject& data) {
        const auto copy = [&](const char* request, std::initializer_list<const char*> keys) {
            QJsonObject fields;
            for (const char* key : keys)
                fields.insert(QLatin1String(key), data.value(QLatin1String(key)));
            target.send(QLatin1String(request), fields);
            ++followed[type];
        };
        if (type == "SceneItemEnableStateChanged")
            copy("SetSceneItemEnabled", {"sceneName", "sceneItemId", "sceneItemEnabled"});
        else if (type == "SourceFilterEnableStateChanged")
            copy("SetSourceFilterEnabled", {"sourceName", "filterName", "filterEnabled"});
        else if (type == "InputMuteStateChanged")
            copy("SetInputMute", {"inputName", "inputMuted"});
        else if (type == "InputVolumeChanged")
            copy("SetInputVolume", {"inputName", "inputVolumeMul"});
        else if (type == "CurrentProgramSceneChanged")
            copy("SetCurrentProgramScene", {"sceneName"});
    }

    e2e::ObsWebSocket source;
    e2e::ObsWebSocket target;
    std::map<QString, int> followed;
};

simulator::Options gameOptions() {
    simulator::Options options;
    options.paused = true;
    options.auto_approve_after = 1;
    options.time_scale = kTimeScale;
    return options;
}

QJsonObject uiCost(const ObsApp& obs, bool reset) {
    return obs.request({{"op", "ui-cost"}, {"reset", reset}});
}

// The first pass: OBS with the plug-in alone on the machine, through a
// steady day, the game and an outage; prints the plug-in's time on the
// user-interface thread, its files and OBS's CPU.
bool measureAlone() {
    simulator::BackendSimulator backend(gameOptions());
    backend.start();
    QTemporaryDir root;
    if (!bench::writeIntegrationConfig(root.path(), backend))
        return false;
    ObsApp obs(root.path());
    obs.setCanvas(1280, 720, 30); // the club's canvas, as an operator runs OBS
    obs.setPreview(true);
    if (!bench::startPairedInAuto(obs, "obs-cost-bench"))
        return false;
    const qint64 helperPid = static_cast<qint64>(obs.request({{"op", "status"}}).value("pid").toDouble());
    FileWrites writes;
    writes.watch(root.path(), QStringLiteral("root"));
    writes.watch(obs.scenesFolder(), QStringLiteral("scenes"));

    // A steady day: the first speech, the backend re-confirming it.
    backend.advance();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // its commands settle
    writes.take();
    uiCost(obs, true);
    const double steadyStart = cpuSeconds(obs.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSteadyDaySeconds));
    const double steadyCpu = (cpuSeconds(obs.pid()) - steadyStart) / kSteadyDaySeconds;
    printWrites("a steady day", writes.take(), kSteadyDaySeconds);
    printUiCost(uiCost(obs, false));
    std::printf("  OBS's CPU: %.1f %% of a core\n", 100 * steadyCpu);

    // The game to its end.
    uiCost(obs, true);
    const double obsStart = cpuSeconds(obs.pid());
    const double journalStart = threadCpuSeconds(obs.pid(), "ch-journal");
    const double helperStart = cpuSeconds(helperPid);
    std::map<std::string, PhaseCpu> phases;
    const double playSeconds = playToTheEnd(backend, obs.pid(), -1, phases);
    const double obsCpu = (cpuSeconds(obs.pid()) - obsStart) / playSeconds;
    const double journalCpu = (threadCpuSeconds(obs.pid(), "ch-journal") - journalStart) / playSeconds;
    const double helperCpu = (cpuSeconds(helperPid) - helperStart) / playSeconds;
    const QJsonObject gameCost = uiCost(obs, false);
    printWrites("the game (speeches, a vote, two nights)", writes.take(), playSeconds);
    printUiCost(gameCost);
    std::printf("  OBS's CPU: %.1f %% of a core; the helper's: %.2f %%\n", 100 * obsCpu, 100 * helperCpu);
    // What OBS spends on the plug-in: its calls on the user-interface thread
    // and its journal's writer thread.
    const double pluginCpu = gameCost.value("totalMs").toDouble() / 1000.0 / playSeconds + journalCpu;
    std::printf("  the plug-in inside OBS: %.2f %% of a core (user-interface thread %.2f ms/s, journal "
                "thread %.2f ms/s); OBS with it against OBS less it: ratio %.4f\n",
                100 * pluginCpu, gameCost.value("totalMs").toDouble() / playSeconds, 1000 * journalCpu,
                obsCpu / (obsCpu - pluginCpu));

    // A backend outage.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    writes.take();
    uiCost(obs, true);
    simulator::Fault outage;
    outage.route = "state";
    outage.status = 503;
    backend.add_fault(outage);
    std::this_thread::sleep_for(std::chrono::seconds(kOutageSeconds));
    backend.clear_faults();
    printWrites("a 40 s backend outage", writes.take(), kOutageSeconds);
    printUiCost(uiCost(obs, false));
    obs.stop();
    return true;
}

// Two OBS' threads side by side, summed by name, in % of a core.
void printThreads(const char* which, const std::map<QByteArray, double>& first,
                  const std::map<QByteArray, double>& second) {
    std::printf("  OBS's threads by name (%% of a core, %s):\n", which);
    std::map<QByteArray, std::pair<double, double>> both;
    for (const auto& [name, share] : first)
        both[name].first = share;
    for (const auto& [name, share] : second)
        both[name].second = share;
    for (const auto& [name, shares] : both)
        if (shares.first >= 0.001 || shares.second >= 0.001)
            std::printf("    %-28s %6.2f  %6.2f\n", name.constData(), 100 * shares.first,
                        100 * shares.second);
}

// The benchmark's own noise: OBS without the plug-in, still running after the
// game, and a second one like it started beside it, measured over the same
// steady seconds. Neither runs the plug-in, so their ratio is what the
// comparison above would show with no plug-in at all.
bool measureNoiseFloor(ObsApp& first, const QByteArray& collection, std::vector<double>& ratios) {
    QTemporaryDir twinRoot;
    ObsApp twin(twinRoot.path(), ObsApp::Plugin::Absent);
    twin.setCanvas(1280, 720, 30); // the club's canvas, as an operator runs OBS
    twin.setPreview(comparedWithPreview);
    twin.setSceneCollection(collection);
    if (!twin.start()) {
        std::fprintf(stderr, "obs-cost-bench: a second OBS without the plug-in did not start\n");
        first.kill();
        return false;
    }
    runEventsFor(kSettleSeconds * 1000);
    const double firstStart = cpuSeconds(first.pid());
    const double twinStart = cpuSeconds(twin.pid());
    const auto firstThreadsStart = threadCpuByName(first.pid());
    const auto twinThreadsStart = threadCpuByName(twin.pid());
    const auto started = Clock::now();
    runEventsFor(kSteadyDaySeconds * 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double firstShare = (cpuSeconds(first.pid()) - firstStart) / seconds;
    const double twinShare = (cpuSeconds(twin.pid()) - twinStart) / seconds;
    const auto firstThreads = threadShares(firstThreadsStart, threadCpuByName(first.pid()), seconds);
    const auto twinThreads = threadShares(twinThreadsStart, threadCpuByName(twin.pid()), seconds);
    first.kill();
    twin.kill();
    std::printf("the benchmark's noise floor: two OBS without the plug-in beside each other, the game's "
                "last picture held (%.0f s): the one from the game %.1f %% of a core, the new one %.1f %%, "
                "ratio %.3f\n",
                seconds, 100 * firstShare, 100 * twinShare, firstShare / twinShare);
    printThreads("the one from the game / the new one", firstThreads, twinThreads);
    ratios.push_back(firstShare / twinShare);
    return true;
}

// The second pass, OBS's CPU with the plug-in against without it: the same
// game again with a new OBS and plug-in, and beside it over the same seconds
// a second OBS with the same scene and sources (the collection as the plug-in
// prepared and saved it) but no plug-in. Both share the machine's load at the
// same moments (the simulator, the helper, the display, whatever else the
// host runs), so what differs between them is what runs inside each. (Run
// one after the other, every thread of the first OBS looked dearer, also
// those whose work the plug-in does not touch.)
bool compareBeside(Ratios& ratios) {
    simulator::BackendSimulator backend(gameOptions());
    backend.start();
    QTemporaryDir root;
    QTemporaryDir bareRoot;
    if (!bench::writeIntegrationConfig(root.path(), backend))
        return false;
    // Both OBS serve obs-websocket (each loads it anyway), so that the
    // second can follow the first.
    const QString password = QString::number(QRandomGenerator::system()->generate64(), 16) +
                             QString::number(QRandomGenerator::system()->generate64(), 16);
    const quint16 withPort = e2e::freeLocalPort();
    const quint16 withoutPort = e2e::freeLocalPort();
    ObsApp obs(root.path());
    obs.setCanvas(1280, 720, 30); // the club's canvas, as an operator runs OBS
    obs.setPreview(comparedWithPreview);
    ObsApp bare(bareRoot.path(), ObsApp::Plugin::Absent);
    bare.setCanvas(1280, 720, 30); // the club's canvas, as an operator runs OBS
    bare.setPreview(comparedWithPreview);
    if (!withPort || !withoutPort || withPort == withoutPort ||
        !e2e::enableObsWebSocket(obs.home(), withPort, password) ||
        !e2e::enableObsWebSocket(bare.home(), withoutPort, password)) {
        std::fprintf(stderr, "obs-cost-bench: no ports or settings for obs-websocket\n");
        return false;
    }
    if (!bench::startPairedInAuto(obs, "obs-cost-bench"))
        return false;
    bare.setSceneCollection(obs.sceneCollection());
    if (!bare.start()) {
        std::fprintf(stderr, "obs-cost-bench: OBS without the plug-in did not start\n");
        return false;
    }
    Mirror mirror;
    if (!mirror.open(withPort, withoutPort, password))
        return false;
    backend.advance(); // the first speech, as in the first pass
    runEventsFor(kSettleSeconds * 1000);

    const double withStart = cpuSeconds(obs.pid());
    const double withoutStart = cpuSeconds(bare.pid());
    const double withMainStart = mainThreadCpuSeconds(obs.pid());
    const double withoutMainStart = mainThreadCpuSeconds(bare.pid());
    const auto withThreadsStart = threadCpuByName(obs.pid());
    const auto withoutThreadsStart = threadCpuByName(bare.pid());
    std::map<std::string, PhaseCpu> phases;
    const double playSeconds = playToTheEnd(backend, obs.pid(), bare.pid(), phases);
    const double with = (cpuSeconds(obs.pid()) - withStart) / playSeconds;
    const double without = (cpuSeconds(bare.pid()) - withoutStart) / playSeconds;
    const double withMain = (mainThreadCpuSeconds(obs.pid()) - withMainStart) / playSeconds;
    const double withoutMain = (mainThreadCpuSeconds(bare.pid()) - withoutMainStart) / playSeconds;
    const auto withThreads = threadShares(withThreadsStart, threadCpuByName(obs.pid()), playSeconds);
    const auto withoutThreads = threadShares(withoutThreadsStart, threadCpuByName(bare.pid()), playSeconds);
    obs.stop();

    std::printf("OBS's CPU over the game (%.0f s), beside each other: with the plug-in %.1f %% of a core, "
                "without %.1f %%, ratio %.3f\n",
                playSeconds, 100 * with, 100 * without, with / without);
    double daySeconds = 0;
    double dayWith = 0;
    double dayWithout = 0;
    std::printf("  by the game's phase (%% of a core, with / without the plug-in, seconds):\n");
    for (const auto& [phase, cpu] : phases) {
        if (cpu.seconds <= 0)
            continue;
        std::printf("    %-28s %6.1f  %6.1f  %5.0f s\n", phase.c_str(), 100 * cpu.first / cpu.seconds,
                    100 * cpu.second / cpu.seconds, cpu.seconds);
        if (phase != "Night") {
            daySeconds += cpu.seconds;
            dayWith += cpu.first;
            dayWithout += cpu.second;
        }
    }
    if (dayWithout > 0)
        std::printf("  all but the nights (%.0f s): ratio %.3f\n", daySeconds, dayWith / dayWithout);
    mirror.print();
    std::printf("  OBS's user-interface thread: with the plug-in %.1f %% of a core, without %.1f %%\n",
                100 * withMain, 100 * withoutMain);
    printThreads("with / without the plug-in", withThreads, withoutThreads);
    ratios.withWithout.push_back(with / without);
    return measureNoiseFloor(bare, obs.sceneCollection(), ratios.noise);
}

// The ratios of every game, and their mean.
void printRatios(const char* what, const std::vector<double>& ratios) {
    double sum = 0;
    std::printf("  %s:", what);
    for (const double ratio : ratios) {
        std::printf(" %.3f", ratio);
        sum += ratio;
    }
    std::printf("; mean %.3f\n", ratios.empty() ? 0.0 : sum / static_cast<double>(ratios.size()));
}

int run(bool besideOnly, bool aloneOnly, int games) {
    if (!besideOnly && !measureAlone())
        return 1;
    if (aloneOnly)
        return 0;
    // One game's ratio moves by a few per cent with how the two OBS happen to
    // share the cores (the noise floor shows it): the games are repeated and
    // their mean printed.
    Ratios ratios;
    for (int game = 1; game <= games; ++game) {
        std::printf("comparison %d of %d\n", game, games);
        std::fflush(stdout);
        if (!compareBeside(ratios))
            return 1;
    }
    std::printf("OBS with the plug-in against without it over %d games:\n", games);
    printRatios("ratios of the games", ratios.withWithout);
    printRatios("the noise floor's ratios (no plug-in in either)", ratios.noise);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const int failed =
            helper_test::enter_keyring_session(build_paths::get("CH_KEYRING_WRAPPER"), argc, argv))
        return failed;
    QCoreApplication app(argc, argv);
    // --beside: only the comparison with OBS without the plug-in; --alone:
    // only the first game, the plug-in alone on the machine; --games N: N
    // comparisons; --no-preview: the compared OBS draw no preview.
    const QStringList arguments = QCoreApplication::arguments();
    comparedWithPreview = !arguments.contains(QStringLiteral("--no-preview"));
    const int gamesAt = arguments.indexOf(QStringLiteral("--games"));
    const int games =
        gamesAt >= 0 && gamesAt + 1 < arguments.size() ? arguments.at(gamesAt + 1).toInt() : kComparisons;
    if (games < 1) {
        std::fprintf(stderr, "obs-cost-bench: --games needs a number of games, 1 or more\n");
        return 2;
    }
    return run(arguments.contains(QStringLiteral("--beside")), arguments.contains(QStringLiteral("--alone")),
               games);
}
