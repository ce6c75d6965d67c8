// Small frames of what OBS sends out (the program output as a stream or a
// recording carries it, every output channel drawn), scaled down by libobs:
// what the night's watch judges, and what the end-to-end tests read.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct video_data;

namespace ch {

struct SmallPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width * height pixels, 3 bytes each, row by row

    bool valid() const {
        return width > 0 && height > 0 && rgb.size() == static_cast<size_t>(width) * height * 3;
    }
};

// A subscription to OBS's raw video output while started: each frame is
// converted to width × height RGB on OBS's video output thread and kept as
// the latest. Libobs renders and reads back its output frames only while
// someone takes them, so a started subscription costs OBS a readback per
// frame: start it only while the picture matters.
class ProgramFrames {
public:
    ProgramFrames(int width, int height) : width_(width), height_(height) {}
    ~ProgramFrames() { stop(); }
    ProgramFrames(const ProgramFrames&) = delete;
    ProgramFrames& operator=(const ProgramFrames&) = delete;

    void start();
    void stop();
    bool started() const { return started_; }

    struct Frame {
        SmallPicture picture;
        uint64_t sequence = 0; // 0: none yet; counts up with each frame
        int64_t atMs = 0;      // monotonic, when OBS handed it over
    };
    // The newest frame since start (sequence 0 before the first).
    Frame latest() const;

private:
    static void take(void* param, video_data* frame);

    const int width_;
    const int height_;
    bool started_ = false;
    mutable std::mutex lock;
    Frame newest;
};

// The next frame OBS's video output produces, at width × height, waiting at
// most timeoutMs for it; an empty picture when none came (no video).
SmallPicture grabProgramPicture(int width, int height, int timeoutMs);

} // namespace ch
