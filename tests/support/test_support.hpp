// Small helpers shared by the plug-in's test suites.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace test_support {

// The JSON object a text holds (an empty object for anything else).
QJsonObject json(const char* text);

// Every JSON-lines record of a file (lines that are not objects are skipped).
std::vector<QJsonObject> readRecords(const QString& path);

// The records whose "event" is name, in order.
std::vector<QJsonObject> eventsNamed(const std::vector<QJsonObject>& records, const QString& name);

// The "event" names of the records, in order.
QStringList eventNames(const std::vector<QJsonObject>& records);

// Runs the Qt event loop until done() is true or timeoutMs has passed.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

// Whole file, or empty.
QByteArray readFile(const QString& path);

// Probe media as a test set-up provides them: a short silent 48 kHz WAV and
// a 1280x720 PNG of one colour. False when the file cannot be written.
bool writeSilentWav(const QString& path);
// 0.1 s of a sine at `hz` (a whole number of cycles loops without a seam:
// 750 Hz is 64 samples a cycle, 16 to an audio block of libobs).
bool writeToneWav(const QString& path, double hz, double amplitude);
bool writeColorPng(const QString& path);

// The number of descriptors this process has open.
int openDescriptorCount();

// The display of the "drawing" slot ctest gave this test, when the slots are
// displays of their own (ids "display_N" for :N, scripts/lib.sh): DISPLAY is
// set to it for the test and everything it starts. With any other slot, or
// none, DISPLAY stays as it is.
void useAssignedDisplay();

} // namespace test_support
