#include "protocol.hpp"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ch {

// Valid JSON such as [1] also gives an empty object, so a caller cannot tell it from a literal {}
// or a broken line.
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
    // Checked before splitting, so complete lines count too: 65536 bytes are still parsed, 65537
    // are dropped.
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
    // Removed once, after the loop, because the views and start refer to the unshifted buffer.
    // With two lines of {} and then an unfinished one, start goes 0, 3, 6 and 6 bytes go.
    buffer.remove(0, start);
    return result;
}

QString driverSocketPath(const QString& root) {
    const QString beside = root + QStringLiteral("/native.sock");
    if (beside.toUtf8().size() <= 100)
        return beside;
    const QByteArray digest = QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("/tmp/ch-broadcast-") + QString::fromLatin1(digest.left(20)) +
           QStringLiteral(".sock");
}

} // namespace ch
