// Cost of one controller tick with just under 64 KiB pending from the helper
// (about 1,300 heartbeat lines, or about 600 proposals that are rejected and
// logged). Prints the median, the 99th percentile and the largest.
#include "controller/controller.hpp"
#include "build_paths.hpp"
#include "obs_sources.hpp"

#include <QGuiApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    // As inside OBS: a GUI application (the curtain is painted on "ready")
    // and a running libobs (it needs the X display the script provides).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!obs_startup("en-US", nullptr, nullptr)) {
        std::fprintf(stderr, "libobs did not start (no X display?)\n");
        return 1;
    }
    qputenv("CH_PROBE_INTERPRETER", build_paths::get("CH_SCRIPTED_HELPER"));
    // Heartbeats, then rejected proposals (each one a record to log).
    for (const char* mode : {"chatty", "rejected"}) {
        QTemporaryDir root;
        qputenv("CH_TEST_HELPER_MODES", mode);
        ch::Controller controller(root.path());
        controller.start();
        const QJsonObject more{{QStringLiteral("type"), QStringLiteral("more")}};

        constexpr int kTicks = 400;
        std::vector<double> micros;
        micros.reserve(kTicks);
        for (int i = 0; i < kTicks; ++i) {
            controller.send(more); // the helper answers with one burst
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto t0 = std::chrono::steady_clock::now();
            controller.tick();
            const auto t1 = std::chrono::steady_clock::now();
            micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            // One drain takes at most 64 KiB: the rest of a burst that came
            // late is read before the next one is asked for.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            controller.tick();
        }
        std::sort(micros.begin(), micros.end());
        const double median = micros[micros.size() / 2];
        const double p99 = micros[micros.size() * 99 / 100];
        const qint64 logBytes = QFileInfo(root.filePath(QStringLiteral("native.jsonl"))).size();
        std::printf("plug-in tick with ~64 KiB pending (%s): median %.1f us, p99 %.1f us, max %.1f us "
                    "(target under 2000 us); native.jsonl %lld bytes after %d ticks%s\n",
                    std::strcmp(mode, "chatty") == 0 ? "heartbeats" : "rejected proposals", median, p99,
                    micros.back(), static_cast<long long>(logBytes), kTicks,
                    controller.isOnline() ? "" : "  [helper went offline!]");
        if (!controller.isOnline()) {
            QFile log(root.filePath(QStringLiteral("native.jsonl")));
            if (log.open(QIODevice::ReadOnly))
                std::fputs(log.readAll().right(4000).constData(), stdout);
        }
        controller.shutdown();
    }
    // The sources the controller prepared go before libobs does.
    test_support::removeAllSources();
    obs_shutdown();
    return 0;
}
