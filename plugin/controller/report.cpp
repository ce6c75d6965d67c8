// "Сохранить отчёт": everything a club sends when asking for help, in one
// archive: the plug-in's and the helper's logs, the newest OBS log, the
// status, the ownership document, the configuration, the versions and what
// OBS is showing. Never the overlay's capability (it is taken out of every
// file) nor the device token (the helper keeps it in the credential store
// and writes it nowhere; a key that looks like a secret is dropped from the
// configuration all the same).
#include "controller.hpp"
#include "logs/report_writer.hpp"

#include "obs/raii.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <obs-frontend-api.h>
#include <util/platform.h>

namespace ch {
namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The newest log OBS wrote (this run's).
QString newestObsLog() {
    BString logs(os_get_config_path_ptr("obs-studio/logs"));
    if (!logs)
        return {};
    const QFileInfoList found =
        QDir(QString::fromUtf8(logs.get())).entryInfoList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time);
    return found.isEmpty() ? QString() : found.first().absoluteFilePath();
}

QString frontendText(char* owned) {
    BString text(owned);
    return text ? QString::fromUtf8(text.get()) : QString();
}

// The configuration without anything that looks like a secret.
QByteArray configurationWithoutSecrets(const QByteArray& text) {
    QJsonObject config = QJsonDocument::fromJson(text).object();
    static const QRegularExpression secret(QStringLiteral("token|secret|password|capability|credential"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (const QString& key : config.keys())
        if (secret.match(key).hasMatch())
            config.remove(key);
    return QJsonDocument(config).toJson(QJsonDocument::Indented);
}

} // namespace

QString Controller::overlayAddress() const {
    return port > 0 && !capability.isEmpty() ? overlayUrl(port, capability) : QString();
}

ReportContents Controller::reportContents() const {
    QJsonObject state = status();
    state.remove(QStringLiteral("capability"));

    OBSSourceAutoRelease program = obs_frontend_get_current_scene();
    OBSSourceAutoRelease scene = broadcastScene();
    const QJsonObject about{
        {QStringLiteral("obsVersion"), QString::fromUtf8(obs_get_version_string())},
        {QStringLiteral("pluginVersion"), QStringLiteral(CH_PLUGIN_VERSION)},
        {QStringLiteral("builtForObs"), QStringLiteral(CH_REQUIRED_OBS_VERSION)},
        {QStringLiteral("sceneCollection"), frontendText(obs_frontend_get_current_scene_collection())},
        {QStringLiteral("profile"), frontendText(obs_frontend_get_current_profile())},
        {QStringLiteral("studioMode"), obs_frontend_preview_program_mode_active()},
        {QStringLiteral("programScene"),
         program ? QString::fromUtf8(obs_source_get_name(program)) : QString()},
        {QStringLiteral("broadcastScene"), scene ? QString::fromUtf8(obs_source_get_name(scene)) : QString()},
        {QStringLiteral("clubMode"), clubBindings()},
        {QStringLiteral("savedAt"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
    };

    ReportContents contents;
    contents.made = {
        {QStringLiteral("about.json"), QJsonDocument(about).toJson(QJsonDocument::Indented)},
        {QStringLiteral("status.json"), QJsonDocument(state).toJson(QJsonDocument::Indented)},
        {QStringLiteral("integration-config.json"),
         configurationWithoutSecrets(readFile(rootPath + QStringLiteral("/integration-config.json")))},
    };
    for (const char* name : {"native-ownership.json", "native.jsonl", "native.jsonl.1", "helper.jsonl",
                             "helper.jsonl.1", "helper-stderr.log", "helper-stderr.log.1"}) {
        const QString file = rootPath + QLatin1Char('/') + QLatin1String(name);
        if (QFileInfo::exists(file))
            contents.files.emplace_back(QLatin1String(name), file);
    }
    if (const QString obsLog = newestObsLog(); !obsLog.isEmpty())
        contents.files.emplace_back(QStringLiteral("obs-log/") + QFileInfo(obsLog).fileName(), obsLog);
    contents.secrets = {capability.toUtf8()};
    return contents;
}

QString Controller::saveReport(const QString& path) const {
    return writeReport(reportContents(), path);
}

bool Controller::saveReportInBackground(const QString& path) {
    if (stopped || !reports.start(reportContents(), path))
        return false;
    log(QStringLiteral("report-saving"), {{QStringLiteral("path"), path}});
    return true;
}

void Controller::reportStep() {
    std::optional<ReportWriter::Finished> finished = reports.takeFinished();
    if (!finished)
        return;
    log(QStringLiteral("report-saved"),
        {{QStringLiteral("path"), finished->error.isEmpty() ? finished->path : QString()},
         {QStringLiteral("error"), finished->error}});
    lastReport = std::move(*finished);
    ++reportsFinished;
}

} // namespace ch
