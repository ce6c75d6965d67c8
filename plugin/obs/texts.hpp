// The module's texts in the language OBS shows (data/locale/<locale>.ini,
// English where a text is missing); a key without any text reads as itself.
#pragma once

#include <obs-module.h>

#include <QString>

namespace ch {

inline QString moduleText(const QString& key) {
    return QString::fromUtf8(obs_module_text(key.toUtf8().constData()));
}

} // namespace ch
