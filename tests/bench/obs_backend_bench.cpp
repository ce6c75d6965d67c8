// Prints the delay from a state change at the game backend (the simulator) to the plug-in's "executed"
// record for it in the real OBS: the helper's polling, its proposal, the plug-in's tick and the change in
// OBS together. Median and 95th percentile over many changes; figures only, nothing passes or fails.
//
// OBS runs with the installed plug-in (probe scene) in a throw-away keyring session, its helper paired with
// an in-process simulator whose game moves only when this program advances it, at a random moment of the
// helper's 0.5 s polling cycle. After the scripted game ends, each change is a new version of its last
// state, which the helper proposes and the plug-in carries out like any other.
#include "keyring_session.hpp"
#include "percentile.hpp"
#include "obs_app.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kChanges = 60;

// Reads the records appended to native.jsonl since the last call.
class LogTail {
public:
    explicit LogTail(const QString& path) : file(path) {}

    std::vector<QJsonObject> next() {
        std::vector<QJsonObject> records;
        if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
            return records;
        pending += file.readAll();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            records.push_back(QJsonDocument::fromJson(pending.left(end)).object());
            pending.remove(0, end + 1);
        }
        return records;
    }

private:
    QFile file;
    QByteArray pending;
};

int run() {
    simulator::Options options;
    options.paused = true;
    options.auto_approve_after = 1;
    simulator::BackendSimulator backend(options);
    backend.start();

    QTemporaryDir root;
    QFile config(root.filePath(QStringLiteral("integration-config.json")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write(QJsonDocument(QJsonObject{{"backendURL", QString::fromStdString(backend.url())},
                                           {"keychainAccount", "device-benchmark"},
                                           {"layout", "player-row-v1"}})
                     .toJson());
    config.close();

    ObsApp obs(root.path());
    if (!obs.start()) {
        std::fprintf(stderr, "obs-backend-bench: OBS did not start\n");
        return 1;
    }
    const bool paired = test_support::waitUntil(
        [&] {
            return obs.request({{"op", "pairing-code"}}).value("code").toString() == "Подключено";
        },
        30000);
    const bool automatic =
        paired && test_support::waitUntil(
                      [&] {
                          return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
                      },
                      15000);
    if (!automatic) {
        std::fprintf(stderr, "obs-backend-bench: no pairing or no AUTO\n");
        obs.stop();
        return 1;
    }

    LogTail log(root.filePath(QStringLiteral("native.jsonl")));
    log.next();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the first state's proposals settle
    log.next();

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> offset_ms(0, 600);
    std::vector<double> delays;
    int failures = 0;
    for (int i = 0; i < kChanges; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms(random)));
        const auto changed = std::chrono::steady_clock::now();
        const QString prefix = QStringLiteral("sim-game-1:%1:").arg(backend.advance());
        bool executed = false;
        while (!executed && std::chrono::steady_clock::now() - changed < std::chrono::seconds(5)) {
            for (const QJsonObject& record : log.next())
                if (record.value("event").toString() == QLatin1String("executed") &&
                    record.value("id").toString().startsWith(prefix))
                    executed = true;
            if (!executed)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!executed) {
            ++failures;
            continue;
        }
        delays.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count());
        // The rest of this version's proposals run before the next change.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        log.next();
    }
    obs.stop();
    if (delays.empty()) {
        std::fprintf(stderr, "obs-backend-bench: nothing was executed\n");
        return 1;
    }
    std::printf(
        "state change at the backend -> plug-in \"executed\" in the real OBS (%zu of %d changes, 0.5 s "
        "polling, loopback HTTP):\n",
        delays.size(), kChanges);
    std::printf("  median %.1f ms   p95 %.1f ms   min %.1f ms   max %.1f ms\n", percentile(delays, 0.5),
                percentile(delays, 0.95), *std::min_element(delays.begin(), delays.end()),
                *std::max_element(delays.begin(), delays.end()));
    if (failures > 0)
        std::printf("  %d changes were not executed within 5 s\n", failures);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const int failed = helper_test::enter_keyring_session(CH_KEYRING_WRAPPER, argc, argv))
        return failed;
    QCoreApplication app(argc, argv);
    return run();
}
