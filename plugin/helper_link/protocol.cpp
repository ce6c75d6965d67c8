#include "protocol.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdlib>

namespace ch {

QJsonObject parseObject(const QByteArray& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

Framed frameLines(QByteArray& buffer, const QByteArray& incoming) {
    Framed result;
    buffer.append(incoming);
    if (buffer.size() > kMaxPendingBytes) {
        buffer.clear();
        result.oversize = true;
        return result;
    }
    // A round full of one repeated line (a helper's heartbeats) is parsed once.
    QByteArray previousLine;
    QJsonObject previousObject;
    int start = 0;
    for (int end = buffer.indexOf('\n', start); end >= 0; end = buffer.indexOf('\n', start)) {
        // A view into the buffer: the line is parsed without being copied.
        const QByteArray line = QByteArray::fromRawData(buffer.constData() + start, end - start);
        if (previousLine.isNull() || line != previousLine) {
            previousLine = QByteArray(line.constData(), line.size());
            previousObject = parseObject(line);
        }
        result.messages.push_back(previousObject);
        start = end + 1;
    }
    buffer.remove(0, start);
    return result;
}

namespace {

QString socketFileName(const QString& root) {
    const QByteArray digest = QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("ch-broadcast-") + QString::fromLatin1(digest.left(20)) + QStringLiteral(".sock");
}

} // namespace

QString driverSocketPath(const QString& root) {
    const QString beside = root + QStringLiteral("/native.sock");
    if (beside.toUtf8().size() <= 100)
        return beside;
    return QStringLiteral("/tmp/") + socketFileName(root);
}

QString privateDriverSocketPath(const QString& root) {
    // Qt gives the runtime directory only when it belongs to this user and
    // no one else may enter it.
    QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty() || (directory + QStringLiteral("/x")).toUtf8().size() + 38 > 100) {
        QByteArray made = QDir::tempPath().toUtf8() + "/ch-broadcast-XXXXXX";
        if (!::mkdtemp(made.data())) // mode 0700
            return {};
        directory = QString::fromUtf8(made);
    }
    return directory + QLatin1Char('/') + socketFileName(root);
}

QString backendHoldReason(const QString& requested) {
    static const char* const kToldApart[] = {
        "helper-write-failed", "helper-module-unavailable", "helper-credential-store-unavailable",
        "helper-worker-stuck", "backend-unreachable",       "backend-clock-off",
        "backend-link-slow",   "backend-state-late",
    };
    for (const char* reason : kToldApart)
        if (requested == QLatin1String(reason))
            return requested;
    return QStringLiteral("backend-authorization-unavailable");
}

QJsonObject authorityMessage(int32_t epoch, bool hold) {
    return {{QStringLiteral("type"), QStringLiteral("authority")},
            {QStringLiteral("epoch"), epoch},
            {QStringLiteral("hold"), hold}};
}

} // namespace ch
