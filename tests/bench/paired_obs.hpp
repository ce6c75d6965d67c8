// The set-up the benchmarks in the real OBS share: the root configured for
// the game-backend simulator, and OBS started, paired with it and in AUTO.
#pragma once

#include "obs_app.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>

namespace bench {

// integration-config.json in root, naming the simulator; false when it
// cannot be written.
inline bool writeIntegrationConfig(const QString& root, const simulator::BackendSimulator& backend) {
    QFile config(root + QStringLiteral("/integration-config.json"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(QJsonDocument(QJsonObject{{"backendURL", QString::fromStdString(backend.url())},
                                           {"keychainAccount", "device-benchmark"},
                                           {"layout", "player-row-v1"}})
                     .toJson());
    return config.flush();
}

// Starts OBS and waits for the pairing ("Подключено") and for AUTO; false,
// with a line on stderr naming the program, when either does not come.
inline bool startPairedInAuto(ObsApp& obs, const char* program) {
    if (!obs.start()) {
        std::fprintf(stderr, "%s: OBS did not start\n", program);
        return false;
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
                      30000);
    if (!automatic) {
        std::fprintf(stderr, "%s: no pairing or no AUTO\n", program);
        obs.stop();
    }
    return automatic;
}

} // namespace bench
