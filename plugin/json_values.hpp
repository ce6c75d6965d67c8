// Reading typed values out of JSON that came from outside the process.
#pragma once

#include <QJsonValue>

#include <cstdint>
#include <optional>

namespace ch {

// An integer-valued JSON number (5 and 5.0 alike) in the 32-bit range, else
// nothing (or fallback).
std::optional<int32_t> readInteger(const QJsonValue& value);
int32_t readInteger(const QJsonValue& value, int32_t fallback);

// A number of milliseconds clamped to 0..max; NaN, infinities and anything
// that is not a number read as 0 or the nearer bound, never out of range.
int64_t clampedMilliseconds(const QJsonValue& value, int64_t max);

} // namespace ch
