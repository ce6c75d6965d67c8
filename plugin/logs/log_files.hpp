// The plug-in's log files stay within a size: native.jsonl (RecordLog) and
// helper-stderr.log (HelperStderrLog) each move to "<name>.1", replacing the
// older one, before an append would take them past kLogLimitBytes, so that
// each keeps at most twice that on the disk however long OBS runs.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace ch {

inline constexpr qint64 kLogLimitBytes = 8 * 1024 * 1024;

// Moves `path` to "<path>.1" (replacing it) when `size` bytes more would take
// the file, now `current` bytes long, past `limit`; true when it was moved.
bool rotateBeforeAppend(const QString& path, qint64 current, qint64 size, qint64 limit);

// What of a helper's standard error is kept: at most `budget` bytes in each
// window of `windowMs`; the rest of a flood is dropped and counted, and the
// count is told in one line before the next bytes kept.
class StderrBudget {
public:
    StderrBudget(qint64 bytes, int64_t window) : budget(bytes), windowMs(window) {}

    // The bytes to append for `bytes` read at `nowMs` (monotonic), with the
    // note of what was dropped before them.
    QByteArray take(const QByteArray& bytes, int64_t nowMs);

    qint64 droppedTotal() const { return dropped + droppedReported; }

private:
    const qint64 budget;
    const int64_t windowMs;
    int64_t windowStart = -1;
    qint64 used = 0;
    qint64 dropped = 0;         // since the last note
    qint64 droppedReported = 0; // told in notes so far
};

// helper-stderr.log in the root: appended as the helper writes, within
// the budget and the size limit. The file is opened for each append.
class HelperStderrLog {
public:
    // 256 KiB a minute keeps every report of a misbehaving helper while a
    // flood (up to 64 KiB a tick) costs little disk.
    static constexpr qint64 kBudgetBytes = 256 * 1024;
    static constexpr int64_t kWindowMs = 60000;

    explicit HelperStderrLog(QString file, qint64 sizeLimit = kLogLimitBytes, qint64 budget = kBudgetBytes,
                             int64_t windowMs = kWindowMs);

    void append(const QByteArray& bytes, int64_t nowMs);

private:
    QString path;
    qint64 limit;
    StderrBudget cut;
};

} // namespace ch
