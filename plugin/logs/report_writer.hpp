// «Сохранить отчёт» off OBS's user-interface thread: what the report holds
// is gathered there (the status, the versions, the names of the files), and
// a worker thread reads the files (up to about 120 MiB), takes the secrets
// out, packs, compresses and writes the archive, while the controller's tick
// goes on watching the night and running the fades.
#pragma once

#include "report_archive.hpp"

#include <QList>
#include <QString>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ch {

struct ReportContents {
    std::vector<ReportEntry> made;                  // made in memory: about, status, configuration
    std::vector<std::pair<QString, QString>> files; // name in the archive, file on the disk
    QList<QByteArray> secrets;                      // taken out of every entry
};

// Reads the files (the newest 16 MiB of a larger one), takes the secrets
// out of every entry and writes the archive to path; any thread. Empty on
// success, else why not.
QString writeReport(const ReportContents& contents, const QString& path);

// One report written at a time, on a thread of its own.
class ReportWriter {
public:
    ReportWriter() = default;
    ~ReportWriter() { wait(); }
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // False while one is being written.
    bool start(ReportContents contents, const QString& path);
    bool saving() const;

    struct Finished {
        QString path;
        QString error; // empty: written
    };
    // The report written since the last call, once.
    std::optional<Finished> takeFinished();
    // Until the report being written is done (OBS closing).
    void wait();

private:
    mutable std::mutex lock;
    std::thread worker;
    bool running = false;
    std::optional<Finished> finished;
};

} // namespace ch
