#include "pairing.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace ch {

ForgottenConfig withoutPairedGame(const QByteArray& configText) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(configText, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    QJsonObject config = document.object();
    const QJsonValue url = config.value(QStringLiteral("backendURL"));
    if (!url.isString() || url.toString().isEmpty())
        return {};
    if (!config.contains(QStringLiteral("gameId")))
        return {ForgetGame::NotPaired, {}};
    config.remove(QStringLiteral("gameId"));
    return {ForgetGame::Forgotten, QJsonDocument(config).toJson(QJsonDocument::Indented)};
}

ForgetGame forgetPairedGame(const QString& root) {
    const QString path = root + QStringLiteral("/integration-config.json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ForgetGame::NoBackend;
    const ForgottenConfig forgotten = withoutPairedGame(file.readAll());
    file.close();
    if (forgotten.result != ForgetGame::Forgotten)
        return forgotten.result;
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(forgotten.text) != forgotten.text.size() ||
        !out.flush() || !out.commit())
        return ForgetGame::WriteFailed;
    return ForgetGame::Forgotten;
}

QString forgetGameCode(ForgetGame result) {
    switch (result) {
    case ForgetGame::Forgotten:
        return QStringLiteral("forgotten");
    case ForgetGame::NotPaired:
        return QStringLiteral("not-paired");
    case ForgetGame::NoBackend:
        return QStringLiteral("no-backend");
    case ForgetGame::WriteFailed:
        return QStringLiteral("write-failed");
    }
    return QString();
}

} // namespace ch
