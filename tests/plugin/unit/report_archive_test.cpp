// The report archive as `tar` reads it, and the secrets left out of it.
#include "logs/report_archive.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

QByteArray readAll(const QString& path) {
    // A file that cannot be opened reads as empty, the same as one without content.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(ReportArchive, TarReadsBackEveryFileByteForByte) {
    QByteArray binary;
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, zero and
    // line feed included. 70000 is 136 blocks of 512 and 368 bytes over, so the last block needs
    // padding.
    for (int i = 0; i < 70000; ++i)
        binary.append(static_cast<char>(i * 7 % 256));
    // The sizes cover no data, one full block that needs no padding, and many blocks; the names
    // include a space and non-ASCII letters.
    const std::vector<ch::ReportEntry> entries{
        {QStringLiteral("about.json"), QByteArrayLiteral("{\"obsVersion\": \"29.0.2\"}\n")},
        {QStringLiteral("empty.log"), QByteArray()},
        {QStringLiteral("exactly-one-block.txt"), QByteArray(512, 'x')},
        {QStringLiteral("obs-log/2026-12-18 07-00-00.txt"), binary},
        {QStringLiteral("ночь.jsonl"), QByteArrayLiteral("{\"event\":\"hold\"}\n")},
    };
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("report.tar.gz"));
    {
        // The scope closes the file, which flushes it to disk before tar opens it.
        QFile file(archive);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray packed = ch::gzipped(ch::tarArchive(entries, 1766041200));
        ASSERT_FALSE(packed.isEmpty());
        file.write(packed);
    }
    const QString out = dir.filePath(QStringLiteral("out"));
    // tar does not create the directory given to -C.
    ASSERT_TRUE(QDir().mkpath(out));
    QProcess tar;
    tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), out});
    // Also false when tar could not be started; the exit code means something only after this.
    ASSERT_TRUE(tar.waitForFinished(10000));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
    for (const ch::ReportEntry& entry : entries)
        EXPECT_EQ(readAll(out + QLatin1Char('/') + entry.name), entry.bytes) << entry.name.toStdString();
    EXPECT_EQ(QFileInfo(out + QStringLiteral("/about.json")).lastModified().toSecsSinceEpoch(), 1766041200);
}

TEST(ReportArchive, EverySecretIsTakenOutWhereverItStands) {
    // The secrets are cut from the middle of a path, twice in a row, and at the end of the text.
    // The list also holds an empty secret, which must be skipped, since an empty pattern matches
    // at every position.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:4100/cap-123/index.html", "http://127.0.0.1:4100/[removed]/index.html"},
        {"cap-123cap-123 and tok", "[removed][removed] and [removed]"},
        {"nothing secret here", "nothing secret here"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ch::withoutSecrets(c.text, {"cap-123", "", "tok"}), QByteArray(c.expected)) << c.text;
}
