// The real helper under the plug-in in the real OBS app: the conversation,
// the overlay on its announced port, and its faults.
#include "obs_app.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

// A status of 0 means no usable reply: the connection failed or no status line came, so a
// comparison with 200 or 403 fails by itself.
struct HttpReply {
    int status = 0;
    QByteArray body;
};

// Blocks the test while it talks to the overlay. "Connection: close" asks the server to hang up
// after the reply, and that marks its end, since no Content-Length is read here.
HttpReply httpGet(int port, const QByteArray& path) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    if (!socket.waitForConnected(3000))
        return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray raw;
    // The wait ends when the server closes or stays silent for 3 s; the limit applies to each
    // wait, not to the whole reply.
    while (socket.waitForReadyRead(3000))
        raw += socket.readAll();
    raw += socket.readAll();
    HttpReply reply;
    // "HTTP/1.1 200 OK" splits into three parts and gives 200. An empty reply splits into a single
    // part, so the size check keeps the index in range.
    const QList<QByteArray> statusLine = raw.left(raw.indexOf("\r\n")).split(' ');
    if (statusLine.size() >= 2)
        reply.status = statusLine[1].toInt();
    reply.body = raw.mid(raw.indexOf("\r\n\r\n") + 4);
    return reply;
}

QJsonObject status(const ObsApp& obs) {
    return obs.request({{QStringLiteral("op"), QStringLiteral("status")}});
}

// A missing "online" field reads as false, so the polling goes on until the helper is up or 5 s
// have passed.
bool waitOnline(const ObsApp& obs) {
    return test_support::waitUntil([&] { return status(obs).value(QStringLiteral("online")).toBool(); },
                                   5000);
}

} // namespace

// One OBS run carries all the steps, and the epochs, event counts and hold reasons add up along
// it: a step added or moved changes the numbers expected further down.
TEST(RealHelper, ConversationOverlayAndFaults) {
    QTemporaryDir root;
    ObsApp obs(root.path()); // no integration-config.json: the helper runs on fixtures
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(waitOnline(obs));

    // One snapshot, so that port and capability belong to the same helper.
    QJsonObject now = status(obs);
    const int port = now.value(QStringLiteral("port")).toInt();
    const QByteArray capability = now.value(QStringLiteral("capability")).toString().toUtf8();
    ASSERT_GT(port, 0);
    EXPECT_EQ(capability.size(), 32);
    const auto ready = test_support::eventsNamed(obs.records(), QStringLiteral("helper-ready"));
    // Must stop the test on a mismatch, because the next line indexes the list.
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].value(QStringLiteral("port")).toInt(), port);
    EXPECT_EQ(
        test_support::eventsNamed(test_support::readRecords(root.path() + QStringLiteral("/helper.jsonl")),
                                  QStringLiteral("start"))
            .size(),
        1u);

    // The overlay answers under the capability only.
    const HttpReply state = httpGet(port, "/" + capability + "/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(state.body).isObject()) << state.body.constData();
    EXPECT_EQ(httpGet(port, "/wrong-capability-0123456789abcdef/state").status, 403);

    // A fixture goes through the plug-in to the helper: the overlay shows it
    // and the proposal carries the authority the helper was told.
    obs.request({{QStringLiteral("op"), QStringLiteral("hold")}}); // epoch 1
    obs.request({{QStringLiteral("op"), QStringLiteral("fixture")},
                 {QStringLiteral("player"), QStringLiteral("Игрок 3")},
                 {QStringLiteral("volume"), 0.5},
                 {QStringLiteral("id"), QStringLiteral("fixture-1")}});
    // The fixture takes a while to reach the overlay. A failed request parses to an empty object,
    // so it only means another try.
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return QJsonDocument::fromJson(httpGet(port, "/" + capability + "/state").body)
                       .object()
                       .value(QStringLiteral("player"))
                       .toString() == QStringLiteral("Игрок 3");
        },
        3000));
    ASSERT_TRUE(obs.waitForEvent("proposal-rejected", 1, 3000)); // a music proposal in HOLD
    const auto proposals = test_support::eventsNamed(
        test_support::readRecords(root.path() + QStringLiteral("/helper.jsonl")), QStringLiteral("proposal"));
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].value(QStringLiteral("epoch")).toInt(), 1);
    EXPECT_TRUE(proposals[0].value(QStringLiteral("hold")).toBool());

    // "resume" grants AUTO to a healthy helper.
    now = obs.request({{QStringLiteral("op"), QStringLiteral("resume")}});
    EXPECT_FALSE(now.value(QStringLiteral("hold")).toBool());
    EXPECT_EQ(now.value(QStringLiteral("epoch")).toInt(), 2);

    // Killed: HOLD, and a new helper with a new capability comes back.
    obs.request({{QStringLiteral("op"), QStringLiteral("kill")}});
    // The exit comes first: otherwise waitOnline could still see the old helper's "online" and
    // return too early.
    ASSERT_TRUE(obs.waitForEvent("helper-exit", 1, 3000));
    ASSERT_TRUE(waitOnline(obs));
    now = status(obs);
    EXPECT_TRUE(now.value(QStringLiteral("hold")).toBool());
    EXPECT_NE(now.value(QStringLiteral("capability")).toString().toUtf8(), capability);

    // Frozen: heartbeat time-out, terminated, back again.
    obs.request({{QStringLiteral("op"), QStringLiteral("hang")}});
    // The count includes the exit from the kill above, so the frozen helper's is the second.
    ASSERT_TRUE(obs.waitForEvent("helper-exit", 2, 5000));
    ASSERT_TRUE(waitOnline(obs));
    // The list is compared whole and in order. The kill adds one reason, the hang two: the
    // time-out, then the exit it leads to.
    EXPECT_EQ(holdReasons(obs),
              (QStringList{QStringLiteral("operator-HOLD"), QStringLiteral("helper-exit"),
                           QStringLiteral("heartbeat-timeout"), QStringLiteral("helper-exit")}));
    std::vector<int> codes;
    for (const QJsonObject& r : test_support::eventsNamed(obs.records(), QStringLiteral("helper-exit")))
        codes.push_back(r.value(QStringLiteral("code")).toInt());
    // 128 plus the signal number, as shells report it: 137 is SIGKILL (9) for the kill, 143 is
    // SIGTERM (15) for the frozen helper.
    EXPECT_EQ(codes, (std::vector<int>{137, 143}));

    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(obs.count("controller-shutdown"), 1);
}
