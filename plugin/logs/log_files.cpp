#include "log_files.hpp"

#include <QFile>
#include <QFileInfo>

#include <utility>

namespace ch {

bool rotateBeforeAppend(const QString& path, qint64 current, qint64 size, qint64 limit) {
    if (current <= 0 || current + size <= limit)
        return false;
    const QString older = path + QStringLiteral(".1");
    QFile::remove(older);
    return QFile::rename(path, older);
}

QByteArray StderrBudget::take(const QByteArray& bytes, int64_t nowMs) {
    if (windowStart < 0 || nowMs - windowStart >= windowMs) {
        windowStart = nowMs;
        used = 0;
    }
    if (bytes.isEmpty())
        return {};
    const qint64 room = budget - used;
    const qint64 kept = qMin<qint64>(room, bytes.size());
    QByteArray out;
    if (kept > 0) {
        if (dropped > 0) {
            out = "[corvidhall: " + QByteArray::number(dropped) +
                  " bytes of the helper's standard error were left out]\n";
            droppedReported += dropped;
            dropped = 0;
        }
        out += bytes.left(static_cast<int>(kept));
        used += kept;
    }
    dropped += bytes.size() - qMax<qint64>(kept, 0);
    return out;
}

HelperStderrLog::HelperStderrLog(QString file, qint64 sizeLimit, qint64 budget, int64_t windowMs)
    : path(std::move(file)), limit(sizeLimit), cut(budget, windowMs) {}

void HelperStderrLog::append(const QByteArray& bytes, int64_t nowMs) {
    const QByteArray kept = cut.take(bytes, nowMs);
    if (kept.isEmpty())
        return;
    rotateBeforeAppend(path, QFileInfo(path).size(), kept.size(), limit);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(kept);
}

} // namespace ch
