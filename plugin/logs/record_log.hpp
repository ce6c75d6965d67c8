// The plug-in's record log, native.jsonl: one compact JSON object a line,
// each also written to the OBS log as "[CH Probe] <event>".
//
// The file stays open. Records made during a batch (one controller tick) are
// written in one append when the batch ends, and a burst of identical records
// (the same fields but for the time) becomes one record with a "count", so a
// helper that floods the plug-in cannot stall OBS's user-interface thread.
// The file stays within `limit` (log_files.hpp): an append that would take it
// past moves it to native.jsonl.1 first.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QString>

#include "log_files.hpp"

namespace ch {

class RecordLog {
public:
    explicit RecordLog(const QString& path, qint64 sizeLimit = kLogLimitBytes);

    // Appends one record; "at" is its time. Outside a batch it is written
    // at once.
    void append(const QJsonObject& record);

    // The last record happened once more (its count grows).
    void repeatLast();

    void beginBatch() { ++batchDepth; }
    void endBatch();

    // Holds the records made in one scope back until it ends.
    class Batch {
    public:
        explicit Batch(RecordLog& owner) : log(owner) { log.beginBatch(); }
        ~Batch() { log.endBatch(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        RecordLog& log;
    };

private:
    // Moves the held record into the bytes to write.
    void release();
    void flush();
    // The file's last byte is a line feed (or the file is empty).
    bool endsWithNewline() const;

    QFile file;
    qint64 limit;
    QByteArray unwritten;
    QJsonObject held;
    int heldCount = 0;
    int batchDepth = 0;
};

} // namespace ch
