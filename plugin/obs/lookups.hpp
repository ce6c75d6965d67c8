// Small questions asked of libobs sources, look-ups by UUID text, and the
// hotkey registered under a name.
#pragma once

#include <QString>

#include <obs.hpp>

namespace ch {

// The source outputs audio (null: false).
bool hasAudio(const obs_source_t* source);

// An input (not a scene, filter or transition) that outputs audio.
bool isAudioInput(const obs_source_t* source);

// The source with that UUID; null for an empty or malformed one.
OBSSourceAutoRelease sourceByUuid(const QString& uuid);

// The source's UUID as text; empty for null.
QString sourceUuid(const obs_source_t* source);

// The hotkey OBS knows by that name, or OBS_INVALID_HOTKEY_ID.
obs_hotkey_id hotkeyNamed(const char* name);

} // namespace ch
