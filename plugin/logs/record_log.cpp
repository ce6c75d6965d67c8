#include "record_log.hpp"

#include "obs/log.hpp"

#include <QFileInfo>
#include <QJsonDocument>

#include <obs.h>

#include <unistd.h>

namespace ch {
namespace {

// Compared in place: a burst may bring hundreds of records a tick.
bool sameButTime(const QJsonObject& a, const QJsonObject& b) {
    if (a.size() != b.size())
        return false;
    for (auto it = a.constBegin(); it != a.constEnd(); ++it) {
        if (it.key() == QLatin1String("at"))
            continue;
        const auto other = b.constFind(it.key());
        if (other == b.constEnd() || other.value() != it.value())
            return false;
    }
    return true;
}

} // namespace

RecordLog::RecordLog(const QString& path, qint64 sizeLimit) : file(path), limit(sizeLimit) {}

void RecordLog::append(const QJsonObject& record) {
    if (heldCount > 0 && sameButTime(held, record)) {
        ++heldCount;
    } else {
        release();
        held = record;
        heldCount = 1;
    }
    if (batchDepth == 0)
        flush();
}

void RecordLog::repeatLast() {
    if (heldCount > 0 && batchDepth > 0)
        ++heldCount;
}

void RecordLog::endBatch() {
    if (batchDepth > 0 && --batchDepth == 0)
        flush();
}

void RecordLog::release() {
    if (heldCount == 0)
        return;
    if (heldCount > 1)
        held.insert(QStringLiteral("count"), heldCount);
    unwritten += QJsonDocument(held).toJson(QJsonDocument::Compact);
    unwritten += '\n';
    const QByteArray event = held.value(QStringLiteral("event")).toString().toUtf8();
    if (heldCount > 1)
        CH_LOG(LOG_INFO, "%s (x%d)", event.constData(), heldCount);
    else
        CH_LOG(LOG_INFO, "%s", event.constData());
    held = QJsonObject();
    heldCount = 0;
}

bool RecordLog::endsWithNewline() const {
    const qint64 size = file.size();
    if (size <= 0)
        return true;
    char last = 0;
    return ::pread(file.handle(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last == '\n';
}

void RecordLog::flush() {
    release();
    if (unwritten.isEmpty())
        return;
    // Someone may have moved or removed the file to start a fresh one.
    if (file.isOpen() && !QFile::exists(file.fileName()))
        file.close();
    if (rotateBeforeAppend(file.fileName(), file.isOpen() ? file.size() : QFileInfo(file.fileName()).size(),
                           unwritten.size(), limit))
        file.close();
    if (!file.isOpen()) {
        // Read too: the last byte is looked at.
        if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered))
            return;
        // An earlier run (or an earlier write of this one) may have left half
        // a record behind: the next record starts on a line of its own.
        if (!endsWithNewline())
            unwritten.prepend('\n');
    }
    const qint64 before = file.size();
    if (file.write(unwritten) != unwritten.size()) {
        // Whole records or none: what part of the bytes reached the file is
        // cut off again (a full disk, a size limit); where even that fails,
        // the file is opened again next time and the tail checked then.
        if (file.size() != before)
            file.resize(before);
        file.close();
    }
    unwritten.clear();
}

} // namespace ch
