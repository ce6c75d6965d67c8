/*
 * Fetches one converted frame from OBS's video output for a caller that waits. The caller
 * registers takeFrame, sleeps on a condition variable until a frame is copied or the time is up,
 * then unregisters it. Both threads share a Grab on the caller's stack, so the callback must be
 * gone before the function returns.
 */
#include "program_picture.hpp"

#include <obs.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace ch {
namespace {

struct Grab {
    std::mutex lock;
    std::condition_variable done;
    bool taken = false;
    ProgramPicture picture;
};

// On OBS's video output thread, once per frame until removed.
void takeFrame(void* param, video_data* frame) {
    auto* grab = static_cast<Grab*>(param);
    std::lock_guard<std::mutex> guard(grab->lock);
    // Further frames may arrive before the callback is removed; they must not overwrite the
    // picture taken.
    if (grab->taken)
        return;
    ProgramPicture& picture = grab->picture;
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    for (int y = 0; y < picture.height; ++y) {
        // Rows may be padded, so the step between them is linesize, not width * 4.
        const uint8_t* row = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
        // Drops the fourth byte: at width 320, pixel x = 2 of row 1 is read from row + 8 and
        // written at (320 + 2) * 3 = 966.
        for (int x = 0; x < picture.width; ++x)
            std::memcpy(&picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3], row + x * 4, 3);
    }
    grab->taken = true;
    grab->done.notify_all();
}

} // namespace

ProgramPicture grabProgramPicture(int width, int height, int timeoutMs) {
    Grab grab;
    grab.picture.width = width;
    grab.picture.height = height;
    video_scale_info conversion{};
    conversion.format = VIDEO_FORMAT_RGBA;
    conversion.width = static_cast<uint32_t>(width);
    conversion.height = static_cast<uint32_t>(height);
    conversion.range = VIDEO_RANGE_FULL;
    conversion.colorspace = VIDEO_CS_DEFAULT;
    obs_add_raw_video_callback(&conversion, takeFrame, &grab);
    bool taken = false;
    {
        // This lock must be released before the callback is removed: removal waits for a running
        // callback, which may itself be waiting for the lock.
        std::unique_lock<std::mutex> guard(grab.lock);
        taken = grab.done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return grab.taken; });
    }
    // Removing waits for a callback in progress to end.
    obs_remove_raw_video_callback(takeFrame, &grab);
    if (!taken)
        return {};
    std::lock_guard<std::mutex> guard(grab.lock);
    return std::move(grab.picture);
}

} // namespace ch
