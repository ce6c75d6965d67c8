// Adding the plug-in's items to a scene without touching the operator's
// selection.
#pragma once

#include <obs.h>

namespace ch {

// obs_scene_add, with every item of the scene (groups' items included)
// selected afterwards exactly as before and the new item not selected. OBS's
// window selects each item added to a scene and deselects the others, as if
// the operator had picked it: the plug-in's hidden curtain would stay
// selected, its box and handles drawn over the preview in every frame, and
// whatever the operator had selected would be lost. Returns the new item
// (owned by the scene), or null.
obs_sceneitem_t* addKeepingSelection(obs_scene_t* scene, obs_source_t* source);

} // namespace ch
