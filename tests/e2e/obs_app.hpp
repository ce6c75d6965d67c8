// The real OBS app in a fresh, sandboxed OBS home with the installed plug-in,
// on the X display of the test run.
#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <vector>

#include <obs-config.h>

class ObsApp {
public:
    // presetRoot: a CH_BROADCAST_PROBE_ROOT to start OBS with, or empty for
    // the module's own config directory.
    enum class Plugin { Installed, Absent };
    explicit ObsApp(QString presetRoot = {}, Plugin plugin = Plugin::Installed);
    ~ObsApp();

    void setEnv(const QString& name, const QString& value) { env.insert(name, value); }
    // Runs OBS (and so its helper) under libfaketime: their wall clock is the
    // real one moved by the offset written in offsetFile ("+0", "+20", "-5":
    // seconds; read again at most once a second), their monotonic clock the
    // real one. False when libfaketime is not installed.
    bool useWallClockOffset(const QString& offsetFile);

    // The scene collection OBS opens (Untitled.json): set before start, read
    // after OBS has saved it.
    void setSceneCollection(const QByteArray& json);
    // The canvas (base and output size) and frame rate, set before start. The
    // tests draw a small canvas (the software renderer's cost grows with its
    // pixels); where the size is the point, the club's 1280x720. The frame
    // rate stays OBS's usual 30: libobs destroys released sources on its
    // video thread, and at 10 frames a second OBS 32.2 found the probe's
    // sources still alive when it cleared a scene collection and never
    // finished the switch.
    static constexpr int kSmallCanvasWidth = 640;
    static constexpr int kSmallCanvasHeight = 360;
    static constexpr int kSmallCanvasFps = 30;
    void setCanvas(int width, int height, int fps);
    // OBS's preview (off unless set before start; the benchmarks measure
    // OBS as an operator sees it).
    void setPreview(bool enabled);
    // OBS's theme (set before start): its light one, or its default dark one.
    void setLightTheme(bool light);
    QByteArray sceneCollection() const;
    QString scenesFolder() const;

    // Starts OBS and waits until the controller has started (or failed to);
    // without the plug-in, until OBS has finished starting.
    bool start(int timeoutMs = 30000);
    // Closes OBS as a user does (its main window, through the driver socket;
    // SIGINT when the plug-in does not answer): OBS runs its exit event and
    // unloads.
    bool stop(int timeoutMs = 30000);
    bool waitForExit(int timeoutMs);
    // SIGKILL, as a crash or a power cut would end OBS.
    void kill();
    int exitCode() const { return process.exitCode(); }
    qint64 pid() const { return process.processId(); }

    QString home() const { return homeDir.path(); }
    // The file of the user's own settings (language, profile, scene
    // collection, the main window's layout): user.ini from OBS 31 on,
    // global.ini before.
    QString userSettingsFile() const {
        return home() + (LIBOBS_API_MAJOR_VER >= 31 ? QStringLiteral("/.config/obs-studio/user.ini")
                                                    : QStringLiteral("/.config/obs-studio/global.ini"));
    }
    QString root() const;
    QString driverSocket() const;
    std::vector<QJsonObject> records() const;
    int count(const char* event) const;
    bool waitForEvent(const char* event, int times, int timeoutMs) const;
    QByteArray obsLog() const;
    // For a report when OBS stops answering: whether it still runs, how it
    // ended (exit code or signal), the end of its own output, and the stacks
    // of its threads (gdb: attached while it runs, or from its core file
    // when it crashed with core dumps allowed). Keeps OBS's home for a look.
    QString diagnosis();
    // When OBS crashed after the plug-in had unloaded and the crashing
    // thread's stack (from its core file) holds no frame of the plug-in's
    // nor an unnamed one: that stack, as the evidence that the crash is OBS's
    // own exit. Empty otherwise.
    QString ownExitCrash() const;

    // One request on the driver socket; the reply, or an empty object.
    QJsonObject request(const QJsonObject& request) const;
    // The status once start-up recovery has given the ownership its reason
    // (after the helper's "ready"), or an empty object after the time-out.
    QJsonObject statusOnceOwned(int timeoutMs = 10000) const;

private:
    // global.ini (and user.ini from OBS 31 on) with the preview and theme set.
    void writeGlobalSettings();

    bool previewEnabled = false;
    bool lightTheme = false;
    QTemporaryDir homeDir;
    QString presetRoot;
    Plugin plugin;
    QProcessEnvironment env;
    QProcess process;
    QElapsedTimer startedAt;
};

// One driver request: {"op": name, fields...}.
QJsonObject op(const char* name, QJsonObject fields = {});
// A fixture handed to the helper in fixture mode, the overlay state left as it is.
QJsonObject fixture(QJsonObject fields);
// The reasons of OBS's "hold" records so far, oldest first.
QStringList holdReasons(const ObsApp& obs);
// How far what OBS sends out is from the night curtain's picture: the mean
// difference per colour channel (0–255) between one small frame of the
// program output and the curtain file of OBS's root scaled to the same size;
// -1 when OBS gave no frame.
double offCurtain(const ObsApp& obs);
// The program output shows the curtain (waiting a few frames after a
// change), or clearly something else.
bool curtainOnAir(const ObsApp& obs);
bool curtainOffAir(const ObsApp& obs);
// The widest spread between the colour channels of one pixel of a small
// frame of what OBS sends out: 0 for a grey picture, -1 without a frame.
int colourOnAir(const ObsApp& obs);
// What goes out now is the night's picture: the curtain at a closed night,
// a grey picture at an open one.
bool nightPictureOnAir(const ObsApp& obs, bool closed);

// What went out while the dock said what, sampled every 100 ms: samples in
// AUTO whose picture failed the check (a silent AUTO), and samples in HOLD.
struct AirSamples {
    int taken = 0;
    int silentAuto = 0;
    int held = 0;
    AirSamples& operator+=(const AirSamples& more);
};
AirSamples sampleAir(const ObsApp& obs, int milliseconds, const std::function<bool()>& pictureRight);

// OBS 32.2 sometimes cannot clear a scene collection it leaves (its own race
// between its threads, seen with busy cores; the plug-in keeps no strong
// reference, which the in-process suite checks): it logs this and, until it
// is restarted, sends no frontend event and saves nothing. How many times
// OBS's logs say so.
int collectionClearFailures(const ObsApp& obs);
// The source of that name in the scene collection as OBS last saved it
// (basic/scenes/Untitled.json); empty when there is none.
QJsonObject savedSource(const ObsApp& obs, const QString& name);

// Asks for AUTO until it is granted (at most timeoutMs: on a busy machine
// the helper may still be starting); the last answer. A refusal to the end
// is printed with its reason.
QJsonObject askForAuto(const ObsApp& obs, int timeoutMs = 5000);
// Starts OBS on a fresh root and waits until its first recovery is done and
// written (AUTO can be granted from then on); a test failure otherwise.
void startOwned(ObsApp& obs);
