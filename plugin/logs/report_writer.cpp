#include "report_writer.hpp"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

namespace ch {
namespace {

constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

QByteArray readNewest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The logs are bounded (8 MiB each); the rest of a larger file is its
    // newest part.
    if (file.size() > kMaxFileBytes)
        file.seek(file.size() - kMaxFileBytes);
    return file.readAll();
}

} // namespace

QString writeReport(const ReportContents& contents, const QString& path) {
    std::vector<ReportEntry> entries = contents.made;
    for (const auto& [name, file] : contents.files)
        entries.push_back({name, readNewest(file)});
    for (ReportEntry& entry : entries)
        entry.bytes = withoutSecrets(entry.bytes, contents.secrets);
    const QByteArray archive = gzipped(tarArchive(entries, QDateTime::currentSecsSinceEpoch()));
    QSaveFile out(path);
    if (archive.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(archive) != archive.size() ||
        !out.commit())
        return QStringLiteral("write-failed");
    return {};
}

bool ReportWriter::start(ReportContents contents, const QString& path) {
    std::lock_guard<std::mutex> guard(lock);
    if (running)
        return false;
    if (worker.joinable())
        worker.join(); // the last one has ended
    running = true;
    worker = std::thread([this, contents = std::move(contents), path] {
        QString error = writeReport(contents, path);
        std::lock_guard<std::mutex> done(lock);
        finished = Finished{path, std::move(error)};
        running = false;
    });
    return true;
}

bool ReportWriter::saving() const {
    std::lock_guard<std::mutex> guard(lock);
    return running;
}

std::optional<ReportWriter::Finished> ReportWriter::takeFinished() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(finished, std::nullopt);
}

void ReportWriter::wait() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        ending = std::move(worker);
    }
    if (ending.joinable())
        ending.join();
}

} // namespace ch
