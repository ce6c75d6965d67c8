// The plug-in's log files stay bounded: native.jsonl and helper-stderr.log
// move to ".1" at their limit, and a flood of the helper's standard error is
// cut and counted.
#include "logs/log_files.hpp"
#include "logs/record_log.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LogFiles, TheRecordLogMovesToItsOlderFileAtTheLimit) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("native.jsonl"));
    constexpr qint64 kLimit = 2000;
    {
        ch::RecordLog log(path, kLimit);
        for (int i = 0; i < 100; ++i)
            log.append({{QStringLiteral("event"), QStringLiteral("tick")},
                        {QStringLiteral("at"), i},
                        {QStringLiteral("i"), i}});
    }
    EXPECT_LE(QFileInfo(path).size(), kLimit);
    EXPECT_LE(QFileInfo(path + QStringLiteral(".1")).size(), kLimit);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".2")));
    const auto older = test_support::readRecords(path + QStringLiteral(".1"));
    const auto current = test_support::readRecords(path);
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back().value(QStringLiteral("i")).toInt(), 99);
    EXPECT_EQ(older.back().value(QStringLiteral("i")).toInt() + 1,
              current.front().value(QStringLiteral("i")).toInt())
        << "nothing lost between the two files";
}

TEST(LogFiles, AStderrFloodIsCutAndCounted) {
    struct Step {
        int64_t at;
        int bytes;
        QByteArray kept; // what is appended
    };
    // A budget of 10 bytes a second.
    const Step steps[] = {
        {0, 4, "aaaa"},
        {100, 8, "aaaaaa"}, // 2 of 8 left out
        {200, 5, ""},       // 5 more
        {1000, 3, "[corvidhall: 7 bytes of the helper's standard error were left out]\naaa"},
        {1100, 0, ""},
    };
    ch::StderrBudget budget(10, 1000);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(budget.take(QByteArray(step.bytes, 'a'), step.at), step.kept);
    }
    EXPECT_EQ(budget.droppedTotal(), 7);
}

TEST(LogFiles, HelperStderrStaysWithinItsBudgetAndSize) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("helper-stderr.log"));
    ch::HelperStderrLog log(path, 4096, 1024, 1000);
    // Two seconds of a flood at 64 KiB every 50 ms.
    for (int64_t now = 0; now < 2000; now += 50)
        log.append(QByteArray(64 * 1024, 'x'), now);
    const qint64 size = QFileInfo(path).size();
    EXPECT_GE(size, 2 * 1024);
    EXPECT_LE(size, 2 * 1024 + 200) << "a kibibyte a second, and the note";
    EXPECT_TRUE(readAll(path).contains("bytes of the helper's standard error were left out"));
    // Thirty more seconds: the file moves to its older one at the limit.
    for (int64_t now = 2000; now < 32000; now += 50)
        log.append(QByteArray(64 * 1024, 'y'), now);
    EXPECT_LE(QFileInfo(path).size(), 4096);
    EXPECT_LE(QFileInfo(path + QStringLiteral(".1")).size(), 4096);
    EXPECT_TRUE(readAll(path).endsWith('y'));
}

} // namespace
