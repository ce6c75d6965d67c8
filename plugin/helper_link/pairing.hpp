// Pairing this computer with another game: the game id the helper wrote into
// integration-config.json after its last pairing is forgotten, so that the
// next helper asks the backend for a new pairing code. The device token in
// the credential store stays until the new pairing replaces it.
#pragma once

#include <QByteArray>
#include <QString>

namespace ch {

enum class ForgetGame {
    Forgotten,   // the file now has no "gameId"
    NotPaired,   // the file had none: nothing to change
    NoBackend,   // no integration-config.json with a "backendURL": no game to pair with
    WriteFailed, // the file could not be replaced
};

struct ForgottenConfig {
    ForgetGame result = ForgetGame::NoBackend;
    QByteArray text; // the new file, when result is Forgotten
};

// The text of integration-config.json without "gameId", every other key kept
// as it was. Anything but a JSON object with a non-empty "backendURL" string
// is NoBackend.
ForgottenConfig withoutPairedGame(const QByteArray& configText);

// Reads root's integration-config.json and replaces it (through a temporary
// file, flushed before the rename) without its "gameId".
ForgetGame forgetPairedGame(const QString& root);

// The code written to native.jsonl for a result.
QString forgetGameCode(ForgetGame result);

} // namespace ch
