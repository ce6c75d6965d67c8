#include "lookups.hpp"

#include "obs-compat.hpp"

namespace ch {

bool hasAudio(const obs_source_t* source) {
    return source && (obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO) != 0;
}

bool isAudioInput(const obs_source_t* source) {
    return hasAudio(source) && obs_source_get_type(source) == OBS_SOURCE_TYPE_INPUT;
}

OBSSourceAutoRelease sourceByUuid(const QString& uuid) {
    if (uuid.isEmpty())
        return nullptr;
    return ch_compat::sourceByUuid(uuid.toUtf8().constData());
}

QString sourceUuid(const obs_source_t* source) {
    if (!source)
        return {};
    const char* uuid = obs_source_get_uuid(source);
    return uuid ? QString::fromUtf8(uuid) : QString();
}

} // namespace ch
