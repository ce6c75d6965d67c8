// The night curtain's source: its picture, drawn by the plug-in, and the
// image source "CH Broadcast Night Cover" that shows it as a hidden item of
// the broadcast scene.
#pragma once

#include <QString>

#include <obs.h>

namespace ch {

// Draws the curtain picture (1280x720 PNG) to path. False when it cannot be saved.
bool drawNightCurtain(const QString& path);

// Makes sure directory/night-curtain.png exists (drawn once, then reused),
// the curtain source exists with the night marker (an operator's source of
// that name is never adopted), and the scene has its item (added hidden).
// True when the scene has the curtain item.
bool prepareNightCurtain(const QString& directory, obs_scene_t* scene);

} // namespace ch
