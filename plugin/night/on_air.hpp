// Whether the night the plug-in has put on reaches what OBS sends out (its
// program output), as plain data: the facts are read from OBS by
// NightControls::onAir, the decision is made here.
#pragma once

#include <QString>

namespace ch {

// What the plug-in has put on for the audience and must stay on air.
enum class NightCover {
    None,      // by day: nothing to keep on air
    Curtain,   // a closed night or the privacy cover
    Grayscale, // an open night
};

// What goes on air, as read from OBS.
struct OnAirFacts {
    // The program output shows the broadcast scene itself (output channel
    // 0, or the active source of the transition on it), or studio mode's
    // copy of it that the plug-in sets as it sets the scene.
    bool programIsBroadcastScene = false;
    // The program output shows a private copy of the broadcast scene that
    // cannot carry the night: made with copies of the scene's sources
    // (studio mode's "duplicate sources"), or before the plug-in's grayscale
    // filter was on the scene. What the plug-in sets does not reach it.
    bool programIsCopy = false;
    // A transition on the program has not ended (a fade, the T-bar): what
    // goes out is part of both scenes, which the picture judges once it ends.
    bool transitionRunning = false;
    // A source with a picture on an output channel above the program's.
    bool otherChannelDraws = false;
    bool curtainVisible = false;
    bool grayscaleOn = false;
    // No visible item of the broadcast scene is drawn over the curtain.
    bool curtainOnTop = false;
    // The curtain may still be used as a cover: our picture at its drawn
    // size, unfiltered, enabled, drawn plainly (normal blending, no show or
    // hide transition) and placed over the whole canvas.
    bool curtainReady = false;
};

// Why the program output does not show what it must, as a HOLD reason;
// empty when it does. A copy of the scene on program that cannot carry the
// night is a fault by day too: no night could be put on air while it is
// there. What the operator changes
// by hand on the curtain and the filter is not judged here: the watches
// report it as the operator's change.
QString onAirFault(NightCover cover, const OnAirFacts& facts);

// The operator has taken the cover over by hand (the curtain hidden at a
// closed night, the grayscale turned off at an open one): a watched setting
// of theirs, which holds as their change; the picture is not held against
// it, and AUTO puts the night back.
bool operatorHoldsCover(NightCover cover, const OnAirFacts& facts);

// Why the program's picture does not show the night when the frames say so
// (offAir) or no frame comes (unread), naming the cause the facts show
// where they show one; empty when the picture is on air.
QString pictureFault(const OnAirFacts& facts, bool offAir, bool unread);

} // namespace ch
