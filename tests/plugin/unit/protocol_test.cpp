#include "helper_link/protocol.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>

using ch::Framed;
using ch::frameLines;

namespace {

// A message that is empty or has no type shows up as an empty string, so the list keeps its length
// and order.
QStringList types(const Framed& framed) {
    QStringList list;
    for (const QJsonObject& message : framed.messages)
        list << message.value(QStringLiteral("type")).toString();
    return list;
}

} // namespace

TEST(LineFraming, LinesSplitAcrossReadsAndSeveralLinesInOneRead) {
    QByteArray buffer;
    // The first line is complete and comes out at once. The unfinished second one stays in buffer,
    // and the next call adds the "b" that completes it.
    Framed first = frameLines(buffer, "{\"type\":\"a\"}\n{\"type\":");
    EXPECT_EQ(types(first), QStringList{QStringLiteral("a")});
    EXPECT_EQ(buffer, QByteArray("{\"type\":"));

    Framed second = frameLines(buffer, "\"b\"}\n{\"type\":\"c\"}\n{\"type\":\"d\"}\n");
    EXPECT_EQ(types(second), (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_FALSE(second.oversize);
}

// A line that is not a JSON object still yields a message, an empty object, so the number of
// messages equals the number of lines.
TEST(LineFraming, EachLineBecomesAnObject) {
    struct Case {
        const char* line;
        bool empty;
    } cases[] = {
        {"{\"type\":\"heartbeat\"}", false},
        {"{\"type\":\"heartbeat\"}\r", false}, // carriage return kept, still parses
        {"[1,2]", true},
        {"\"text\"", true},
        {"not json", true},
        {"", true},
        {"{\"type\":", true},
    };
    for (const Case& c : cases) {
        QByteArray buffer;
        Framed framed = frameLines(buffer, QByteArray(c.line) + '\n');
        // Stops the test here on a wrong count, because the next line reads messages[0].
        ASSERT_EQ(framed.messages.size(), 1u) << c.line;
        EXPECT_EQ(framed.messages[0].isEmpty(), c.empty) << c.line;
    }
}

TEST(LineFraming, RepeatedLinesAreEachHandedOver) {
    QByteArray buffer;
    const Framed framed = frameLines(buffer, "{\"type\":\"h\"}\n{\"type\":\"h\"}\n{\"type\":\"x\"}\n"
                                             "{\"type\":\"h\"}\nbad\nbad\n{\"type\":\"h\"}\n");
    EXPECT_EQ(types(framed), (QStringList{QStringLiteral("h"), QStringLiteral("h"), QStringLiteral("x"),
                                          QStringLiteral("h"), QString(), QString(), QStringLiteral("h")}));
    // An empty type could also come from an object without that key; these two checks show that
    // the bad lines gave empty objects.
    EXPECT_TRUE(framed.messages[4].isEmpty());
    EXPECT_TRUE(framed.messages[5].isEmpty());
}

TEST(LineFraming, PendingBoundIs65536Bytes) {
    // Exactly at the bound passes and stays pending.
    QByteArray buffer;
    Framed atBound = frameLines(buffer, QByteArray(ch::kMaxPendingBytes, 'x'));
    EXPECT_FALSE(atBound.oversize);
    EXPECT_EQ(buffer.size(), ch::kMaxPendingBytes);

    // One byte more discards everything, complete lines included.
    Framed over = frameLines(buffer, "\n");
    EXPECT_TRUE(over.oversize);
    EXPECT_TRUE(over.messages.empty());
    EXPECT_TRUE(buffer.isEmpty());

    // The bound covers everything held before lines are cut out: 13 bytes of a complete line plus
    // 65536 bytes make 65549. The rest alone would fit, yet the complete line is dropped too.
    QByteArray withLines;
    Framed mixed = frameLines(withLines, "{\"type\":\"a\"}\n" + QByteArray(ch::kMaxPendingBytes, 'y'));
    EXPECT_TRUE(mixed.oversize);
    EXPECT_TRUE(mixed.messages.empty());
}

TEST(DriverSocketPath, StaysInRootUpTo100BytesThenMovesToTmp) {
    const QString prefix = QStringLiteral("/r/");
    const QString suffix = QStringLiteral("/native.sock");
    // A root whose socket path is exactly 100 bytes; a multi-byte character
    // makes sure bytes, not characters, are counted.
    QString root100 = prefix + QStringLiteral("ж");
    // The prefix has 3 bytes, "ж" 2 and the suffix 12, so 83 letters are added. The root then has
    // 88 bytes but 87 characters; counting characters would let a path of 101 bytes pass as 100.
    root100 += QString(100 - (root100.toUtf8().size() + suffix.size()), QLatin1Char('a'));
    ASSERT_EQ((root100 + suffix).toUtf8().size(), 100);
    EXPECT_EQ(ch::driverSocketPath(root100), root100 + suffix);

    const QString root101 = root100 + QLatin1Char('b');
    const QString moved = ch::driverSocketPath(root101);
    // The name comes from the root itself, without the suffix: the first 20 hex digits of its
    // SHA-256. With 18 characters before and 5 after, the path has 43, however long the root is.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(root101.toUtf8(), QCryptographicHash::Sha256).toHex().left(20));
    EXPECT_EQ(moved, QStringLiteral("/tmp/ch-broadcast-") + digest + QStringLiteral(".sock"));
    EXPECT_EQ(moved.size(), 43);
    EXPECT_EQ(ch::driverSocketPath(root101), moved); // the same at every start
    EXPECT_NE(ch::driverSocketPath(root101 + QLatin1Char('c')), moved);
}

// The match is exact: a capital letter or a trailing space is enough to turn a known reason into
// the general refusal. Text from outside the known list is therefore not passed on.
TEST(BackendHold, TheHelpersFaultsAreToldApartAndAnythingElseIsARefusal) {
    for (const char* reason :
         {"helper-write-failed", "helper-module-unavailable", "helper-credential-store-unavailable",
          "helper-worker-stuck", "backend-unreachable", "backend-clock-off", "backend-link-slow"})
        EXPECT_EQ(ch::backendHoldReason(QString::fromLatin1(reason)), QString::fromLatin1(reason));
    for (const char* reason : {"", "backend-authorization-unavailable", "operator-HOLD",
                               "Backend-Unreachable", "backend-unreachable ", "night-program-other-scene"})
        EXPECT_EQ(ch::backendHoldReason(QString::fromLatin1(reason)),
                  QStringLiteral("backend-authorization-unavailable"))
            << reason;
}
