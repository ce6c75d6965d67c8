#include "test_support.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <QColor>
#include <QCoreApplication>
#include <QDataStream>
#include <QImage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

namespace test_support {

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

std::vector<QJsonObject> readRecords(const QString& path) {
    std::vector<QJsonObject> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A closing newline leaves an empty last piece; it parses to a null document and is
        // skipped, as is a line cut off halfway.
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            records.push_back(document.object());
    }
    return records;
}

std::vector<QJsonObject> eventsNamed(const std::vector<QJsonObject>& records, const QString& name) {
    std::vector<QJsonObject> named;
    for (const QJsonObject& record : records)
        if (record.value(QStringLiteral("event")).toString() == name)
            named.push_back(record);
    return named;
}

QStringList eventNames(const std::vector<QJsonObject>& records) {
    QStringList names;
    for (const QJsonObject& record : records)
        names << record.value(QStringLiteral("event")).toString();
    return names;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so it runs at least once, even with a timeout of
    // 0.
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeSilentWav(const QString& path) {
    return writeToneWav(path, 0, 0);
}

bool writeToneWav(const QString& path, double hz, double amplitude) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 samples = 4800, rate = 48000;
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (quint32 i = 0; i < samples; ++i)
        out << qint16(std::lround(32767.0 * amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return out.status() == QDataStream::Ok;
}

bool writeColorPng(const QString& path) {
    QImage image(1280, 720, QImage::Format_RGB32);
    image.fill(QColor(40, 160, 90));
    return image.save(path);
}

int openDescriptorCount() {
    // Without QDir::System, descriptors of sockets, pipes and devices would drop out of the count.
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

void useAssignedDisplay() {
    const char* count = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
    const int groups = count ? std::atoi(count) : 0;
    for (int i = 0; i < groups; ++i) {
        const std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(i);
        const char* type = std::getenv(group.c_str());
        const char* slot = std::getenv((group + "_DRAWING").c_str());
        if (!type || std::string(type) != "drawing" || !slot)
            continue;
        // "id:display_99,slots:1"
        const QString id = QString::fromUtf8(slot).section(QLatin1Char(','), 0, 0);
        const QString prefix = QStringLiteral("id:display_");
        if (!id.startsWith(prefix))
            continue;
        bool number = false;
        const uint display = id.mid(prefix.size()).toUInt(&number);
        if (number)
            setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    }
}

} // namespace test_support
