// «Сохранить отчёт» packs what support needs and never a secret: the overlay's
// capability is put by the test into every kind of file the report packs,
// keys of the configuration that look secret come in every letter case, and
// the archive is unpacked with tar and searched.
#include "online_fixture.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>

namespace {

constexpr const char* kCapability = "Qx7-overlay-capability-3fK9";

class ReportTest : public OnlineControllerTest {
protected:
    void SetUp() override {
        qputenv("CH_SCRIPTED_CAPABILITY", kCapability);
        // OBS's own log folder, for this test alone.
        previousConfig = qgetenv("XDG_CONFIG_HOME");
        hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        OnlineControllerTest::SetUp();
    }
    void TearDown() override {
        OnlineControllerTest::TearDown();
        qunsetenv("CH_SCRIPTED_CAPABILITY");
        if (hadConfig)
            qputenv("XDG_CONFIG_HOME", previousConfig);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    static void append(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append)) << path.toStdString();
        file.write(bytes);
    }

    QTemporaryDir config;
    QByteArray previousConfig;
    bool hadConfig = false;
};

TEST_F(ReportTest, NoSecretLeavesInTheArchiveWhereverItStood) {
    ASSERT_EQ(controller->status().value("capability").toString(), kCapability) << "announced by the helper";
    const QByteArray line = QByteArray("{\"event\": \"planted\", \"url\": \"http://127.0.0.1:4321/") +
                            kCapability + "/index.html\"}\n";
    for (const char* name : {"native.jsonl", "native.jsonl.1", "helper.jsonl", "helper.jsonl.1",
                             "helper-stderr.log", "helper-stderr.log.1"})
        append(root + QLatin1Char('/') + QLatin1String(name), line);
    ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("obs-studio/logs"))));
    append(config.filePath(QStringLiteral("obs-studio/logs/2027-01-04 20-00-00.txt")),
           QByteArray("20:00:00.000: browser source url ") + kCapability + "\n");
    const QByteArray configText = QByteArray(R"({"backendUrl": "https://broadcast.example", "Token": "tok-A1",
        "API_SECRET": "sec-B2", "backendPassword": "pw-C3", "Credential": "cred-D4",
        "OverlayCapability": "cap-E5", "note": "the overlay at )") +
                                  kCapability + R"("})";
    QFile::remove(root + QStringLiteral("/integration-config.json"));
    append(root + QStringLiteral("/integration-config.json"), configText);

    const QString archive = root + QStringLiteral("/report.tar.gz");
    ASSERT_EQ(controller->saveReport(archive), QString());
    QTemporaryDir unpacked;
    QProcess tar;
    tar.start(QStringLiteral("tar"),
              {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), unpacked.path()});
    ASSERT_TRUE(tar.waitForFinished(10000));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();

    QStringList packed;
    QByteArray everything;
    for (QDirIterator it(unpacked.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        packed << QDir(unpacked.path()).relativeFilePath(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_FALSE(bytes.contains(kCapability)) << packed.last().toStdString();
        for (const char* secret : {"tok-A1", "sec-B2", "pw-C3", "cred-D4", "cap-E5"})
            EXPECT_FALSE(bytes.contains(secret)) << secret << " in " << packed.last().toStdString();
        everything += bytes;
    }
    for (const char* name : {"native.jsonl.1", "helper.jsonl", "helper-stderr.log.1",
                             "integration-config.json", "status.json", "about.json"})
        EXPECT_TRUE(packed.contains(QLatin1String(name))) << name << ": " << packed.join(' ').toStdString();
    EXPECT_TRUE(std::any_of(packed.begin(), packed.end(), [](const QString& p) {
        return p.startsWith("obs-log/");
    })) << packed.join(' ').toStdString();
    // What is no secret stays, with the capability's place marked.
    EXPECT_TRUE(everything.contains("\"planted\""));
    EXPECT_TRUE(everything.contains("https://broadcast.example"));
    EXPECT_TRUE(everything.contains("[removed]"));
}

// A report of large logs is written beside the tick: a proposal due while it
// is being saved is carried out, and the status says when it is done and
// where it went.
TEST_F(ReportTest, ALargeReportIsWrittenWhileTheTickGoesOn) {
    // Logs near their bounds, of text that compresses poorly.
    QByteArray noise(16 * 1024 * 1024, '\0');
    uint32_t seed = 7;
    for (char& byte : noise) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(' ' + (seed >> 24) % 90);
    }
    for (const char* name : {"native.jsonl.1", "helper.jsonl.1", "helper-stderr.log.1"})
        append(root + QLatin1Char('/') + QLatin1String(name), noise);
    resume();

    const QString archive = root + QStringLiteral("/large-report.tar.gz");
    ASSERT_TRUE(controller->saveReportInBackground(archive));
    EXPECT_TRUE(controller->reportSaving());
    EXPECT_FALSE(controller->saveReportInBackground(archive + QStringLiteral(".2"))) << "one at a time";
    propose(proposal("duck", {{"volume", 0.25}}));
    ASSERT_TRUE(waitForEvent("ack-durable", 1, 5000));
    EXPECT_TRUE(controller->reportSaving()) << "the proposal waited for the report";

    ASSERT_TRUE(waitUntil([&] { return controller->reportsSaved() == 1; }, 30000));
    const QJsonObject report = controller->status().value("report").toObject();
    EXPECT_FALSE(report.value("saving").toBool());
    EXPECT_EQ(report.value("path").toString(), archive);
    EXPECT_EQ(report.value("error").toString(), QString());
    ASSERT_EQ(count("report-saved"), 1);
    EXPECT_EQ(events("report-saved").at(0).value("path").toString(), archive);
    QProcess tar;
    tar.start(QStringLiteral("tar"), {QStringLiteral("-tzf"), archive});
    ASSERT_TRUE(tar.waitForFinished(20000));
    EXPECT_TRUE(tar.readAllStandardOutput().contains("helper-stderr.log.1"));
}

} // namespace
