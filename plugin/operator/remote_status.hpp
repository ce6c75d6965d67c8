// What the operator's other hands (a hotkey, a Stream Deck or Companion
// button through obs-websocket) may ask of the plug-in, and the status they
// are told: the mode and why, never a secret or a test's detail.
#pragma once

#include "night/on_air.hpp"

#include <QJsonObject>
#include <QString>

namespace ch {

enum class OperatorInput { Status, Hold, Auto, Unknown };

// obs-websocket's vendor request types: "GetStatus", "Hold", "Resume".
OperatorInput operatorInputOf(const QString& requestType);

struct RemoteFacts {
    bool hold = true;
    QString holdReason;     // the recorded code, in HOLD
    QString holdReasonText; // the dock's text for it
    bool online = false;
    bool paired = false;
    // gameFollowingCode: "probe" (no game: fixtures), "pairing", "followed",
    // "not-followed", "offline".
    QString game;
    NightCover night = NightCover::None;
    QJsonObject lastAction; // {"at", "text"}, or empty
};

// The night the plug-in's cover stands for: "day", "closed" or "open".
QString nightCoverName(NightCover cover);

// {"mode": "HOLD"|"AUTO", "holdReason", "holdReasonText", "online", "paired",
//  "game", "night": "day"|"closed"|"open", "lastAction"}.
QJsonObject remoteStatus(const RemoteFacts& facts);

} // namespace ch
