// What OBS sends out: the source on its program output.
#pragma once

#include <obs.hpp>

namespace ch {

// The source on air: the active source of the transition on output channel
// 0 (the destination while a transition runs), or the source on that channel
// when it is not a transition. Null when nothing is on air.
OBSSourceAutoRelease programSource();

// A transition on output channel 0 is still on its way (a fade running, the
// T-bar left part-way): its destination is not yet what goes on air alone.
bool transitionInProgress();

// A source with a picture sits on an output channel other than 0: libobs
// draws channels 1 to 63 over the program (downstream keyers use 7 and up).
bool otherOutputChannelDraws();

// The source on air is a private copy of the scene: what OBS's studio mode
// puts on program when it duplicates scenes. Sources are shared with the
// original, the scene's items and filters are not.
bool isPrivateCopyOf(obs_source_t* program, obs_source_t* scene);

// Every item of the scene shows a public source: a copy studio mode made
// with references to the original's sources (its default), not one with
// private copies of them ("duplicate sources" on), whose audio and pictures
// no longer follow what is set on the originals.
bool showsPublicSourcesOnly(obs_source_t* scene);

} // namespace ch
