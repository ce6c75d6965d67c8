// The report a club sends when something went wrong: named files packed into
// one gzip-compressed tar archive, with the secrets taken out first. Plain
// data in and out; the controller gathers the files (report.cpp).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace ch {

struct ReportEntry {
    QString name; // a path inside the archive (at most 99 bytes of UTF-8)
    QByteArray bytes;
};

// Every occurrence of each non-empty secret replaced by "[removed]".
QByteArray withoutSecrets(QByteArray bytes, const QList<QByteArray>& secrets);

// A POSIX ustar archive of the entries (regular files, mode 0644, modified
// at mtimeSeconds), as `tar` reads it.
QByteArray tarArchive(const std::vector<ReportEntry>& entries, int64_t mtimeSeconds);

// The bytes in gzip's format (as `gzip -d` reads them); empty on failure.
QByteArray gzipped(const QByteArray& bytes);

} // namespace ch
