// The controller's status object (the driver socket's reply to every
// request), built from plain facts gathered by the controller.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace ch {

struct StatusFacts {
    bool hold = true;
    int32_t epoch = 0;
    bool online = false;
    int64_t pid = 0;
    int attempts = 0;
    int pending = 0;
    std::optional<double> volume; // the music source's, when there is one
    QString musicUUID;
    int port = 0;
    QString capability;
    bool recording = false;
    QJsonObject effects; // the night controls' status
    int completed = 0;
    bool curtainOverride = false;
    std::optional<float> musicBaseline;
    QJsonObject ownership;
    // What the dock shows, in the module's language: in HOLD its reason (the
    // recorded code and its text), a refused AUTO's missing piece, and the
    // last actions ({"at", "text"}, newest first).
    QString holdReason;
    QString holdReasonText;
    QString autoRefused;
    // What AUTO stands on (gameFollowingCode: "probe", "followed", …).
    QString game;
    // The night the plug-in's cover stands for (nightCoverName).
    QString night;
    QJsonArray activity;
    // The controlled objects OBS no longer has (empty while all are there or
    // before they were first prepared).
    QJsonArray controlsMissing;
    // The last report written in the background: {"saving", "path", "error", "saved"}.
    QJsonObject report;
};

// Missing numbers read -1 (volume, musicBaseline); "mode" is "HOLD" or "AUTO".
QJsonObject buildStatus(const StatusFacts& facts);

} // namespace ch
