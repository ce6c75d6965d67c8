#include "program_frames.hpp"

#include <obs.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace ch {

void ProgramFrames::start() {
    if (started_)
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        newest = Frame{};
    }
    video_scale_info conversion{};
    conversion.format = VIDEO_FORMAT_RGBA;
    conversion.width = static_cast<uint32_t>(width_);
    conversion.height = static_cast<uint32_t>(height_);
    conversion.range = VIDEO_RANGE_FULL;
    conversion.colorspace = VIDEO_CS_DEFAULT;
    obs_add_raw_video_callback(&conversion, take, this);
    started_ = true;
}

void ProgramFrames::stop() {
    if (!started_)
        return;
    // Removing waits for a callback in progress to end.
    obs_remove_raw_video_callback(take, this);
    started_ = false;
}

ProgramFrames::Frame ProgramFrames::latest() const {
    std::lock_guard<std::mutex> guard(lock);
    return newest;
}

// On OBS's video output thread, once per frame.
void ProgramFrames::take(void* param, video_data* frame) {
    auto* frames = static_cast<ProgramFrames*>(param);
    SmallPicture picture;
    picture.width = frames->width_;
    picture.height = frames->height_;
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
        for (int x = 0; x < picture.width; ++x)
            std::memcpy(&picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3], row + x * 4, 3);
    }
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::lock_guard<std::mutex> guard(frames->lock);
    frames->newest.picture = std::move(picture);
    frames->newest.sequence += 1;
    frames->newest.atMs = at;
}

SmallPicture grabProgramPicture(int width, int height, int timeoutMs) {
    ProgramFrames frames(width, height);
    frames.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ProgramFrames::Frame frame = frames.latest();
    while (frame.sequence == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        frame = frames.latest();
    }
    frames.stop();
    return std::move(frame.picture);
}

} // namespace ch
