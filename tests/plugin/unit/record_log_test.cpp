// The record log: immediate lines outside a tick, one append per tick, and a
// burst of identical records folded into one with its count.
#include "controller/record_log.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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

} // namespace
