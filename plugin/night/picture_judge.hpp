// Whether a small frame of what OBS sends out shows the night the plug-in
// has put on, and whether a mismatch has lasted past OBS's own latency: the
// last word on what is on air at night, as plain data (the frames are read
// by obs/program_frames, the watch is kept by the controller).
#pragma once

#include "on_air.hpp"
#include "obs/program_frames.hpp"

#include <cstdint>

namespace ch {

// The size frames are judged at: a 16:9 grid coarse enough to read cheaply,
// fine enough that a camera in a corner window changes many of its cells.
inline constexpr int kJudgedWidth = 32;
inline constexpr int kJudgedHeight = 18;
// How often the program's picture is read while a night's cover is on: a few
// pictures within PictureWatch's grace.
inline constexpr int kPictureReadMs = 100;

// The frame shows what the cover needs: at a closed night (and for privacy)
// the curtain's own picture, scaled the same way (curtain); at an open night
// grey everywhere. A frame or a curtain picture that cannot be compared (no
// pixels, another size) never matches. By day everything matches.
bool pictureShowsCover(NightCover cover, const SmallPicture& frame, const SmallPicture& curtain);

// Whether the night has been seen on air since it was asked for, from the
// frames judged one by one.
class PictureWatch {
public:
    enum class Verdict {
        // No frame since the night was asked for, or frames that differ
        // for less than the grace: not on air yet, not a fault yet.
        Waiting,
        OnAir,  // the last frame judged shows the night
        OffAir, // frames have shown something else for longer than the grace
        Unread, // no frame has come for longer than kUnreadMs
    };
    // How long OBS takes to put a change on its output, and then a few
    // frames more: a mismatch shorter than this is not held against it.
    static constexpr int64_t kGraceMs = 400;
    static constexpr int64_t kUnreadMs = 1500;

    // A new night to look for (the cover changed): what came before does not
    // count.
    void expect(NightCover cover, int64_t nowMs);
    NightCover expected() const { return cover_; }
    // One frame, judged, stamped with when OBS composed it; one composed
    // before the night was asked for does not count.
    void frame(bool matches, int64_t atMs);
    Verdict verdict(int64_t nowMs) const;

private:
    NightCover cover_ = NightCover::None;
    int64_t expectedAtMs = 0;
    int64_t lastFrameMs = -1;
    // Since when the frames have differed without a break; -1 while they match.
    int64_t differingSinceMs = -1;
};

} // namespace ch
