// Whether a small frame shows the night, and when a mismatch becomes a
// fault: the frames here are made as OBS's output would give them.
#include "night/picture_judge.hpp"

#include <gtest/gtest.h>

#include <functional>

using ch::NightCover;
using ch::PictureWatch;
using ch::SmallPicture;
using WatchVerdict = ch::PictureWatch::Verdict;

namespace {

SmallPicture filled(const std::function<void(int x, int y, uint8_t* rgb)>& paint) {
    SmallPicture picture{ch::kJudgedWidth, ch::kJudgedHeight, {}};
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            paint(x, y, &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3]);
    return picture;
}

// A dark gradient, as the curtain is.
SmallPicture curtain() {
    return filled([](int x, int y, uint8_t* rgb) {
        rgb[0] = static_cast<uint8_t>(0x10 + x / 2);
        rgb[1] = static_cast<uint8_t>(0x18 + y);
        rgb[2] = static_cast<uint8_t>(0x30 + x / 3);
    });
}

// The curtain with the pixels inside a box changed by paint.
SmallPicture curtainWith(int x0, int y0, int x1, int y1, const std::function<void(uint8_t*)>& paint) {
    SmallPicture picture = curtain();
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            paint(&picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3]);
    return picture;
}

void camera(uint8_t* rgb) {
    rgb[0] = 0xd0;
    rgb[1] = 0x80;
    rgb[2] = 0x40;
}

} // namespace

TEST(PictureJudge, AFrameShowsTheCoverOrNot) {
    const SmallPicture reference = curtain();
    struct Case {
        const char* what;
        NightCover cover;
        SmallPicture frame;
        bool shows;
    } cases[] = {
        {"the curtain itself", NightCover::Curtain, curtain(), true},
        {"the curtain a few steps off everywhere (another scaler, YUV)", NightCover::Curtain,
         curtainWith(0, 0, 32, 18, [](uint8_t* p) { p[0] += 6, p[1] += 5, p[2] -= 4; }), true},
        {"a cell or two of the caption drawn differently", NightCover::Curtain,
         curtainWith(15, 9, 17, 10, [](uint8_t* p) { p[0] = p[1] = p[2] = 0xf0; }), true},
        {"a camera window of a sixteenth of the canvas", NightCover::Curtain,
         curtainWith(24, 14, 32, 18, camera), false},
        {"the camera through the curtain (additive)", NightCover::Curtain,
         curtainWith(0, 0, 32, 18, [](uint8_t* p) { p[0] += 0x60, p[1] += 0x50, p[2] += 0x40; }), false},
        {"a fade half-way", NightCover::Curtain,
         filled([](int, int, uint8_t* p) { p[0] = 0x70, p[1] = 0x50, p[2] = 0x38; }), false},
        {"grey everywhere", NightCover::Grayscale,
         filled([](int x, int y, uint8_t* p) { p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 7 + y); }),
         true},
        {"grey read back from YUV, a step or two apart", NightCover::Grayscale,
         filled([](int x, int, uint8_t* p) { p[0] = 0x80, p[1] = 0x82, p[2] = 0x7f + (x % 2); }), true},
        {"a coloured logo in a corner", NightCover::Grayscale, filled([](int x, int y, uint8_t* p) {
             p[0] = p[1] = p[2] = 0x60;
             if (x >= 28 && y >= 15)
                 p[0] = 0xf0;
         }),
         false},
        {"the cameras in colour", NightCover::Grayscale, filled([](int, int, uint8_t* p) { camera(p); }),
         false},
        {"no frame", NightCover::Curtain, SmallPicture{}, false},
        {"a frame of another size", NightCover::Curtain, SmallPicture{2, 1, {0, 0, 0, 0, 0, 0}}, false},
        {"by day anything", NightCover::None, SmallPicture{}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ch::pictureShowsCover(c.cover, c.frame, reference), c.shows) << c.what;
    EXPECT_FALSE(ch::pictureShowsCover(NightCover::Curtain, curtain(), SmallPicture{}))
        << "without the curtain's own picture nothing is the curtain";
}

TEST(PictureJudge, AMismatchIsAFaultOnlyOnceItOutlastsTheGrace) {
    PictureWatch watch;
    EXPECT_EQ(watch.verdict(0), WatchVerdict::OnAir) << "by day nothing to see";
    watch.expect(NightCover::Curtain, 1000);
    EXPECT_EQ(watch.verdict(1000), WatchVerdict::Waiting);
    // OBS still shows the day for a few frames after the change.
    watch.frame(false, 1033);
    watch.frame(false, 1200);
    EXPECT_EQ(watch.verdict(1200), WatchVerdict::Waiting);
    watch.frame(true, 1300);
    EXPECT_EQ(watch.verdict(1300), WatchVerdict::OnAir);
    // One frame of something else is not yet a fault, but not on air either.
    watch.frame(false, 2000);
    EXPECT_EQ(watch.verdict(2000), WatchVerdict::Waiting);
    watch.frame(false, 2000 + PictureWatch::kGraceMs - 1);
    EXPECT_EQ(watch.verdict(2400), WatchVerdict::Waiting);
    watch.frame(false, 2000 + PictureWatch::kGraceMs);
    EXPECT_EQ(watch.verdict(2400), WatchVerdict::OffAir);
    watch.frame(true, 2500);
    EXPECT_EQ(watch.verdict(2500), WatchVerdict::OnAir);

    // A cover that never shows; frames judged before the request (the last
    // night's) do not shorten the grace.
    watch.frame(false, 4000);
    watch.expect(NightCover::Grayscale, 5000);
    watch.frame(false, 5033);
    watch.frame(false, 5032 + PictureWatch::kGraceMs);
    EXPECT_EQ(watch.verdict(5450), WatchVerdict::Waiting);
    watch.frame(false, 5033 + PictureWatch::kGraceMs);
    EXPECT_EQ(watch.verdict(5450), WatchVerdict::OffAir);

    // A picture OBS composed before the cover was asked for (read late)
    // shows what came before: it neither proves the cover nor counts as
    // read.
    watch.expect(NightCover::Curtain, 7000);
    watch.frame(true, 6990);
    EXPECT_EQ(watch.verdict(7010), WatchVerdict::Waiting);
    EXPECT_EQ(watch.verdict(7001 + PictureWatch::kUnreadMs), WatchVerdict::Unread);

    // No frames at all.
    watch.expect(NightCover::Curtain, 9000);
    EXPECT_EQ(watch.verdict(9000 + PictureWatch::kUnreadMs), WatchVerdict::Waiting);
    EXPECT_EQ(watch.verdict(9001 + PictureWatch::kUnreadMs), WatchVerdict::Unread);
    watch.frame(true, 9100);
    EXPECT_EQ(watch.verdict(9100 + PictureWatch::kUnreadMs + 1), WatchVerdict::Unread) << "frames stopped";
}
