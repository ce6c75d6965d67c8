// The controller's clock: wall-clock milliseconds since the Unix epoch (the
// helper's "due" and "expires" times are on the same clock).
#pragma once

#include <QDateTime>

#include <cstdint>

namespace ch {

inline int64_t nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace ch
