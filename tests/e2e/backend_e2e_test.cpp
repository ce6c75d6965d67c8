// The whole system following a game: the real OBS with the installed plug-in
// in club mode, its helper paired over HTTPS with the game-backend simulator,
// the simulator's scripted game stepped through its day and nights, and the
// receipts read back from the simulator. Runs inside a throw-away keyring
// session (see main.cpp), where the helper keeps its device token.
#include "club_collection.hpp"
#include "build_paths.hpp"
#include "obs_app.hpp"
#include "small_disk.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::json;

// The simulator binary over HTTPS with its own CA, paused: the game moves
// only when the test advances it.
class Simulator {
public:
    // By default a pairing is approved at its fourth poll: its code stays in
    // the dock for about two seconds, long enough to be seen on a busy
    // machine. "0": only when the test approves it.
    explicit Simulator(const QString& directory, const QString& approveAfter = QStringLiteral("4"))
        : certDir(directory) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QString::fromUtf8(build_paths::get("CH_SIMULATOR_BINARY")),
                      {"--port", "0", "--scheme", "https", "--cert-dir", directory, "--auto-approve-after",
                       approveAfter, "--paused"});
        if (process.waitForStarted(5000))
            test_support::waitUntil(
                [&] {
                    process.waitForReadyRead(50);
                    return process.canReadLine();
                },
                10000);
        url = QString::fromUtf8(process.readLine()).trimmed();
    }
    ~Simulator() {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }

    QString caFile() const { return certDir + QStringLiteral("/ca.pem"); }

    Json get(const std::string& control) const {
        httplib::Client client(url.toStdString());
        client.set_ca_cert_path(caFile().toStdString());
        auto result = client.Get("/control/" + control);
        return result && result->status == 200 ? Json::parse(result->body) : Json();
    }
    bool post(const std::string& control, const Json& body = Json::object()) const {
        httplib::Client client(url.toStdString());
        client.set_ca_cert_path(caFile().toStdString());
        auto result = client.Post("/control/" + control, body.dump(), "application/json");
        return result && result->status == 200;
    }

    // The receipts whose command id ends with `suffix`, oldest first.
    std::vector<Json> receipts(const std::string& suffix) const {
        std::vector<Json> found;
        for (const Json& receipt : get("receipts")) {
            const std::string id = receipt.value("commandId", "");
            if (id.size() >= suffix.size() &&
                id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(receipt);
        }
        return found;
    }

    QString url;

private:
    QString certDir;
    QProcess process;
};

bool near(double a, double b) {
    return std::fabs(a - b) < 0.001;
}

bool audioMuted(const QJsonObject& status, const QString& name) {
    for (const QJsonValue& input : status.value("effects").toObject().value("audio").toArray())
        if (input.toObject().value("name").toString() == name)
            return input.toObject().value("muted").toBool();
    return false;
}

// Reasons of the "hold" records from the `from`-th record of native.jsonl on.
// Reads the status until `done` accepts it (at most timeoutMs), leaving the
// last one read in `status`.
bool statusBecomes(const ObsApp& obs, QJsonObject& status,
                   const std::function<bool(const QJsonObject&)>& done, int timeoutMs) {
    return test_support::waitUntil(
        [&] {
            status = obs.request({{"op", "status"}});
            return done(status);
        },
        timeoutMs);
}

QStringList holdReasons(const ObsApp& obs, std::size_t from) {
    QStringList reasons;
    const auto records = obs.records();
    for (std::size_t i = from; i < records.size(); ++i)
        if (records[i].value("event").toString() == QLatin1String("hold"))
            reasons << records[i].value("reason").toString();
    return reasons;
}

void screenshot(const char* name) {
    QDir().mkpath(QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")));
    const QString shot =
        QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")) + QLatin1Char('/') + QLatin1String(name);
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    EXPECT_FALSE(QImage(shot).isNull()) << name;
}

// Every file below `directory` whose bytes contain `needle`.
QStringList filesContaining(const QString& directory, const QByteArray& needle) {
    QStringList found;
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (test_support::readFile(path).contains(needle))
            found << path;
    }
    return found;
}

// The club's scene collection and an integration configuration for the
// simulator in `root`.
void writeClubIntegration(ObsApp& obs, const Simulator& simulator, const QString& root, const char* account) {
    ASSERT_TRUE(club_collection::write(obs.home(), root + QStringLiteral("/tone.wav"), 0.8));
    QFile config(root + QStringLiteral("/integration-config.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QJsonDocument(QJsonObject{{"backendURL", simulator.url},
                                           {"backendCAFile", simulator.caFile()},
                                           {"keychainAccount", QString::fromUtf8(account)},
                                           {"layout", "player-row-v1"},
                                           {"bindings", club_collection::bindings()}})
                     .toJson());
    config.close();
}

// That, then OBS started, paired with the simulator's game and put in AUTO.
void startPairedInAuto(ObsApp& obs, const Simulator& simulator, const QString& root, const char* account) {
    writeClubIntegration(obs, simulator, root, account);
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return obs.request({{"op", "pairing-code"}}).value("code").toString() == "Подключено";
        },
        20000));
    ASSERT_FALSE(obs.statusOnceOwned().isEmpty());
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
        },
        10000));
}

// A club's OBS and the simulator it is paired with, each in a folder of
// its own (started by startPairedInAuto).
struct PairedClub {
    QTemporaryDir scratch;
    Simulator simulator{scratch.filePath(QStringLiteral("certs"))};
    QTemporaryDir root;
    ObsApp obs{root.path()};
};

// The simulator's own state of the game, served as the test edits it: each
// serve() a new broadcast version.
class ServedState {
public:
    explicit ServedState(Simulator& backend) : simulator(backend), state(backend.get("state")) {
        state.erase("serverNowMs");
        state.erase("acceptedAtMs");
        version = state.value("broadcastVersion", 0);
    }
    bool valid() const { return state.is_object(); }
    std::string dump() const { return state.dump(); }
    Json& operator[](const char* field) { return state[field]; }
    bool serve() {
        state["broadcastVersion"] = ++version;
        return simulator.post("state", {{"state", state}});
    }

private:
    Simulator& simulator;
    Json state;
    std::int64_t version = 0;
};

} // namespace

TEST(GameBackend, ObsFollowsASimulatedGameAndReportsReceipts) {
    QTemporaryDir scratch;
    Simulator simulator(scratch.filePath(QStringLiteral("certs")));
    ASSERT_TRUE(simulator.url.startsWith(QStringLiteral("https://127.0.0.1:")))
        << simulator.url.toStdString();

    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_TRUE(club_collection::write(obs.home(), root.filePath(QStringLiteral("tone.wav")), 0.8));
    const QJsonObject configuration{{"backendURL", simulator.url},
                                    {"backendCAFile", simulator.caFile()},
                                    {"keychainAccount", "device-e2e-backend"},
                                    {"layout", "player-row-v1"},
                                    {"bindings", club_collection::bindings()}};
    QFile config(root.filePath(QStringLiteral("integration-config.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QJsonDocument(configuration).toJson());
    config.close();

    // Pairing: the backend's code first, then "Подключено" in the panel's line.
    ASSERT_TRUE(obs.start());
    QStringList codes;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            const QString code = obs.request({{"op", "pairing-code"}}).value("code").toString();
            if (!code.isEmpty() && (codes.isEmpty() || codes.back() != code))
                codes << code;
            return code == QStringLiteral("Подключено");
        },
        20000))
        << codes.join(',').toStdString();
    ASSERT_GE(codes.size(), 2) << codes.join(',').toStdString();
    EXPECT_NE(codes.at(codes.size() - 2), QStringLiteral("Подключение…"));
    EXPECT_EQ(QJsonDocument::fromJson(test_support::readFile(root.filePath("integration-config.json")))
                  .object()
                  .value("gameId")
                  .toString(),
              QStringLiteral("sim-game-1"));

    // Ownership begins under HOLD; the operator grants AUTO.
    QJsonObject status = obs.statusOnceOwned();
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.value("ownership").toObject().value("reason").toString(),
              QStringLiteral("new-binding-HOLD"));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
        },
        10000));

    const auto statusUntil = [&](const std::function<bool(const QJsonObject&)>& done, int timeoutMs) {
        return statusBecomes(obs, status, done, timeoutMs);
    };

    // Day, no speaker: the music at the operator's level, receipts "applied".
    ASSERT_TRUE(
        statusUntil([](const QJsonObject& s) { return near(s.value("volume").toDouble(), 0.8); }, 10000));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            for (const Json& receipt : simulator.receipts(":music"))
                if (receipt.value("status", "") == "applied")
                    return true;
            return false;
        },
        10000));

    // A player speaks: the music ducks to a quarter, and the receipt says so.
    ASSERT_TRUE(simulator.post("advance"));
    ASSERT_TRUE(
        statusUntil([](const QJsonObject& s) { return near(s.value("volume").toDouble(), 0.2); }, 10000))
        << QJsonDocument(status).toJson().toStdString();
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            for (const Json& receipt : simulator.receipts(":music"))
                if (receipt.value("status", "") == "applied" && receipt.value("actualVolume", -1.0) > 0.19 &&
                    receipt.value("actualVolume", -1.0) < 0.21)
                    return true;
            return false;
        },
        10000));
    // The dock in AUTO during the speech: the mode, no HOLD reason, and the
    // music's new level first among the last actions.
    status = obs.request({{"op", "status"}});
    EXPECT_EQ(status.value("mode").toString(), "AUTO");
    EXPECT_EQ(status.value("holdReasonText").toString(), QString());
    ASSERT_FALSE(status.value("activity").toArray().isEmpty());
    EXPECT_TRUE(status.value("activity")
                    .toArray()
                    .first()
                    .toObject()
                    .value("text")
                    .toString()
                    .endsWith(QStringLiteral(" музыка на 25 %")))
        << QJsonDocument(status.value("activity").toArray()).toJson().toStdString();
    QThread::msleep(700); // the dock's next refresh
    screenshot("dock-auto-during-speech.png");

    // The rest of the day and the vote, then the closed night: both inputs
    // muted and the curtain over the cameras.
    for (int step = 0; step < 11; ++step) {
        ASSERT_TRUE(simulator.post("advance"));
        QThread::msleep(300);
    }
    ASSERT_TRUE(statusUntil(
        [](const QJsonObject& s) {
            return s.value("effects").toObject().value("cover").toBool() && audioMuted(s, "Mic") &&
                   audioMuted(s, "Music");
        },
        15000))
        << QJsonDocument(status).toJson().toStdString();
    EXPECT_FALSE(status.value("hold").toBool(true));
    screenshot("backend-closed-night.png");
    // Its receipt carries the summary of what OBS showed: the curtain up,
    // both inputs (by UUID, no names) muted.
    Json nightReceipt;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            for (const Json& receipt : simulator.receipts(":phase"))
                if (receipt.value("status", "") == "applied" && receipt.contains("effects") &&
                    receipt.at("effects").is_object() && receipt.at("effects").value("cover", false))
                    nightReceipt = receipt;
            return !nightReceipt.is_null();
        },
        10000));
    const Json& audio = nightReceipt.at("effects").at("audio");
    ASSERT_EQ(audio.size(), 2u) << nightReceipt.dump();
    for (const Json& input : audio) {
        EXPECT_TRUE(input.at("muted").get<bool>()) << nightReceipt.dump();
        EXPECT_FALSE(input.contains("name"));
    }

    // The operator puts another scene on program during the night: what goes
    // out is no longer covered, so HOLD at once, and AUTO is refused until
    // the cameras' scene is back on program under its curtain.
    obs.request({{"op", "manual-effect"}, {"target", "program"}, {"scene", "Intermission"}});
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return holdReasons(obs).contains(QStringLiteral("night-program-other-scene")); }, 3000))
        << holdReasons(obs).join(' ').toStdString();
    EXPECT_TRUE(obs.request({{"op", "resume"}}).value("hold").toBool())
        << "no AUTO while the night is off air";
    obs.request({{"op", "manual-effect"}, {"target", "program"}, {"scene", "Cameras"}});
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool();
        },
        5000));

    // Daybreak: everything back as the operator had it.
    ASSERT_TRUE(simulator.post("advance"));
    ASSERT_TRUE(statusUntil(
        [](const QJsonObject& s) {
            return !s.value("effects").toObject().value("cover").toBool() && !audioMuted(s, "Mic") &&
                   !audioMuted(s, "Music") && near(s.value("volume").toDouble(), 0.8);
        },
        15000))
        << QJsonDocument(status).toJson().toStdString();
    EXPECT_FALSE(holdReasons(obs).contains(QStringLiteral("effect-readback-failed")));
    obs.request({{"op", "manual-effect"}, {"target", "program"}, {"scene", "Cameras"}});

    // Two more speeches, then the open night: the cameras stay on air in grey,
    // the sound is muted again.
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(simulator.post("advance"));
        QThread::msleep(300);
    }
    ASSERT_TRUE(statusUntil(
        [](const QJsonObject& s) { return s.value("effects").toObject().value("grayscale").toBool(); },
        15000))
        << QJsonDocument(status).toJson().toStdString();
    EXPECT_FALSE(status.value("effects").toObject().value("cover").toBool(true));
    EXPECT_TRUE(audioMuted(status, "Mic"));
    EXPECT_FALSE(status.value("hold").toBool(true));
    screenshot("backend-open-night.png");

    // Every command the plug-in carried out reached the backend as "applied".
    const auto executed = test_support::eventsNamed(obs.records(), QStringLiteral("executed"));
    ASSERT_GE(executed.size(), 6u);
    for (const QJsonObject& record : executed) {
        EXPECT_TRUE(record.value("success").toBool()) << record.value("id").toString().toStdString();
        const std::string id = record.value("id").toString().toStdString();
        Json receipt;
        EXPECT_TRUE(test_support::waitUntil(
            [&] {
                for (const Json& candidate : simulator.get("receipts"))
                    if (candidate.value("commandId", "") == id)
                        receipt = candidate;
                return !receipt.is_null();
            },
            10000))
            << id;
        EXPECT_EQ(receipt.value("status", ""), "applied") << id;
    }
    EXPECT_TRUE(holdReasons(obs).filter(QStringLiteral("backend-")).isEmpty())
        << holdReasons(obs).join(',').toStdString();

    // The device token is in the keyring only: in no file of the root
    // directory, the OBS home, or their logs.
    const Json tokens = simulator.get("tokens");
    ASSERT_EQ(tokens.size(), 1u);
    const QByteArray token = QByteArray::fromStdString(tokens[0].get<std::string>());
    EXPECT_TRUE(filesContaining(root.path(), token).isEmpty());
    EXPECT_TRUE(filesContaining(obs.home(), token).isEmpty());

    // The report a club sends ("Сохранить отчёт"): the logs, the newest OBS
    // log, the status, the ownership document, the configuration and the
    // versions; neither the device token nor the overlay's capability.
    const QByteArray capability = obs.request({{"op", "status"}}).value("capability").toString().toUtf8();
    ASSERT_FALSE(capability.isEmpty());
    const QJsonObject saved = obs.request({{"op", "save-report"}});
    const QString report = saved.value("report").toString();
    ASSERT_FALSE(report.isEmpty()) << saved.value("error").toString().toStdString();
    // Written in the background: the status says when it is done, and where.
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            const QJsonObject state = obs.request({{"op", "status"}}).value("report").toObject();
            return !state.value("saving").toBool() && state.value("saved").toInt() >= 1;
        },
        20000));
    EXPECT_EQ(obs.request({{"op", "status"}}).value("report").toObject().value("path").toString(), report);
    QTemporaryDir unpacked;
    QProcess tar;
    tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), report, QStringLiteral("-C"), unpacked.path()});
    ASSERT_TRUE(tar.waitForFinished(20000));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
    for (const char* name : {"about.json", "status.json", "integration-config.json", "native-ownership.json",
                             "native.jsonl", "helper.jsonl"})
        EXPECT_TRUE(QFileInfo::exists(unpacked.filePath(QString::fromLatin1(name)))) << name;
    EXPECT_EQ(QDir(unpacked.filePath(QStringLiteral("obs-log"))).entryList(QDir::Files).size(), 1)
        << "the newest OBS log";
    const QJsonObject about =
        QJsonDocument::fromJson(test_support::readFile(unpacked.filePath(QStringLiteral("about.json"))))
            .object();
    EXPECT_EQ(about.value("sceneCollection").toString(), QStringLiteral("Untitled"));
    EXPECT_EQ(about.value("programScene").toString(), QStringLiteral("Cameras"));
    EXPECT_FALSE(about.value("studioMode").toBool(true));
    EXPECT_FALSE(about.value("obsVersion").toString().isEmpty());
    EXPECT_TRUE(filesContaining(unpacked.path(), token).isEmpty());
    EXPECT_TRUE(filesContaining(unpacked.path(), capability).isEmpty())
        << filesContaining(unpacked.path(), capability).join(',').toStdString();
    EXPECT_TRUE(
        test_support::readFile(unpacked.filePath(QStringLiteral("native.jsonl"))).contains("helper-ready"));

    // The game service stops giving usable states (it answers with an HTML
    // error page): after 15 s without one, HOLD with "backend-unreachable"
    // (not a refusal of the device) is asked for every cycle.
    std::size_t mark = obs.records().size();
    ASSERT_TRUE(simulator.post("fault", {{"route", "state"}, {"kind", "non-json"}}));
    QElapsedTimer silent;
    silent.start();
    ASSERT_TRUE(test_support::waitUntil([&] { return !holdReasons(obs, mark).isEmpty(); }, 25000));
    EXPECT_GE(silent.elapsed(), 14000) << "HOLD before the contact limit";
    EXPECT_EQ(holdReasons(obs, mark).first(), QStringLiteral("backend-unreachable"));
    EXPECT_EQ(obs.request({{"op", "status"}}).value("holdReasonText").toString(),
              QStringLiteral(
                  "сервер игры не отвечает: проверьте интернет; AUTO можно включить, когда связь вернётся"));
    EXPECT_TRUE(test_support::waitUntil([&] { return holdReasons(obs, mark).size() >= 3; }, 4000))
        << "not repeated every cycle";
    EXPECT_TRUE(obs.request({{"op", "status"}}).value("hold").toBool());

    // Back in contact and in AUTO, the device loses its authorisation: 401
    // means HOLD at once.
    ASSERT_TRUE(simulator.post("clear-faults"));
    QThread::msleep(1500);
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
        },
        10000));
    mark = obs.records().size();
    ASSERT_TRUE(simulator.post("revoke"));
    silent.restart();
    ASSERT_TRUE(test_support::waitUntil([&] { return !holdReasons(obs, mark).isEmpty(); }, 5000));
    EXPECT_LT(silent.elapsed(), 4000);
    EXPECT_EQ(holdReasons(obs, mark).first(), QStringLiteral("backend-authorization-unavailable"));

    // The operator pairs this OBS again (the next game, or a device the
    // backend no longer accepts): a new code in the dock, approved at the
    // backend, then "Подключено", the game id written again, a new token in
    // the keyring, and the game followed again once the operator grants AUTO.
    mark = obs.records().size();
    const QJsonObject paired = obs.request({{"op", "pair-again"}});
    EXPECT_EQ(paired.value("pairAgain").toString(), QStringLiteral("started"));
    EXPECT_EQ(paired.value("holdReason").toString(), QStringLiteral("operator-pair-again"));
    codes.clear();
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            const QString code = obs.request({{"op", "pairing-code"}}).value("code").toString();
            if (!code.isEmpty() && (codes.isEmpty() || codes.back() != code))
                codes << code;
            return code == QStringLiteral("Подключено") &&
                   codes.size() - codes.count(QStringLiteral("Подключение…")) >= 2;
        },
        20000))
        << codes.join(',').toStdString();
    // A new code was shown before the approval; the old "Подключено" is gone.
    EXPECT_NE(codes.front(), QStringLiteral("Подключено")) << codes.join(',').toStdString();
    codes.removeAll(QStringLiteral("Подключение…"));
    ASSERT_EQ(codes.size(), 2) << codes.join(',').toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(test_support::readFile(root.filePath("integration-config.json")))
                  .object()
                  .value("gameId")
                  .toString(),
              QStringLiteral("sim-game-1"));
    EXPECT_EQ(simulator.get("tokens").size(), 2u);
    for (const Json& issued : simulator.get("tokens")) {
        const QByteArray each = QByteArray::fromStdString(issued.get<std::string>());
        EXPECT_TRUE(filesContaining(root.path(), each).isEmpty());
    }
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
        },
        10000));
    QThread::msleep(2000);
    status = obs.request({{"op", "status"}});
    EXPECT_FALSE(status.value("hold").toBool(true)) << QJsonDocument(status).toJson().toStdString();
    const QStringList afterPairing = holdReasons(obs, mark);
    EXPECT_EQ(afterPairing.filter(QStringLiteral("backend-")).size(), 0)
        << afterPairing.join(',').toStdString();
    EXPECT_FALSE(afterPairing.contains(QStringLiteral("helper-exit")));

    ASSERT_TRUE(obs.stop());
}

// The root's disk fills up in the middle of a day (a recording filled the
// system disk): the next change cannot be recorded, so nothing runs and HOLD
// comes within a polling cycle with a reason the operator can read, never a
// silent AUTO. Once space is back and OBS restarted, the game goes on and
// every executed command is receipted.
// AUTO stands on a followed game. While the pairing code waits (a game
// service that has not approved it yet), AUTO is refused with the dock's
// words however long the operator waits, and no HOLD repeats; once approved
// and a state read, AUTO is granted. A device the game service refuses
// latches HOLD and AUTO stays refused; «Новая игра: связать заново» latches
// HOLD and refuses AUTO until the new code is approved.
TEST(GameBackend, AutoStandsOnAFollowedGameOnly) {
    QTemporaryDir scratch;
    Simulator simulator(scratch.filePath(QStringLiteral("certs")), QStringLiteral("0"));
    QTemporaryDir root;
    ObsApp obs(root.path());
    writeClubIntegration(obs, simulator, root.path(), "device-e2e-followed");
    ASSERT_TRUE(obs.start());
    const auto codeShown = [&] {
        const QString code = obs.request({{"op", "pairing-code"}}).value("code").toString();
        return !code.isEmpty() && code != QStringLiteral("Подключение…") &&
               code != QStringLiteral("Подключено");
    };
    ASSERT_TRUE(test_support::waitUntil(codeShown, 20000));
    ASSERT_FALSE(obs.statusOnceOwned().isEmpty());

    const QString notPaired = QStringLiteral(
        "AUTO не включён: игра не связана — введите код на сайте игры и дождитесь «Подключено»");
    QJsonObject reply = obs.request({{"op", "resume"}});
    EXPECT_TRUE(reply.value("hold").toBool());
    EXPECT_EQ(reply.value("game").toString(), QStringLiteral("pairing"));
    EXPECT_EQ(reply.value("autoRefused").toString(), notPaired);
    // Past the contact limit: still no AUTO, and no HOLD blames the backend.
    const std::size_t from = obs.records().size();
    QThread::msleep(17000);
    reply = obs.request({{"op", "resume"}});
    EXPECT_TRUE(reply.value("hold").toBool()) << "AUTO with no game paired";
    EXPECT_EQ(reply.value("autoRefused").toString(), notPaired);
    EXPECT_TRUE(holdReasons(obs, from).isEmpty()) << holdReasons(obs, from).join(',').toStdString();

    ASSERT_TRUE(simulator.post("approve"));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return obs.request({{"op", "pairing-code"}}).value("code").toString() == "Подключено";
        },
        10000));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
        },
        10000));
    EXPECT_EQ(obs.request({{"op", "status"}}).value("game").toString(), QStringLiteral("followed"));

    // The game service withdraws the device: HOLD, and AUTO refused while
    // no state of the game can be read.
    ASSERT_TRUE(simulator.post("revoke"));
    QJsonObject status;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            status = obs.request({{"op", "status"}});
            return status.value("hold").toBool();
        },
        5000));
    EXPECT_EQ(status.value("holdReason").toString(), QStringLiteral("backend-authorization-unavailable"));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return obs.request({{"op", "status"}}).value("game").toString() == "not-followed";
        },
        5000));
    reply = obs.request({{"op", "resume"}});
    EXPECT_TRUE(reply.value("hold").toBool()) << "AUTO with the device refused";
    EXPECT_EQ(reply.value("autoRefused").toString(),
              QStringLiteral("AUTO не включён: от сервера игры ещё нет свежего состояния — автоматике не за "
                             "чем следить; проверьте интернет и подождите несколько секунд"));

    // A new game: HOLD, then a new code that waits, and no AUTO meanwhile.
    reply = obs.request({{"op", "pair-again"}});
    EXPECT_EQ(reply.value("pairAgain").toString(), QStringLiteral("started"));
    EXPECT_EQ(reply.value("holdReason").toString(), QStringLiteral("operator-pair-again"));
    ASSERT_TRUE(test_support::waitUntil(codeShown, 20000));
    reply = obs.request({{"op", "resume"}});
    EXPECT_TRUE(reply.value("hold").toBool()) << "AUTO after a new pairing began";
    EXPECT_EQ(reply.value("autoRefused").toString(), notPaired);
    EXPECT_EQ(reply.value("game").toString(), QStringLiteral("pairing"));
}

TEST(GameBackend, AFullDiskHoldsAtTheNextChangeAndNothingRunsUnrecorded) {
    QTemporaryDir scratch;
    Simulator simulator(scratch.filePath(QStringLiteral("certs")));
    ASSERT_TRUE(simulator.url.startsWith(QStringLiteral("https://127.0.0.1:")));

    QTemporaryDir mountPoint;
    test_support::SmallDisk disk(mountPoint.path(), "8m");
    ASSERT_TRUE(disk.isMounted()) << "mounting a tmpfs needs root";
    const QString root = mountPoint.path();
    ObsApp obs(root);
    ASSERT_NO_FATAL_FAILURE(startPairedInAuto(obs, simulator, root, "device-e2e-full-disk"));
    QJsonObject status;
    const auto statusUntil = [&](const std::function<bool(const QJsonObject&)>& done, int timeoutMs) {
        return statusBecomes(obs, status, done, timeoutMs);
    };
    ASSERT_TRUE(
        statusUntil([](const QJsonObject& s) { return near(s.value("volume").toDouble(), 0.8); }, 10000));
    QThread::msleep(1000); // the day's acknowledgements written

    // The disk fills; then a player starts to speak.
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(simulator.post("advance"));
    QElapsedTimer held;
    held.start();
    ASSERT_TRUE(statusUntil([](const QJsonObject& s) { return s.value("hold").toBool(); }, 5000))
        << "AUTO went on with a full disk";
    EXPECT_LT(held.elapsed(), 2000) << "not within a polling cycle of the failed write";
    const QString reason = status.value("holdReason").toString();
    EXPECT_TRUE(reason == QLatin1String("helper-write-failed") ||
                reason == QLatin1String("ownership-journal-failed"))
        << reason.toStdString();
    EXPECT_FALSE(status.value("holdReasonText").toString().isEmpty());
    QThread::msleep(1500);
    status = obs.request({{"op", "status"}});
    EXPECT_TRUE(near(status.value("volume").toDouble(), 0.8)) << "a command ran that nobody recorded";
    EXPECT_TRUE(status.value("hold").toBool());
    EXPECT_TRUE(obs.request({{"op", "resume"}}).value("hold").toBool()) << "AUTO on a full disk";

    // Space back, OBS restarted as the dock asks: the speech's ducking comes.
    disk.free();
    ASSERT_TRUE(obs.stop());
    ASSERT_TRUE(obs.start());
    ASSERT_FALSE(obs.statusOnceOwned().isEmpty());
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{"op", "resume"}}).value("hold").toBool(true);
        },
        10000));
    ASSERT_TRUE(
        statusUntil([](const QJsonObject& s) { return near(s.value("volume").toDouble(), 0.2); }, 10000))
        << QJsonDocument(status).toJson().toStdString();

    // Each command executed in either run was receipted once, as applied.
    for (const QJsonObject& record : test_support::eventsNamed(obs.records(), QStringLiteral("executed"))) {
        const std::string id = record.value("id").toString().toStdString();
        std::vector<Json> found;
        EXPECT_TRUE(test_support::waitUntil(
            [&] {
                found.clear();
                for (const Json& receipt : simulator.get("receipts"))
                    if (receipt.value("commandId", "") == id)
                        found.push_back(receipt);
                return !found.empty();
            },
            10000))
            << id;
        ASSERT_EQ(found.size(), 1u) << id;
        EXPECT_EQ(found[0].value("status", ""), "applied") << id;
    }
    ASSERT_TRUE(obs.stop());
}

// What the audience hears between two speeches: the music fades down at the
// first speaker's word, stays down when the next speaker follows within the
// hold-off, and fades back up only once nobody has spoken for a second.
TEST(GameBackend, TheMusicStaysDownBetweenTwoSpeakersAndFadesEachWay) {
    PairedClub club;
    ObsApp& obs = club.obs;
    ASSERT_TRUE(club.simulator.url.startsWith(QStringLiteral("https://127.0.0.1:")));
    ASSERT_NO_FATAL_FAILURE(startPairedInAuto(obs, club.simulator, club.root.path(), "device-e2e-speakers"));
    const auto volume = [&] { return obs.request({{"op", "status"}}).value("volume").toDouble(-1); };
    ASSERT_TRUE(test_support::waitUntil([&] { return near(volume(), 0.8); }, 10000));

    // The states the test serves: the script's own, with a speaker or none.
    ServedState state(club.simulator);
    ASSERT_TRUE(state.valid()) << state.dump();
    const auto serve = [&](int seat) {
        state["speaker"] = seat > 0 ? Json{{"seatNumber", seat}, {"displayName", "Speaker"}} : Json();
        state["timer"] = Json{{"running", seat > 0},
                              {"remainingAtAnchorMs", seat > 0 ? 60000 : 0},
                              {"deadlineServerMs", nullptr}};
        for (Json& player : state["players"])
            player["isSpeaking"] = player.value("seatNumber", 0) == seat;
        return state.serve();
    };
    const auto musicExecuted = [&] {
        std::vector<QJsonObject> found;
        for (const QJsonObject& record : test_support::eventsNamed(obs.records(), QStringLiteral("executed")))
            if (record.value("id").toString().endsWith(QStringLiteral(":music")))
                found.push_back(record);
        return found;
    };

    // The first speaker: the music fades down, in steps.
    ASSERT_TRUE(serve(1));
    ASSERT_TRUE(test_support::waitUntil([&] { return near(volume(), 0.2); }, 10000));
    QJsonObject duck = musicExecuted().back();
    EXPECT_EQ(duck.value("fade").toObject().value("ms").toInt(), 300);
    EXPECT_GE(duck.value("fade").toObject().value("steps").toInt(), 10);
    const std::size_t musicBefore = musicExecuted().size();

    // The speech ends and the next begins 400 ms later: the music never rises.
    ASSERT_TRUE(serve(0));
    QElapsedTimer watched;
    watched.start();
    double loudest = 0;
    bool nextServed = false;
    while (watched.elapsed() < 3000) {
        if (!nextServed && watched.elapsed() >= 400)
            nextServed = serve(2);
        loudest = std::max(loudest, volume());
        QThread::msleep(20);
    }
    EXPECT_TRUE(nextServed);
    EXPECT_TRUE(near(loudest, 0.2)) << "the music rose between the speakers, to " << loudest;
    for (std::size_t i = musicBefore; i < musicExecuted().size(); ++i)
        EXPECT_NEAR(musicExecuted()[i].value("actual").toDouble(), 0.2, 0.001)
            << "only the next speaker's duck (no change) ran";

    // Nobody speaks any more: after the hold-off the music fades back up.
    ASSERT_TRUE(serve(0));
    QElapsedTimer quiet;
    quiet.start();
    ASSERT_TRUE(test_support::waitUntil([&] { return near(volume(), 0.8); }, 10000));
    EXPECT_GE(quiet.elapsed(), 1000) << "the rise waited for the hold-off";
    const QJsonObject rise = musicExecuted().back();
    EXPECT_TRUE(rise.value("success").toBool());
    EXPECT_EQ(rise.value("fade").toObject().value("ms").toInt(), 800);
    EXPECT_GE(rise.value("fade").toObject().value("steps").toInt(), 20);
    EXPECT_FALSE(obs.request({{"op", "status"}}).value("hold").toBool(true)) << "no HOLD on the way";
}

// Studio mode in club mode as OBS runs it by default (each transition puts
// a new private copy of the cameras' scene on program), turned on by day: a
// closed and an open night each reach the copy on air and every copy the
// operator's two transitions make, with the dock in AUTO at every sample.
// At the open night the operator also takes an intermission to program and
// back: HOLD and no AUTO over it, and AUTO again with the night on the next
// copy. Daybreak gives the colour back each time.
TEST(GameBackend, StudioModeCarriesTheClosedAndTheOpenNightOnAir) {
    PairedClub club;
    ObsApp& obs = club.obs;
    ASSERT_TRUE(club.simulator.url.startsWith(QStringLiteral("https://127.0.0.1:")));
    ASSERT_NO_FATAL_FAILURE(startPairedInAuto(obs, club.simulator, club.root.path(), "device-e2e-studio"));
    // The club's camera, in colour over the whole canvas.
    obs.request({{"op", "manual-effect"}, {"target", "add-camera"}, {"name", "Camera 1"}});
    ASSERT_TRUE(test_support::waitUntil([&] { return colourOnAir(obs) > 100; }, 3000)) << colourOnAir(obs);
    obs.request({{"op", "manual-effect"}, {"target", "studio-mode"}, {"enabled", true}});
    const AirSamples day = sampleAir(obs, 1500, [&] { return colourOnAir(obs) > 100; });
    EXPECT_EQ(day.held, 0) << "studio mode by day: " << holdReasons(obs, 0).join(' ').toStdString();

    ServedState state(club.simulator);
    ASSERT_TRUE(state.valid()) << state.dump();
    const auto serve = [&](const char* phase, const char* mode) {
        state["phase"] = phase;
        state["nightMode"] = mode;
        state["speaker"] = Json();
        for (Json& player : state["players"])
            player["isSpeaking"] = false;
        return state.serve();
    };
    // Studio mode's Transition button, and the fade's end: OBS ignores a
    // transition asked for while one runs.
    const auto transition = [&](const char* scene) {
        obs.request({{"op", "manual-effect"}, {"target", "preview"}, {"scene", scene}});
        obs.request({{"op", "manual-effect"}, {"target", "transition"}});
        QThread::msleep(700);
    };
    const auto inAuto = [&] { return !obs.request({{"op", "status"}}).value("hold").toBool(true); };
    for (const char* mode : {"closed", "open"}) {
        SCOPED_TRACE(mode);
        const bool closed = QByteArray(mode) == "closed";
        const auto nightOnAir = [&] { return nightPictureOnAir(obs, closed); };
        ASSERT_TRUE(serve("Night", mode));
        ASSERT_TRUE(test_support::waitUntil(nightOnAir, 10000))
            << "the night on the copy on air: " << offCurtain(obs) << " " << colourOnAir(obs);
        AirSamples night = sampleAir(obs, 1000, nightOnAir);
        for (int made = 1; made <= 2; ++made) {
            transition("Cameras");
            ASSERT_TRUE(test_support::waitUntil(nightOnAir, 3000)) << "transition " << made;
            night += sampleAir(obs, 1500, nightOnAir);
        }
        EXPECT_EQ(night.held, 0) << holdReasons(obs, 0).join(' ').toStdString();
        EXPECT_EQ(night.silentAuto, 0) << "samples in AUTO without the night on air, of " << night.taken;

        if (!closed) {
            // The intermission on program: HOLD, and no AUTO over it; the
            // cameras again (a new copy): AUTO with the night on air.
            const int holds = static_cast<int>(holdReasons(obs, 0).size());
            transition("Intermission");
            EXPECT_TRUE(test_support::waitUntil(
                [&] { return static_cast<int>(holdReasons(obs, 0).size()) > holds; }, 3000));
            EXPECT_TRUE(obs.request({{"op", "resume"}}).value("hold").toBool())
                << "AUTO with the intermission on air";
            transition("Cameras");
            ASSERT_TRUE(test_support::waitUntil(nightOnAir, 3000)) << colourOnAir(obs);
            QJsonObject answer;
            ASSERT_TRUE(test_support::waitUntil(
                [&] {
                    answer = obs.request({{"op", "resume"}});
                    return !answer.value("hold").toBool();
                },
                5000))
                << QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
            EXPECT_EQ(sampleAir(obs, 1000, nightOnAir).silentAuto, 0);
        }

        ASSERT_TRUE(serve("DayDiscussion", mode));
        EXPECT_TRUE(test_support::waitUntil([&] { return colourOnAir(obs) > 100; }, 10000))
            << colourOnAir(obs);
        EXPECT_TRUE(test_support::waitUntil(inAuto, 3000)) << holdReasons(obs, 0).join(' ').toStdString();
    }
    obs.request({{"op", "manual-effect"}, {"target", "studio-mode"}, {"enabled", false}});
}
