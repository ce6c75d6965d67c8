/*
 * Exercises the exact-match OBS version check and the choice of the root directory. bootstrapRoot
 * takes a callable that supplies the config path, and a backend URL. A root already set in the
 * environment wins; otherwise the callable's path is created, given a config file if it has none,
 * and exported to the same variable. An empty result means that there is no usable root.
 */
#include "entry/bootstrap.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

const QString kBackend = QStringLiteral("https://backend.test");

// Passed as the path callable when a root is preset, so that merely calling it fails the test.
// ADD_FAILURE does not return, hence the empty string after it.
QString never() {
    ADD_FAILURE() << "the module config path was asked for although a root is preset";
    return {};
}

// The environment belongs to the whole process, so the variable is cleared on both sides of a
// test: neither an inherited value nor one exported by bootstrapRoot may reach the next test.
class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override { qunsetenv(ch::kRootVariable); }
    void TearDown() override { qunsetenv(ch::kRootVariable); }
    QTemporaryDir dir;
};

} // namespace

TEST(ObsVersion, OnlyTheExactStringIsAccepted) {
    struct Case {
        // Null is a case of its own beside the empty string; both must be rejected without a
        // crash.
        const char* running;
        bool accepted;
    } cases[] = {
        {"32.1.2", true}, {"32.1.3", false},        {"32.1.2-rc1", false}, {"32.1.2 ", false},
        {"32.1", false},  {"29.0.2.1-1+b1", false}, {"", false},           {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ch::obsVersionAccepted(c.running, "32.1.2"), c.accepted)
            << (c.running ? c.running : "null");
    EXPECT_EQ(ch::obsVersionWarning("32.1.2"), QStringLiteral("Corvidhall pilot requires OBS 32.1.2"));
    EXPECT_EQ(ch::obsVersionWarning("29.0.2"), QStringLiteral("Corvidhall pilot requires OBS 29.0.2"));
}

TEST_F(Bootstrap, FreshInstallCreatesTheDirectoryAndItsConfig) {
    const QString root = dir.path() + QStringLiteral("/plugin_config/corvidhall-broadcast/pilot");
    EXPECT_EQ(ch::bootstrapRoot([&] { return root; }, kBackend), root);
    EXPECT_EQ(qgetenv(ch::kRootVariable), root.toUtf8());

    QFile file(root + QStringLiteral("/integration-config.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const QJsonObject config = QJsonDocument::fromJson(text).object();
    // keys() returns every key in sorted order, so this also fails on an extra key.
    EXPECT_EQ(config.keys(), (QStringList{QStringLiteral("backendURL"), QStringLiteral("bindings"),
                                          QStringLiteral("keychainAccount"), QStringLiteral("layout")}));
    EXPECT_EQ(config.value(QStringLiteral("backendURL")).toString(), kBackend);
    EXPECT_TRUE(config.value(QStringLiteral("bindings")).isObject());
    EXPECT_TRUE(config.value(QStringLiteral("bindings")).toObject().isEmpty());
    EXPECT_EQ(config.value(QStringLiteral("layout")).toString(), QStringLiteral("player-row-v1"));
    const QString account = config.value(QStringLiteral("keychainAccount")).toString();
    // 7 characters for "device-" and 36 for the hyphenated UUID (32 hex digits and 4 hyphens).
    EXPECT_EQ(account.size(), 43);
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^device-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(account)
                    .hasMatch())
        << account.toStdString();
    // Indented with four spaces, keys in sorted order, as written.
    EXPECT_TRUE(text.startsWith("{\n    \"backendURL\": "));
    EXPECT_LT(text.indexOf("\"bindings\""), text.indexOf("\"keychainAccount\""));
    EXPECT_LT(text.indexOf("\"keychainAccount\""), text.indexOf("\"layout\""));
    // Nothing but the config is left behind (the temporary file was renamed).
    EXPECT_EQ(QDir(root).entryList(QDir::Files), QStringList{QStringLiteral("integration-config.json")});
}

TEST_F(Bootstrap, ExistingConfigIsLeftByteForByte) {
    const QString root = dir.path();
    // The CRLF and the trailing text would not survive parsing and writing back, so any rewrite
    // shows.
    const QByteArray existing = "{\"bindings\":{\"sceneUUID\":\"x\"},\"gameId\":\"g-1\"}\r\nnot even json";
    {
        // The inner scope closes the file, which flushes it before bootstrapRoot looks at it.
        QFile file(root + QStringLiteral("/integration-config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(existing);
    }
    EXPECT_EQ(ch::bootstrapRoot([&] { return root; }, kBackend), root);
    QFile file(root + QStringLiteral("/integration-config.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), existing);
}

TEST_F(Bootstrap, PresetRootIsUsedUnchangedEvenWhenMissing) {
    const QString preset = dir.path() + QStringLiteral("/does/not/exist");
    qputenv(ch::kRootVariable, preset.toUtf8());
    EXPECT_EQ(ch::bootstrapRoot(never, kBackend), preset);
    EXPECT_FALSE(QFileInfo::exists(preset));
}

TEST_F(Bootstrap, NoRootWhenTheConfigDirectoryIsUnusable) {
    // No config directory at all.
    EXPECT_TRUE(ch::bootstrapRoot([] { return QString(); }, kBackend).isEmpty());
    // A failed bootstrap must not export anything.
    EXPECT_TRUE(qgetenv(ch::kRootVariable).isEmpty());

    // A file stands where the directory should be created.
    const QString blocker = dir.path() + QStringLiteral("/file");
    // Opening for writing creates the empty file, and the temporary closes it at once. No
    // directory can be made below a regular file.
    ASSERT_TRUE(QFile(blocker).open(QIODevice::WriteOnly));
    EXPECT_TRUE(ch::bootstrapRoot([&] { return blocker + QStringLiteral("/pilot"); }, kBackend).isEmpty());
}
