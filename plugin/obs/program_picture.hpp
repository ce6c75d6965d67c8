// One frame of what OBS sends out (the program output as a stream or a
// recording carries it), scaled down: how the end-to-end tests judge what
// the audience sees instead of the plug-in's own bookkeeping.
#pragma once

#include <cstdint>
#include <vector>

namespace ch {

struct ProgramPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width * height pixels, 3 bytes each, row by row
};

// The next frame OBS's video output produces, at width × height, waiting at
// most timeoutMs for it; an empty picture when none came (no video).
ProgramPicture grabProgramPicture(int width, int height, int timeoutMs);

} // namespace ch
