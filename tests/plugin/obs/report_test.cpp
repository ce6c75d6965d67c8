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

} // namespace
