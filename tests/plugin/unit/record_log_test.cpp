// The record log: immediate lines outside a tick, one append per tick, and a
// burst of identical records folded into one with its count.
#include "logs/record_log.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace {

QJsonObject record(const char* event, double at, QJsonObject fields = {}) {
    fields.insert(QStringLiteral("event"), QString::fromUtf8(event));
    fields.insert(QStringLiteral("at"), at);
    return fields;
}

TEST(RecordLog, WritesAtOnceOutsideABatchAndFoldsBurstsInside) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("native.jsonl"));
    ch::RecordLog log(path);

    log.append(record("hold", 1, {{QStringLiteral("reason"), QStringLiteral("operator-HOLD")}}));
    ASSERT_EQ(test_support::readRecords(path).size(), 1u) << "written at once";

    {
        ch::RecordLog::Batch batch(log);
        for (int i = 0; i < 500; ++i)
            log.append(record("proposal-rejected", 10 + i, {{QStringLiteral("id"), QStringLiteral("same")}}));
        log.append(record("proposal-rejected", 600, {{QStringLiteral("id"), QStringLiteral("other")}}));
        log.append(record("proposal-rejected", 601, {{QStringLiteral("id"), QStringLiteral("same")}}));
        log.repeatLast(); // the same message again, not judged a second time
        log.repeatLast();
        EXPECT_EQ(test_support::readRecords(path).size(), 1u) << "nothing before the batch ends";
    }
    const std::vector<QJsonObject> records = test_support::readRecords(path);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].value(QStringLiteral("count")).toInt(), 500);
    EXPECT_EQ(records[1].value(QStringLiteral("at")).toDouble(), 10) << "the time of the first";
    EXPECT_EQ(records[1].value(QStringLiteral("id")).toString(), QStringLiteral("same"));
    EXPECT_FALSE(records[2].contains(QStringLiteral("count")));
    EXPECT_EQ(records[2].value(QStringLiteral("id")).toString(), QStringLiteral("other"));
    EXPECT_EQ(records[3].value(QStringLiteral("id")).toString(), QStringLiteral("same"));
    EXPECT_EQ(records[3].value(QStringLiteral("count")).toInt(), 3);

    // Identical records outside a batch stay separate lines.
    log.append(record("driver", 700));
    log.append(record("driver", 701));
    EXPECT_EQ(test_support::readRecords(path).size(), 6u);

    // A file removed by hand is started afresh, not written into the void.
    ASSERT_TRUE(QFile::remove(path));
    log.append(record("driver", 800));
    ASSERT_EQ(test_support::readRecords(path).size(), 1u);
}

// Every line of the file, each parsed (null where a line is no JSON object).
std::vector<QJsonObject> lines(const QString& path, int* unreadable) {
    std::vector<QJsonObject> parsed;
    *unreadable = 0;
    for (const QByteArray& line : test_support::readFile(path).split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject())
            ++*unreadable;
        parsed.push_back(document.object());
    }
    return parsed;
}

// A disk that fills in the middle of a record (here: the file size limit,
// which lets a write through in part) leaves no half record, and a half
// record left by an earlier run never swallows the next run's first one.
TEST(RecordLog, RecordsAreWholeOrAbsent) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("native.jsonl"));
    {
        ch::RecordLog log(path);
        log.append(record("controller-start", 1));
        const qint64 size = QFileInfo(path).size();
        ASSERT_GT(size, 0);

        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(size + 16);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        log.append(record("hold", 2, {{QStringLiteral("reason"), QStringLiteral("operator-HOLD")}}));
        const qint64 afterFailure = QFileInfo(path).size();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(afterFailure, size) << "the part that reached the disk is cut off again";

        log.append(record("driver", 3));
    }
    int unreadable = 0;
    std::vector<QJsonObject> written = lines(path, &unreadable);
    EXPECT_EQ(unreadable, 0);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].value(QStringLiteral("event")).toString(), QStringLiteral("driver"));

    // An earlier run that ended in the middle of a record.
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write(R"({"at":4,"event":"dri)");
    }
    ch::RecordLog next(path);
    next.append(record("controller-start", 5));
    written = lines(path, &unreadable);
    EXPECT_EQ(unreadable, 1) << "only the half record";
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[3].value(QStringLiteral("event")).toString(), QStringLiteral("controller-start"));
}

} // namespace
