/*
 * Decides at load time whether the running OBS is accepted and which directory is the root. The
 * chosen root is kept in an environment variable, which finishedLoading reads later, so
 * bootstrapRoot has to run before that event.
 */
#include "bootstrap.hpp"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUuid>

#include <cstring>

namespace ch {

bool obsVersionAccepted(const char* running, const char* required) {
    return running && required && std::strcmp(running, required) == 0;
}

QString obsVersionWarning(const char* required) {
    return QStringLiteral("Corvidhall pilot requires OBS %1").arg(QString::fromUtf8(required));
}

QJsonObject freshIntegrationConfig(const QString& backendURL) {
    QJsonObject config;
    config.insert(QStringLiteral("backendURL"), backendURL);
    config.insert(QStringLiteral("layout"), QStringLiteral("player-row-v1"));
    // The account name is random for each new configuration. Writing the file again would change
    // it, which is why an existing file must be left alone.
    config.insert(QStringLiteral("keychainAccount"),
                  QStringLiteral("device-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    config.insert(QStringLiteral("bindings"), QJsonObject());
    return config;
}

bool writeIntegrationConfigIfMissing(const QString& root, const QString& backendURL) {
    const QString path = root + QStringLiteral("/integration-config.json");
    if (QFile::exists(path))
        return true;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QJsonDocument(freshIntegrationConfig(backendURL)).toJson(QJsonDocument::Indented);
    // Returning without a commit discards the temporary file, so a short write leaves no partial
    // configuration that a later start would take for an existing one.
    if (file.write(text) != text.size())
        return false;
    return file.commit();
}

QString bootstrapRoot(const std::function<QString()>& askConfigPath, const QString& backendURL) {
    const QByteArray preset = qgetenv(kRootVariable);
    // A variable set to an empty string counts as unset. With a preset root neither the directory
    // nor the configuration is created here.
    if (preset.isEmpty()) {
        const QString configPath = askConfigPath();
        if (configPath.isEmpty())
            return {};
        if (!QDir().mkpath(configPath))
            return {};
        qputenv(kRootVariable, configPath.toUtf8());
        if (!writeIntegrationConfigIfMissing(configPath, backendURL))
            return {};
    }
    return QString::fromUtf8(qgetenv(kRootVariable));
}

} // namespace ch
