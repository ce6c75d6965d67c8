/*
 * Answers questions about libobs sources and finds sources by UUID and hotkeys by name, keeping no
 * state between calls. Callers see UUIDs only as Qt strings; the conversion to and from UTF-8
 * happens here.
 */
#include "lookups.hpp"

#include "obs-compat.hpp"

#include <cstring>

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
    // The UTF-8 temporary lives until the call returns; the wrapper then owns the reference it is
    // given.
    return ch_compat::sourceByUuid(uuid.toUtf8().constData());
}

QString sourceUuid(const obs_source_t* source) {
    if (!source)
        return {};
    const char* uuid = obs_source_get_uuid(source);
    return uuid ? QString::fromUtf8(uuid) : QString();
}

obs_hotkey_id hotkeyNamed(const char* name) {
    struct Search {
        const char* name;
        obs_hotkey_id id = OBS_INVALID_HOTKEY_ID;
    } search{name};
    obs_enum_hotkeys(
        [](void* data, obs_hotkey_id id, obs_hotkey_t* key) {
            auto* wanted = static_cast<Search*>(data);
            if (std::strcmp(obs_hotkey_get_name(key), wanted->name) != 0)
                return true;
            wanted->id = id;
            // Ends the enumeration, so the first hotkey of that name wins.
            return false;
        },
        &search);
    return search.id;
}

} // namespace ch
