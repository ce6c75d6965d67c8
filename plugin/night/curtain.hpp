// The night curtain in use: a full-frame picture drawn by the plug-in, shown
// by the image source "CH Broadcast Night Cover" as a hidden item of the
// broadcast scene until the night or the privacy cover needs it (the source
// itself is made with the other sources, sources/curtain_source.hpp).
#pragma once

#include "obs/program_frames.hpp"

#include <QString>

#include <obs.hpp>

namespace ch {

// Studio mode's private copy of the broadcast scene when it is on program
// and can carry the night: it shows the scene's own sources (OBS's default,
// without "duplicate sources"), the curtain's item among them, and has the
// grayscale filter (copied with the scene's filters). What the plug-in sets
// on the broadcast scene's items and filter it sets on this copy too, and
// the next copy OBS makes at a transition is made from the scene as set.
// Null when the program shows anything else.
OBSSourceAutoRelease nightProgramCopy();

// What goes on air for the broadcast scene: the scene itself on program, or
// nightProgramCopy(); null when neither is on program.
OBSSourceAutoRelease nightSceneOnProgram();

// The curtain may be used: ours, showing our picture, unfiltered, enabled,
// at its drawn size, and in club mode placed exactly over the program output
// (the broadcast scene itself being what OBS sends out).
bool nightCurtainReady();

// A source of the curtain's name exists and is the plug-in's own (an
// operator's source of that name is never taken for it).
bool nightCurtainOwned();

// The curtain item in the broadcast scene is visible.
bool nightCurtainVisible();

// No visible item of the broadcast scene (of its copy, when that is on
// program) draws a picture over the curtain item (false without one).
bool nightCurtainOnTop();

// The canvas as the curtain item draws the curtain's picture (the file its
// source shows) on it, scaled to width × height; invalid without the item.
SmallPicture nightCurtainPicture(int width, int height);

// nightCurtainPicture kept while the curtain's file (its path, size and
// modification time), the item's placement and the canvas stay as they
// were: each night's cover asks for it, and drawing it takes a few
// milliseconds of OBS's user-interface thread.
class CurtainPictures {
public:
    SmallPicture picture(int width, int height);

private:
    QString placement;
    SmallPicture kept;
};

// Shows (raised to the top first) or hides the curtain item of the broadcast
// scene and of nightProgramCopy(); true when their visibility now equals
// the request.
bool setNightCurtainVisible(bool visible);

} // namespace ch
