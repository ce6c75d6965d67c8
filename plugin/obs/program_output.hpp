// What OBS sends out: the source on its program output.
#pragma once

#include <obs.hpp>

namespace ch {

// The source on air: the active source of the transition on output channel
// 0 (the destination while a transition runs), or the source on that channel
// when it is not a transition. Null when nothing is on air.
OBSSourceAutoRelease programSource();

// The source on air is a private copy of the scene: what OBS's studio mode
// puts on program when it duplicates scenes. Sources are shared with the
// original, the scene's items and filters are not.
bool isPrivateCopyOf(obs_source_t* program, obs_source_t* scene);

} // namespace ch
