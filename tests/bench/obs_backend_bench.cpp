// Prints the delay from a state change at the game backend (the simulator) to the first step of the music
// command's fade in the real OBS (what the audience hears begin), a duck and a rise apart, and to its
// "executed" record (the fade over), with its breakdown: the helper's
// polling and proposal, the plug-in's reading of it, the change in OBS, the acknowledgement made durable and
// the receipt at the backend. Median, 95th percentile and maximum over many changes, isolated and 0.5 s
// apart; figures only, nothing passes or fails.
//
// OBS runs with the installed plug-in (probe scene) in a throw-away keyring session, its helper paired with
// an in-process simulator whose game moves only when this program advances it, at a random moment of the
// helper's 0.5 s polling cycle. Each change is the scripted game's next step (round and round): a day step
// gives a "phase" and then a "music" command, a night only its "privacy" and "phase" (counted apart).
#include "keyring_session.hpp"
#include "build_paths.hpp"
#include "percentile.hpp"
#include "obs_app.hpp"
#include "paired_obs.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kIsolatedChanges = 60;
constexpr int kCloseChanges = 40;

// The "at" (wall-clock milliseconds) of the first record of `event` for each command id.
std::map<QString, double> firstTimes(const QString& path, const QString& event, const QString& idKey) {
    std::map<QString, double> times;
    for (const QJsonObject& record : test_support::readRecords(path))
        if (record.value("event").toString() == event)
            times.emplace(record.value(idKey).toString(), record.value("at").toDouble());
    return times;
}

// One stamp of the "timing" that each "executed" record carries (staged,
// prepared, applied), by command id.
std::map<QString, double> executedStamps(const QString& path, const char* stamp) {
    std::map<QString, double> times;
    for (const QJsonObject& record : test_support::readRecords(path))
        if (record.value("event").toString() == QLatin1String("executed"))
            times.emplace(record.value("id").toString(),
                          record.value("timing").toObject().value(QLatin1String(stamp)).toDouble(-1));
    return times;
}

// Which way each music command's fade went, by command id: -1 down, +1 up,
// 0 no change.
std::map<QString, int> fadeDirections(const QString& path) {
    std::map<QString, int> directions;
    for (const QJsonObject& record : test_support::readRecords(path))
        if (record.value("event").toString() == QLatin1String("executed") && record.contains("fade")) {
            const QJsonObject fade = record.value("fade").toObject();
            const double from = fade.value("from").toDouble();
            const double to = fade.value("to").toDouble();
            directions.emplace(record.value("id").toString(), to < from - 1e-6   ? -1
                                                              : to > from + 1e-6 ? 1
                                                                                 : 0);
        }
    return directions;
}

double wallMs() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch());
}

void printFigures(const char* name, const std::vector<double>& values) {
    if (values.empty()) {
        std::printf("  %-44s no sample\n", name);
        return;
    }
    std::printf("  %-44s median %6.1f ms   p95 %6.1f ms   max %6.1f ms   (%zu)\n", name,
                percentile(values, 0.5), percentile(values, 0.95),
                *std::max_element(values.begin(), values.end()), values.size());
}

struct Change {
    double at; // wall clock of the change at the backend
    QString prefix;
};

// Reads the logs once all changes are done: each change's music command through the pipeline.
void report(const char* title, const std::vector<Change>& changes, const QString& root,
            const simulator::BackendSimulator& backend) {
    const QString native = root + QStringLiteral("/native.jsonl");
    const auto intents =
        firstTimes(root + QStringLiteral("/helper.jsonl"), "backend-state-intent", "commandId");
    const auto queued = firstTimes(native, "queued", "id");
    const auto executed = firstTimes(native, "executed", "id");
    const auto staged = executedStamps(native, "staged");
    const auto prepared = executedStamps(native, "prepared");
    const auto applied = executedStamps(native, "applied");
    const auto durable = firstTimes(native, "ack-durable", "id");
    const auto directions = fadeDirections(native);
    std::map<QString, double> received;
    for (const auto& receipt : backend.receipts())
        received.emplace(QString::fromStdString(receipt.value("commandId", "")),
                         static_cast<double>(receipt.value("receivedAtMs", std::int64_t{0})));

    std::vector<double> toDuck, toRise, toSame;
    std::vector<double> toPhase, toMusic, toIntent, toQueued, toExecuted, toDurable, toReceipt;
    std::vector<double> toStaged, toPrepared, toApplied, toRecorded;
    int missing = 0;
    int nights = 0;
    for (const Change& change : changes) {
        // The epoch does not change during the run: one id per action.
        const auto find = [&](const std::map<QString, double>& times, const char* action) -> double {
            for (const auto& [id, at] : times)
                if (id.startsWith(change.prefix) && id.endsWith(QLatin1String(action)))
                    return at;
            return -1;
        };
        const double phase = find(executed, ":phase");
        const double intent = find(intents, ":music");
        const double queue = find(queued, ":music");
        const double music = find(executed, ":music");
        const double stage = find(staged, ":music");
        const double prepare = find(prepared, ":music");
        const double apply = find(applied, ":music");
        const double ack = find(durable, ":music");
        const double receipt = find(received, ":music");
        if (phase >= 0)
            toPhase.push_back(phase - change.at);
        if (intent < 0 && phase >= 0) {
            ++nights;
            continue;
        }
        if (music < 0 || intent < 0 || queue < 0) {
            ++missing;
            continue;
        }
        toMusic.push_back(music - change.at);
        if (apply >= 0) {
            int direction = 0;
            for (const auto& [id, way] : directions)
                if (id.startsWith(change.prefix) && id.endsWith(QLatin1String(":music")))
                    direction = way;
            (direction < 0 ? toDuck : direction > 0 ? toRise : toSame).push_back(apply - change.at);
        }
        toIntent.push_back(intent - change.at);
        toQueued.push_back(queue - intent);
        toExecuted.push_back(music - queue);
        if (stage >= 0 && prepare >= 0 && apply >= 0) {
            toStaged.push_back(stage - queue);
            toPrepared.push_back(prepare - stage);
            toApplied.push_back(apply - prepare);
            toRecorded.push_back(music - apply);
        }
        if (ack >= 0)
            toDurable.push_back(ack - music);
        if (receipt >= 0 && ack >= 0)
            toReceipt.push_back(receipt - ack);
    }
    std::printf("%s (%zu changes):\n", title, changes.size());
    std::vector<double> unheld = toDuck;
    unheld.insert(unheld.end(), toSame.begin(), toSame.end());
    printFigures("change -> music's first step, but the rises", unheld);
    printFigures("change -> music's first step (heard): duck", toDuck);
    printFigures("  rise (after the helper's 1 s hold-off)", toRise);
    printFigures("  no change of level", toSame);
    printFigures("change -> music \"executed\" (its fade over)", toMusic);
    printFigures("change -> phase \"executed\" (first command)", toPhase);
    std::printf(" the music command, stage by stage:\n");
    printFigures("change -> helper's proposal (polling)", toIntent);
    printFigures("proposal -> \"queued\" in the plug-in", toQueued);
    printFigures("\"queued\" -> \"executed\" (behind the phase)", toExecuted);
    printFigures("  \"queued\" -> staged (journal free)", toStaged);
    printFigures("  staged -> prepared document durable", toPrepared);
    printFigures("  prepared -> first step in OBS", toApplied);
    printFigures("  first step -> \"executed\" (the fade)", toRecorded);
    printFigures("\"executed\" -> ack durable and sent", toDurable);
    printFigures("ack sent -> receipt at the backend", toReceipt);
    if (nights > 0)
        std::printf("  %d changes were nights (no music command)\n", nights);
    if (missing > 0)
        std::printf("  %d changes without their music command carried out\n", missing);
}

int run() {
    simulator::Options options;
    options.paused = true;
    options.auto_approve_after = 1;
    simulator::BackendSimulator backend(options);
    backend.start();

    QTemporaryDir root;
    if (!bench::writeIntegrationConfig(root.path(), backend))
        return 1;
    ObsApp obs(root.path());
    obs.setCanvas(1280, 720, 30); // the club's canvas, as an operator runs OBS
    obs.setPreview(true);
    if (!bench::startPairedInAuto(obs, "obs-backend-bench"))
        return 1;
    // Past the scripted game's end; from here on each change starts its next step.
    while (backend.current_state().value("phase", "") != "GameOver")
        backend.advance();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the first states' commands settle

    const QString native = root.filePath(QStringLiteral("native.jsonl"));
    const auto musicExecuted = [&](const QString& prefix) {
        for (const QJsonObject& record : test_support::readRecords(native))
            if (record.value("event").toString() == QLatin1String("executed") &&
                record.value("id").toString().startsWith(prefix) &&
                record.value("id").toString().endsWith(QLatin1String(":music")))
                return true;
        return false;
    };
    const auto change = [&] {
        const double at = wallMs();
        return Change{at, QStringLiteral("sim-game-1:%1:").arg(backend.advance())};
    };

    // Isolated changes, each at a random moment of the polling cycle.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> offset_ms(0, 600);
    std::vector<Change> isolated;
    for (int i = 0; i < kIsolatedChanges; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms(random)));
        isolated.push_back(change());
        test_support::waitUntil([&] { return musicExecuted(isolated.back().prefix); }, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the ack and the receipt
    }
    // Changes 0.5 s apart: the pipeline may queue.
    std::vector<Change> close;
    for (int i = 0; i < kCloseChanges; ++i) {
        close.push_back(change());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    test_support::waitUntil([&] { return musicExecuted(close.back().prefix); }, 5000);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the last receipts
    obs.stop();

    std::printf("state change at the backend -> the real OBS (0.5 s polling, loopback HTTP):\n");
    report("isolated changes", isolated, root.path(), backend);
    report("changes 0.5 s apart", close, root.path(), backend);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const int failed =
            helper_test::enter_keyring_session(build_paths::get("CH_KEYRING_WRAPPER"), argc, argv))
        return failed;
    QCoreApplication app(argc, argv);
    return run();
}
