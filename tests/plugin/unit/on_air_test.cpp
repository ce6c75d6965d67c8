// What must stay on air for the night the plug-in put on, and what HOLD
// reason each way of losing it gives.
#include "night/on_air.hpp"

#include <gtest/gtest.h>

using ch::NightCover;
using ch::OnAirFacts;

namespace {

// Everything as it should be: the broadcast scene itself on program, the
// curtain shown on top and ready.
OnAirFacts allOnAir() {
    // Starting from a faultless state means a row's reason comes from its own change.
    // programIsCopy keeps its default, which has to be false, since a copy on program is a fault
    // even by day.
    OnAirFacts facts;
    facts.programIsBroadcastScene = true;
    facts.curtainVisible = true;
    facts.curtainOnTop = true;
    facts.curtainReady = true;
    return facts;
}

} // namespace

TEST(OnAir, EachWayOfLosingTheNightHasItsReason) {
    struct Case {
        const char* what;
        NightCover cover;
        void (*change)(OnAirFacts&);
        const char* reason;
    } cases[] = {
        {"closed night on air", NightCover::Curtain, [](OnAirFacts&) {}, ""},
        {"open night on air", NightCover::Grayscale, [](OnAirFacts&) {}, ""},
        {"day: nothing to keep", NightCover::None, [](OnAirFacts& f) { f = OnAirFacts{}; }, ""},
        {"day, another scene on program", NightCover::None,
         [](OnAirFacts& f) { f.programIsBroadcastScene = false; }, ""},
        {"day, studio mode's copy on program", NightCover::None,
         [](OnAirFacts& f) {
             f.programIsBroadcastScene = false;
             f.programIsCopy = true;
         },
         "studio-mode-program-copy"},
        {"closed night, studio mode's copy", NightCover::Curtain,
         [](OnAirFacts& f) {
             f.programIsBroadcastScene = false;
             f.programIsCopy = true;
         },
         "studio-mode-program-copy"},
        {"closed night, another scene", NightCover::Curtain,
         [](OnAirFacts& f) { f.programIsBroadcastScene = false; }, "night-program-other-scene"},
        {"open night, another scene", NightCover::Grayscale,
         [](OnAirFacts& f) { f.programIsBroadcastScene = false; }, "night-program-other-scene"},
        {"open night, the curtain's state does not matter", NightCover::Grayscale,
         [](OnAirFacts& f) {
             f.curtainVisible = false;
             f.curtainOnTop = false;
             f.curtainReady = false;
         },
         ""},
        {"closed night, curtain hidden by the operator's hand (its own HOLD)", NightCover::Curtain,
         [](OnAirFacts& f) {
             f.curtainVisible = false;
             f.curtainOnTop = false;
             f.curtainReady = false;
         },
         ""},
        {"closed night, an item over the curtain", NightCover::Curtain,
         [](OnAirFacts& f) { f.curtainOnTop = false; }, "night-item-over-curtain"},
        {"closed night, curtain filtered, moved or the canvas resized", NightCover::Curtain,
         [](OnAirFacts& f) { f.curtainReady = false; }, "night-curtain-changed"},
        {"open night, a transition into the scene under way: judged on the picture once it ends",
         NightCover::Grayscale, [](OnAirFacts& f) { f.transitionRunning = true; }, ""},
        {"closed night, a picture on another channel: the picture judges it", NightCover::Curtain,
         [](OnAirFacts& f) { f.otherChannelDraws = true; }, ""},
        {"another scene is named before what the scene shows", NightCover::Curtain,
         [](OnAirFacts& f) {
             f.programIsBroadcastScene = false;
             f.curtainOnTop = false;
         },
         "night-program-other-scene"},
    };
    for (const Case& c : cases) {
        OnAirFacts facts = allOnAir();
        c.change(facts);
        EXPECT_EQ(ch::onAirFault(c.cover, facts).toStdString(), c.reason) << c.what;
    }
}

TEST(OnAir, APictureOffAirNamesTheCauseTheFactsShow) {
    OnAirFacts facts = allOnAir();
    EXPECT_EQ(ch::pictureFault(facts, false, false), QString());
    EXPECT_EQ(ch::pictureFault(facts, true, false), "night-not-on-air");
    EXPECT_EQ(ch::pictureFault(facts, false, true), "night-picture-unread");
    facts.otherChannelDraws = true;
    EXPECT_EQ(ch::pictureFault(facts, false, false), QString())
        << "a keyer's picture that leaves the night be";
    EXPECT_EQ(ch::pictureFault(facts, true, false), "night-output-channel");
}

TEST(OnAir, TheOperatorHoldsTheCoverTheyTookOff) {
    OnAirFacts facts = allOnAir();
    facts.grayscaleOn = true;
    EXPECT_FALSE(ch::operatorHoldsCover(NightCover::Curtain, facts));
    EXPECT_FALSE(ch::operatorHoldsCover(NightCover::Grayscale, facts));
    EXPECT_FALSE(ch::operatorHoldsCover(NightCover::None, OnAirFacts{}));
    facts.curtainVisible = false;
    EXPECT_TRUE(ch::operatorHoldsCover(NightCover::Curtain, facts)) << "the curtain hidden at a closed night";
    EXPECT_FALSE(ch::operatorHoldsCover(NightCover::Grayscale, facts)) << "an open night needs no curtain";
    facts.grayscaleOn = false;
    EXPECT_TRUE(ch::operatorHoldsCover(NightCover::Grayscale, facts)) << "the grayscale off at an open night";
}
