#include "obs_app.hpp"
#include "build_paths.hpp"

#include "exit_crash.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <sys/resource.h>

#include <obs-config.h>

namespace {

void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
}

} // namespace

bool ObsApp::useWallClockOffset(const QString& offsetFile) {
    QString library;
    for (const QString& dir :
         QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu")}, QDir::Dirs))
        if (QFile::exists(QStringLiteral("/usr/lib/%1/faketime/libfaketimeMT.so.1").arg(dir)))
            library = QStringLiteral("/usr/lib/%1/faketime/libfaketimeMT.so.1").arg(dir);
    if (library.isEmpty())
        return false;
    setEnv(QStringLiteral("LD_PRELOAD"), library);
    setEnv(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), offsetFile);
    setEnv(QStringLiteral("FAKETIME_CACHE_DURATION"), QStringLiteral("1"));
    setEnv(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    return true;
}

ObsApp::ObsApp(QString preset, Plugin withPlugin)
    : presetRoot(std::move(preset)), plugin(withPlugin), env(QProcessEnvironment::systemEnvironment()) {
    const QString config = home() + QStringLiteral("/.config/obs-studio");
    // No first-run wizard and no "what's new" (LastVersion is the installed
    // OBS's own version, encoded as LIBOBS_API_VER). OBS in Russian, as the
    // club runs it: the plug-in's texts come from its ru-RU locale file. The
    // preview is off: what the tests judge is the program output, and the
    // software renderer would draw the canvas twice.
    setPreview(false);
    setCanvas(kSmallCanvasWidth, kSmallCanvasHeight, kSmallCanvasFps);
    // The plug-in as a user installs it.
    if (plugin == Plugin::Installed)
        std::filesystem::copy(build_paths::get("CH_E2E_PLUGIN_PREFIX"),
                              (config + QStringLiteral("/plugins")).toStdString(),
                              std::filesystem::copy_options::recursive);

    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.remove(QStringLiteral("CH_BROADCAST_PROBE_ROOT"));
    env.remove(QStringLiteral("CH_PROBE_INTERPRETER"));
    if (!presetRoot.isEmpty()) {
        env.insert(QStringLiteral("CH_BROADCAST_PROBE_ROOT"), presetRoot);
        // The probe media a test set-up provides: with both tones the probe
        // scene has the two audio inputs the night controls need.
        for (const char* tone : {"/tone.wav", "/room-tone.wav"})
            if (!QFileInfo::exists(presetRoot + QLatin1String(tone)))
                test_support::writeSilentWav(presetRoot + QLatin1String(tone));
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(home() + QStringLiteral("/obs-stdout.txt"));
}

ObsApp::~ObsApp() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void ObsApp::setPreview(bool enabled) {
    previewEnabled = enabled;
    writeGlobalSettings();
}

void ObsApp::setLightTheme(bool light) {
    lightTheme = light;
    writeGlobalSettings();
}

void ObsApp::writeGlobalSettings() {
    const QByteArray lastVersion = QByteArray::number(LIBOBS_API_VER);
    // OBS 29 names its theme by file under [General]; OBS 30 and later by id
    // under [Appearance] (they move an old [General] name there at start).
    const QByteArray general = LIBOBS_API_MAJOR_VER >= 30
                                   ? QByteArray()
                                   : QByteArray("CurrentTheme3=") + (lightTheme ? "Light" : "Yami") + "\n";
    const QByteArray appearance =
        LIBOBS_API_MAJOR_VER >= 30
            ? QByteArray("[Appearance]\nTheme=") +
                  (lightTheme ? "com.obsproject.Yami.Light" : "com.obsproject.Yami.Original") + "\n"
            : QByteArray();
    const QByteArray settings = "[General]\nFirstRun=true\nLanguage=ru-RU\nLastVersion=" + lastVersion +
                                "\n" + general +
                                "[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\n"
                                "SceneCollectionFile=Untitled\n[BasicWindow]\nPreviewEnabled=" +
                                (previewEnabled ? "true" : "false") + "\n" + appearance;
    writeFile(home() + QStringLiteral("/.config/obs-studio/global.ini"), settings);
    // OBS 31 and later read the language, the profile, the scene collection and
    // the main window's layout from user.ini.
    if (LIBOBS_API_MAJOR_VER >= 31)
        writeFile(userSettingsFile(), settings);
}

void ObsApp::setCanvas(int width, int height, int fps) {
    const QByteArray w = QByteArray::number(width);
    const QByteArray h = QByteArray::number(height);
    writeFile(home() + QStringLiteral("/.config/obs-studio/basic/profiles/Untitled/basic.ini"),
              "[General]\nName=Untitled\n[Video]\nBaseCX=" + w + "\nBaseCY=" + h + "\nOutputCX=" + w +
                  "\nOutputCY=" + h + "\nFPSType=1\nFPSInt=" + QByteArray::number(fps) + "\n");
}

bool ObsApp::start(int timeoutMs) {
    // The records file can still hold lines of an earlier run on the same root, so a new start
    // shows as a higher total. After one earlier run this is 1 and the wait below ends at 2; the
    // count has to be taken before OBS is launched.
    const int before = count("controller-start") + count("driver-listen-failed");
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home());
    startedAt.start();
    QStringList arguments{QStringLiteral("--multi"), QStringLiteral("--disable-missing-files-check")};
#if LIBOBS_API_MAJOR_VER >= 30
    // After an unclean exit (the recovery tests kill OBS) OBS 30 asks whether
    // to start in safe mode, without third-party plug-ins; this starts it as
    // an operator who answers "run normally".
    arguments << QStringLiteral("--disable-shutdown-check");
#endif
    // A crash leaves a core file in OBS's home (its working folder): its
    // stack tells OBS's own exit crash from one in the plug-in.
    rlimit cores{};
    // The child inherits the limit, so it has to be raised in this process before process.start.
    // Raising the soft limit as far as the hard one needs no privilege.
    if (getrlimit(RLIMIT_CORE, &cores) == 0 && cores.rlim_cur != cores.rlim_max) {
        cores.rlim_cur = cores.rlim_max;
        setrlimit(RLIMIT_CORE, &cores);
    }
    process.start(QStringLiteral("obs"), arguments);
    if (!process.waitForStarted(10000))
        return false;
    if (plugin == Plugin::Absent)
        return test_support::waitUntil([&] { return obsLog().contains("==== Startup complete"); }, timeoutMs);
    // Either event ends the wait, so true means that the controller reported an outcome, not that
    // the driver socket answers.
    return test_support::waitUntil(
        [&] { return count("controller-start") + count("driver-listen-failed") > before; }, timeoutMs);
}

// timeoutMs covers only the wait for the exit: the pause after launch and the quit request come on
// top. When OBS is not running the result is true, whatever ended it.
bool ObsApp::stop(int timeoutMs) {
    if (process.state() == QProcess::NotRunning)
        return true;
    // OBS 29 itself can crash when it is interrupted while still painting its
    // first frames, or by SIGINT while its widgets close (seen with Qt's own
    // event handling on the stack): give it two seconds from launch, then
    // close the main window the way a user does, through the plug-in's "quit".
    while (startedAt.elapsed() < 2000)
        QThread::msleep(20);
    if (request({{QStringLiteral("op"), QStringLiteral("quit")}}).isEmpty())
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    return waitForExit(timeoutMs);
}

// Waits for the end so that start can be called again on the same home. It bypasses waitForExit,
// so this SIGKILL is not reported as a crash.
void ObsApp::kill() {
    process.kill();
    process.waitForFinished(10000);
}

// True for a normal exit whatever its code, which the caller can read with exitCode().
bool ObsApp::waitForExit(int timeoutMs) {
    if (!process.waitForFinished(timeoutMs)) {
        ADD_FAILURE() << "OBS still runs after " << timeoutMs << " ms";
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        homeDir.setAutoRemove(false);
        const QString own = ownExitCrash();
        if (!own.isEmpty()) {
            // Seen with OBS 32.2 with and without the plug-in loaded: reported,
            // not counted against the plug-in.
            std::fprintf(
                stderr,
                "[ OBS's own exit crash ] signal %d after the plug-in was out of the way; home kept at %s; "
                "the crashing thread:\n%s\n",
                process.exitCode(), home().toUtf8().constData(), own.toUtf8().constData());
            return true;
        }
        ADD_FAILURE() << "OBS crashed; its home is kept at " << home().toStdString();
        return false;
    }
    return true;
}

// A missing piece of evidence gives an empty result, which waitForExit turns into a test failure:
// a log that fails pastThePlugIn, no core file, or gdb failing or taking more than two minutes.
// The log is checked first because a gdb run is slow.
QString ObsApp::ownExitCrash() const {
    const QByteArray log = obsLog();
    if (process.exitStatus() != QProcess::CrashExit || !test_support::pastThePlugIn(log))
        return {};
    const QStringList cores = QDir(home()).entryList({QStringLiteral("core*")}, QDir::Files);
    if (cores.isEmpty())
        return {};
    QProcess debugger;
    debugger.setProcessChannelMode(QProcess::MergedChannels);
    // -nx keeps the user's gdb start-up files from changing the output that isObsOwnExitCrash
    // reads, and -batch makes gdb exit after the backtrace, which waitForFinished relies on.
    debugger.start(QStringLiteral("gdb"),
                   {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
                    QStringLiteral("bt 40"), QStringLiteral("/usr/bin/obs"),
                    home() + QLatin1Char('/') + cores.first()});
    if (!debugger.waitForFinished(120000) || debugger.exitCode() != 0)
        return {};
    const QString stack = QString::fromUtf8(debugger.readAll());
    return test_support::isObsOwnExitCrash(log, stack) ? stack : QString();
}

QString ObsApp::scenesFolder() const {
    return home() + QStringLiteral("/.config/obs-studio/basic/scenes");
}

// The file name must match SceneCollectionFile in the settings setPreview writes, or OBS would
// open another collection.
void ObsApp::setSceneCollection(const QByteArray& json) {
    writeFile(scenesFolder() + QStringLiteral("/Untitled.json"), json);
}

QByteArray ObsApp::sceneCollection() const {
    return test_support::readFile(scenesFolder() + QStringLiteral("/Untitled.json"));
}

QString ObsApp::root() const {
    if (!presetRoot.isEmpty())
        return presetRoot;
    return home() + QStringLiteral("/.config/obs-studio/plugin_config/corvidhall-broadcast/pilot");
}

// A Unix socket address on Linux holds 108 bytes, so a long root needs a short path elsewhere. The
// length is taken in UTF-8 bytes, not letters: "/native.sock" is 12 bytes, so a root of 88 bytes
// still gets its socket beside it, and one of 89 gets a 43-byte name in /tmp. The hash keeps the
// sockets of different roots apart.
QString ObsApp::driverSocket() const {
    const QString beside = root() + QStringLiteral("/native.sock");
    if (beside.toUtf8().size() <= 100)
        return beside;
    return QStringLiteral("/tmp/ch-broadcast-") +
           QString::fromLatin1(
               QCryptographicHash::hash(root().toUtf8(), QCryptographicHash::Sha256).toHex().left(20)) +
           QStringLiteral(".sock");
}

std::vector<QJsonObject> ObsApp::records() const {
    return test_support::readRecords(root() + QStringLiteral("/native.jsonl"));
}

int ObsApp::count(const char* event) const {
    return static_cast<int>(test_support::eventsNamed(records(), QString::fromUtf8(event)).size());
}

// times is a total over the whole records file, not a number of new events: to wait for one more,
// pass count(event) + 1, taken before the action.
bool ObsApp::waitForEvent(const char* event, int times, int timeoutMs) const {
    return test_support::waitUntil([&] { return count(event) >= times; }, timeoutMs);
}

// Joins the logs of all runs in this home in no set order, so search the result for text or count
// it, but do not rely on what comes last.
QByteArray ObsApp::obsLog() const {
    QByteArray all;
    QDirIterator it(home() + QStringLiteral("/.config/obs-studio/logs"), {QStringLiteral("*.txt")},
                    QDir::Files);
    while (it.hasNext())
        all += test_support::readFile(it.next());
    return all;
}

QString ObsApp::diagnosis() {
    homeDir.setAutoRemove(false);
    QString text = QStringLiteral("OBS's home kept at %1\n").arg(home());
    QStringList gdb{QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
                    QStringLiteral("thread apply all bt 20")};
    if (process.state() != QProcess::NotRunning) {
        text += QStringLiteral("OBS still runs (pid %1) and does not answer\n").arg(process.processId());
        gdb << QStringLiteral("-p") << QString::number(process.processId());
    } else {
        text += process.exitStatus() == QProcess::CrashExit
                    ? QStringLiteral("OBS was ended by signal %1\n").arg(process.exitCode())
                    : QStringLiteral("OBS exited with code %1\n").arg(process.exitCode());
        const QStringList cores = QDir(home()).entryList({QStringLiteral("core*")}, QDir::Files);
        if (cores.isEmpty())
            gdb.clear();
        else
            gdb << QStringLiteral("/usr/bin/obs") << home() + QLatin1Char('/') + cores.first();
    }
    text += QStringLiteral("the end of OBS's output:\n") +
            QString::fromUtf8(test_support::readFile(home() + QStringLiteral("/obs-stdout.txt")).right(3000));
    if (!gdb.isEmpty()) {
        QProcess debugger;
        debugger.setProcessChannelMode(QProcess::MergedChannels);
        debugger.start(QStringLiteral("gdb"), gdb);
        if (debugger.waitForFinished(120000))
            text +=
                QStringLiteral("\nthe stacks of OBS's threads:\n") + QString::fromUtf8(debugger.readAll());
        else
            text += QStringLiteral("\ngdb gave no stacks: ") + debugger.errorString();
    }
    return text;
}

// Opens a new connection for one request and blocks until it is done. An empty object stands for
// no connection, no reply or a malformed one.
QJsonObject ObsApp::request(const QJsonObject& request) const {
    QLocalSocket socket;
    socket.connectToServer(driverSocket());
    if (!socket.waitForConnected(3000))
        return {};
    // A newline ends a message in both directions, so the JSON must be compact: the indented form
    // would spread over several lines.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.waitForBytesWritten(3000);
    QByteArray reply;
    // A reply can arrive in pieces. The loop ends at the newline, at a closed connection or after
    // five seconds without new data, so the limit is on a pause and not on the whole reply.
    while (!reply.contains('\n') && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    reply += socket.readAll();
    return QJsonDocument::fromJson(reply.trimmed()).object();
}

QJsonObject ObsApp::statusOnceOwned(int timeoutMs) const {
    QJsonObject status;
    const bool owned = test_support::waitUntil(
        [&] {
            status = request({{QStringLiteral("op"), QStringLiteral("status")}});
            // A failed request gives an empty object, whose missing fields read as an empty
            // reason, so it is simply tried again.
            return !status.value(QStringLiteral("ownership"))
                        .toObject()
                        .value(QStringLiteral("reason"))
                        .toString()
                        .isEmpty();
        },
        timeoutMs);
    return owned ? status : QJsonObject();
}

QJsonObject op(const char* name, QJsonObject fields) {
    fields.insert(QStringLiteral("op"), QString::fromUtf8(name));
    return fields;
}

QJsonObject fixture(QJsonObject fields) {
    // Set after the caller's fields, so it is false even when they say true.
    fields.insert(QStringLiteral("updateState"), false);
    return op("fixture", fields);
}

QStringList holdReasons(const ObsApp& obs) {
    QStringList reasons;
    for (const QJsonObject& record : test_support::eventsNamed(obs.records(), QStringLiteral("hold")))
        reasons << record.value(QStringLiteral("reason")).toString();
    return reasons;
}

double offCurtain(const ObsApp& obs) {
    constexpr int kWidth = 16;
    constexpr int kHeight = 9;
    const QJsonArray rgb =
        obs.request(op("program-picture", {{"width", kWidth}, {"height", kHeight}})).value("rgb").toArray();
    const QImage curtain = QImage(obs.root() + QStringLiteral("/night-curtain.png"))
                               .scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_RGB888);
    if (rgb.size() != kWidth * kHeight * 3 || curtain.isNull())
        return -1;
    double sum = 0;
    for (int y = 0; y < kHeight; ++y) {
        const uchar* row = curtain.constScanLine(y);
        for (int x = 0; x < kWidth * 3; ++x)
            sum += std::abs(rgb.at(y * kWidth * 3 + x).toInt() - row[x]);
    }
    return sum / (kWidth * kHeight * 3);
}

bool curtainOnAir(const ObsApp& obs) {
    return test_support::waitUntil([&] { return nightPictureOnAir(obs, true); }, 3000);
}

bool curtainOffAir(const ObsApp& obs) {
    return test_support::waitUntil([&] { return offCurtain(obs) > 30; }, 3000);
}

int colourOnAir(const ObsApp& obs) {
    const QJsonArray rgb =
        obs.request(op("program-picture", {{"width", 16}, {"height", 9}})).value("rgb").toArray();
    if (rgb.size() != 16 * 9 * 3)
        return -1;
    int widest = 0;
    for (int pixel = 0; pixel + 2 < rgb.size(); pixel += 3) {
        const auto [low, high] =
            std::minmax({rgb.at(pixel).toInt(), rgb.at(pixel + 1).toInt(), rgb.at(pixel + 2).toInt()});
        widest = std::max(widest, high - low);
    }
    return widest;
}

bool nightPictureOnAir(const ObsApp& obs, bool closed) {
    if (closed) {
        const double off = offCurtain(obs);
        return off >= 0 && off < 12;
    }
    const int colour = colourOnAir(obs);
    return colour >= 0 && colour < 20;
}

AirSamples& AirSamples::operator+=(const AirSamples& more) {
    taken += more.taken;
    silentAuto += more.silentAuto;
    held += more.held;
    return *this;
}

AirSamples sampleAir(const ObsApp& obs, int milliseconds, const std::function<bool()>& pictureRight) {
    AirSamples samples;
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < milliseconds) {
        const bool right = pictureRight();
        const bool hold = obs.request(op("status")).value("hold").toBool(true);
        ++samples.taken;
        samples.held += hold ? 1 : 0;
        samples.silentAuto += !hold && !right ? 1 : 0;
        QThread::msleep(100);
    }
    return samples;
}

// A total over the OBS runs in this home, since obsLog joins their logs: compare it with an
// earlier value to judge one step.
int collectionClearFailures(const ObsApp& obs) {
    return static_cast<int>(obs.obsLog().count("Not all sources were cleared when clearing scene data"));
}

QJsonObject savedSource(const ObsApp& obs, const QString& name) {
    const QJsonObject collection =
        QJsonDocument::fromJson(
            test_support::readFile(obs.home() +
                                   QStringLiteral("/.config/obs-studio/basic/scenes/Untitled.json")))
            .object();
    for (const QJsonValue& source : collection.value(QStringLiteral("sources")).toArray())
        if (source.toObject().value(QStringLiteral("name")).toString() == name)
            return source.toObject();
    return {};
}

QJsonObject askForAuto(const ObsApp& obs, int timeoutMs) {
    QJsonObject answer;
    const bool granted = test_support::waitUntil(
        [&] {
            answer = obs.request(op("resume"));
            return !answer.value("hold").toBool(true);
        },
        timeoutMs);
    if (!granted)
        std::cerr << "AUTO refused: " << answer.value("autoRefused").toString().toStdString() << "\n";
    return answer;
}

// A failed ASSERT leaves this function but not the test that called it; the caller has to check
// HasFatalFailure to stop there.
void startOwned(ObsApp& obs) {
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 1, 10000));
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            const QJsonObject ownership = obs.request(op("status")).value("ownership").toObject();
            // The reason is tested as well as busy, because an unanswered request also reads as
            // not busy.
            return !ownership.value("reason").toString().isEmpty() && !ownership.value("busy").toBool();
        },
        10000));
}
