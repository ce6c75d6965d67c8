// Framing of the helper's standard output: JSON objects, one per line.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace ch {

// Most bytes that may wait unsplit at the end of one read round.
inline constexpr int kMaxPendingBytes = 65536;

struct Framed {
    bool oversize = false;             // the buffer went over the bound and was discarded
    std::vector<QJsonObject> messages; // complete lines, in order
};

// Appends incoming to buffer. More than kMaxPendingBytes in the buffer
// discards it whole (nothing of it is parsed); otherwise every complete line
// is taken out and parsed, a line that is not a JSON object giving an empty
// object. A carriage return before the line feed is kept and parses as
// whitespace. Bytes after the last line feed stay in the buffer.
Framed frameLines(QByteArray& buffer, const QByteArray& incoming);

// Parses one line as a JSON object; anything else is an empty object.
QJsonObject parseObject(const QByteArray& line);

// {"type": "authority", "epoch": epoch, "hold": hold}: the plug-in's word on
// who decides, sent to the helper.
QJsonObject authorityMessage(int32_t epoch, bool hold);

// The HOLD reason of the helper's "backend-hold" request: the faults the
// helper tells apart (its own: files, modules, credential store, a stuck
// worker; the backend's: silent, its clock off, the link too slow) as they
// are, anything else (no reason, 401/403) as the backend refusing the device.
QString backendHoldReason(const QString& requested);

// The driver socket's path: root + "/native.sock", or, when that is longer
// than 100 bytes of UTF-8, "/tmp/ch-broadcast-" + 20 hex digits of the
// root's SHA-256 + ".sock".
QString driverSocketPath(const QString& root);

// Where the driver socket goes when the shared /tmp name above is taken by
// someone else (it is predictable): the same file name in the user's own
// runtime directory, or else in a new private directory under /tmp. Empty
// when neither can be had.
QString privateDriverSocketPath(const QString& root);

} // namespace ch
