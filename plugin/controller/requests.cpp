// Command requests from the driver socket and the operator panel.
#include "controller.hpp"

#include "json_values.hpp"
#include "night/curtain.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <algorithm>

namespace ch {
namespace {

constexpr int64_t kMaxApplyPauseMs = 4000;

// Quitting through the main window runs OBS's exit event and saves the scene
// collection; QCoreApplication::quit would skip both.
void quitObs() {
    // Both calls are queued, so closing starts from the event loop and not inside the caller. The
    // application's own quit is only the fallback for when there is no main window.
    QObject* window = static_cast<QObject*>(obs_frontend_get_main_window());
    if (window)
        QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
    else if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

// Audio changes made as the operator would make them by hand.
void changeAudio(obs_source_t* source, const QJsonObject& request) {
    // The music or room source may not exist in this collection; the request then changes nothing.
    // Volume and mute are applied only if their key is present, so a request with "muted" alone
    // leaves the volume as it was.
    if (!source)
        return;
    if (request.contains(QStringLiteral("volume")))
        obs_source_set_volume(source, static_cast<float>(request.value(QStringLiteral("volume")).toDouble()));
    if (request.contains(QStringLiteral("muted")))
        obs_source_set_muted(source, request.value(QStringLiteral("muted")).toBool());
}

// Simulates an operator's change in OBS.
void manualEffect(const QJsonObject& request) {
    // An unknown target matches no branch and is ignored. A missing "visible" or "enabled" reads
    // as false, so leaving it out hides the cover or turns the filter off.
    const QString target = request.value(QStringLiteral("target")).toString();
    if (target == QLatin1String("cover")) {
        setNightCurtainVisible(request.value(QStringLiteral("visible")).toBool(false));
    } else if (target == QLatin1String("filter")) {
        OBSSourceAutoRelease scene = broadcastScene();
        OBSSourceAutoRelease filter =
            scene ? obs_source_get_filter_by_name(scene, kNightGrayscaleName) : nullptr;
        if (filter)
            obs_source_set_enabled(filter, request.value(QStringLiteral("enabled")).toBool(false));
    } else if (target == QLatin1String("music")) {
        // The temporary holds the source reference until changeAudio has returned and releases it
        // at the end of the statement.
        changeAudio(OBSSourceAutoRelease(musicSource()), request);
    } else if (target == QLatin1String("room")) {
        changeAudio(OBSSourceAutoRelease(obs_get_source_by_name(kProbeRoomName)), request);
    } else if (target == QLatin1String("program")) {
        // The operator puts another scene on program.
        const QByteArray name = request.value(QStringLiteral("scene")).toString().toUtf8();
        // The name may belong to a source that is no scene, such as an input; only a scene is put
        // on program.
        OBSSourceAutoRelease scene = obs_get_source_by_name(name.constData());
        if (scene && obs_scene_from_source(scene))
            obs_frontend_set_current_scene(scene);
    }
}

} // namespace

QJsonObject Controller::status() const {
    // -1 and an empty UUID tell the reader that there is no music source; a real volume of 0 stays
    // distinct from that.
    double volume = -1;
    QString musicUUID;
    if (OBSSourceAutoRelease music = musicSource()) {
        volume = static_cast<double>(obs_source_get_volume(music));
        musicUUID = sourceUuid(music);
    }
    // The reply carries the overlay's capability as it is, so code that passes this object on must
    // take the key out first, as saveReport does.
    return {
        {QStringLiteral("hold"), hold},
        {QStringLiteral("epoch"), epoch},
        {QStringLiteral("online"), online},
        {QStringLiteral("pid"), static_cast<double>(child.pid())},
        {QStringLiteral("attempts"), attempts},
        {QStringLiteral("pending"), static_cast<int>(queue.size())},
        {QStringLiteral("volume"), volume},
        {QStringLiteral("musicUUID"), musicUUID},
        {QStringLiteral("port"), port},
        {QStringLiteral("capability"), capability},
        {QStringLiteral("recording"), obs_frontend_recording_active()},
        {QStringLiteral("effects"), nightControls.status()},
        {QStringLiteral("completed"), ownership.completed.size()},
        {QStringLiteral("curtainOverride"), ownership.curtainOverride},
        {QStringLiteral("musicBaseline"),
         ownership.musicBaseline ? static_cast<double>(*ownership.musicBaseline) : -1.0},
        {QStringLiteral("ownership"), ownership.status()},
    };
}

// Runs one operation and answers with the status read afterwards. A refused or unknown operation
// returns no error: the caller has to look at the fields, for example "hold" after a resume.
QJsonObject Controller::request(const QJsonObject& request) {
    const QString op = request.value(QStringLiteral("op")).toString();
    // Answered before the common ending, so this operation is not logged and its reply holds the
    // code alone.
    if (op == QLatin1String("pairing-code"))
        return {{QStringLiteral("code"), statusText}};

    if (op == QLatin1String("resume")) {
        // Not before recovery has taken ownership (sources still to be set
        // up), and only once everything is durably written.
        if (online && !faulted && !journalFaulted && ownership.recoveryRan && ownership.durable()) {
            // The epoch moves on first, because both the saved ownership and the authority message
            // must carry the new value. Clearing the queue drops what was still pending from
            // before the resume, so none of it is carried into the new epoch. The save is
            // requested before the authority message is sent.
            epoch = nextEpoch(epoch);
            hold = false;
            ownership.curtainOverride = false;
            queue.clear();
            ownership.save(nightControls, epoch, true);
            send({{QStringLiteral("type"), QStringLiteral("authority")},
                  {QStringLiteral("epoch"), epoch},
                  {QStringLiteral("hold"), false}});
            log(QStringLiteral("operator-resume"));
        }
    } else if (op == QLatin1String("hold")) {
        latch(QStringLiteral("operator-HOLD"));
    } else if (op == QLatin1String("journal-delay")) {
        ownership.journal.delay(readInteger(request.value(QStringLiteral("milliseconds")), 0));
    } else if (op == QLatin1String("pause-apply")) {
        // An absolute deadline, so a second request replaces the first pause and does not add to
        // it.
        applyPausedUntilMs =
            nowMs() + clampedMilliseconds(request.value(QStringLiteral("milliseconds")), kMaxApplyPauseMs);
    } else if (op == QLatin1String("journal-fail")) {
        ownership.journal.failNext();
    } else if (op == QLatin1String("fixture")) {
        // The whole request is passed on, "op" included; inserting "type" overwrites one the
        // caller may have sent.
        QJsonObject fixture = request;
        fixture.insert(QStringLiteral("type"), QStringLiteral("fixture"));
        send(fixture);
    } else if (op == QLatin1String("manual")) {
        // As the operator would move the fader: the watchers see it.
        if (OBSSourceAutoRelease music = musicSource())
            obs_source_set_volume(music,
                                  static_cast<float>(request.value(QStringLiteral("volume")).toDouble(0)));
    } else if (op == QLatin1String("manual-effect")) {
        manualEffect(request);
    } else if (op == QLatin1String("prepare")) {
        prepareAll();
    } else if (op == QLatin1String("visible")) {
        setGraphicVisible(request.value(QStringLiteral("value")).toBool(false));
    } else if (op == QLatin1String("reload")) {
        reloadGraphic();
    } else if (op == QLatin1String("kill")) {
        child.stop(ChildStop::Kill);
    } else if (op == QLatin1String("hang")) {
        child.stop(ChildStop::Hang);
    } else if (op == QLatin1String("restart")) {
        // While the child runs this does nothing, so a repeated restart can't launch a second one.
        // The attempt count returns to 0 before the launch, so earlier failures don't count
        // against the operator's retry.
        if (!child.running()) {
            latch(QStringLiteral("operator-retry"));
            attempts = 0;
            launch();
        }
    } else if (op == QLatin1String("record")) {
        obs_frontend_recording_start();
    } else if (op == QLatin1String("stop-record")) {
        obs_frontend_recording_stop();
    } else if (op == QLatin1String("quit")) {
        // The delay lets this call return its status before OBS starts to close. With the
        // controller as the timer's context, the quit is dropped if the controller is destroyed
        // first.
        QTimer::singleShot(100, Qt::PreciseTimer, this, [] { quitObs(); });
    }
    // Unknown operations are logged too. The status is built last, so it shows what the branch
    // above changed directly; work that was only queued or timed, such as quitting, isn't in it
    // yet.
    log(QStringLiteral("driver"), {{QStringLiteral("op"), op}});
    return status();
}

} // namespace ch
