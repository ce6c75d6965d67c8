#include "controller_fixture.hpp"
#include "build_paths.hpp"

#include "helper_link/protocol.hpp"
#include "obs_environment.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>

void ControllerTest::SetUp() {
    ASSERT_TRUE(dir.isValid());
    root = dir.path();
    qputenv("CH_PROBE_INTERPRETER", build_paths::get("CH_SCRIPTED_HELPER"));
    helperModes("speak");
    // Probe media, so that the helper's "ready" prepares the sources and the
    // night controls without a fault.
    ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/tone.wav")));
    ASSERT_TRUE(test_support::writeSilentWav(root + QStringLiteral("/room-tone.wav")));
}

void ControllerTest::TearDown() {
    // The controller goes first, so that source references it holds are dropped before the sources
    // are checked.
    controller.reset();
    EXPECT_TRUE(test_support::removeAllSources()) << "a source reference was kept";
    qunsetenv("CH_PROBE_INTERPRETER");
    qunsetenv("CH_TEST_HELPER_MODES");
}

void ControllerTest::helperModes(const char* modes) {
    qputenv("CH_TEST_HELPER_MODES", modes);
}

void ControllerTest::startController() {
    controller = std::make_unique<ch::Controller>(root);
    controller->start();
}

std::vector<QJsonObject> ControllerTest::records() const {
    return test_support::readRecords(root + QStringLiteral("/native.jsonl"));
}

std::vector<QJsonObject> ControllerTest::events(const char* name) const {
    return test_support::eventsNamed(records(), QString::fromUtf8(name));
}

bool ControllerTest::waitForEvent(const char* name, int times, int timeoutMs) {
    // The record file is read again at each poll; times is a minimum, so later events do not spoil
    // the wait.
    return test_support::waitUntil([&] { return count(name) >= times; }, timeoutMs);
}

QList<QByteArray> ControllerTest::helperInput() const {
    QList<QByteArray> lines =
        test_support::readFile(root + QStringLiteral("/scripted-helper-input")).split('\n');
    // Splitting leaves an empty piece after the final newline; without this the number of lines
    // would be one too high.
    lines.removeAll(QByteArray());
    return lines;
}

QByteArray ControllerTest::driverRaw(const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(controller->driverSocket());
    // Waits with waitUntil and not with the socket's own blocking calls, since the controller that
    // must answer is driven from this same thread.
    if (!test_support::waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }, 2000))
        return {};
    socket.write(bytes);
    socket.flush();
    QByteArray reply;
    test_support::waitUntil(
        [&] {
            // The controller closes the connection after its reply, so disconnection marks the
            // end. The read after the wait picks up bytes that came in between the last read and
            // the close.
            reply += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        3000);
    reply += socket.readAll();
    return reply;
}

QJsonObject ControllerTest::driver(const QJsonObject& request) {
    // The newline ends the request line, which the controller otherwise keeps waiting for.
    return ch::parseObject(driverRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n').trimmed());
}
