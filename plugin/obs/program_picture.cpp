#include "program_picture.hpp"

#include <obs.h>
#include <util/platform.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>

namespace ch {
namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The canvas is scaled down in two steps, each by a factor the low-resolution
// scaler's eight samples of a pixel's footprint cover well (a 1280 × 720
// canvas by 8 to 160 × 90, then by 5 to 32 × 18), so that each cell is about
// the mean of its area: the middle picture is this many times the final one.
constexpr int kMiddleFactor = 5;

// How long stop() waits for a read already queued on OBS's graphics thread.
constexpr int kStopWaitMs = 500;

} // namespace

namespace program_picture_internal {

// What the reader draws with, owned inside OBS's graphics: made, used and
// destroyed only between obs_enter_graphics and obs_leave_graphics.
class Scaler {
public:
    Scaler(int width, int height)
        : width_(width), height_(height), middle(gs_texrender_create(GS_RGBA, GS_ZS_NONE)),
          small(gs_texrender_create(GS_RGBA, GS_ZS_NONE)),
          stage(
              gs_stagesurface_create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), GS_RGBA)) {}
    ~Scaler() {
        gs_stagesurface_destroy(stage);
        gs_texrender_destroy(small);
        gs_texrender_destroy(middle);
    }
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    // The canvas libobs composed last, width × height RGB; empty when there
    // is none yet (before the first frame, or while video is being reset).
    SmallPicture read() {
        gs_texture_t* canvas = obs_get_main_texture();
        if (!canvas || !middle || !small || !stage)
            return {};
        if (!draw(middle, canvas, width_ * kMiddleFactor, height_ * kMiddleFactor) ||
            !draw(small, gs_texrender_get_texture(middle), width_, height_))
            return {};
        gs_stage_texture(stage, gs_texrender_get_texture(small));
        uint8_t* data = nullptr;
        uint32_t linesize = 0;
        if (!gs_stagesurface_map(stage, &data, &linesize))
            return {};
        SmallPicture picture{width_, height_, {}};
        picture.rgb.resize(static_cast<size_t>(width_) * height_ * 3);
        for (int y = 0; y < height_; ++y) {
            const uint8_t* row = data + static_cast<size_t>(y) * linesize;
            for (int x = 0; x < width_; ++x)
                std::memcpy(&picture.rgb[(static_cast<size_t>(y) * width_ + x) * 3], row + x * 4, 3);
        }
        gs_stagesurface_unmap(stage);
        return picture;
    }

private:
    // source scaled to width × height into target, copied as it is (no
    // blending with what was there).
    static bool draw(gs_texrender_t* target, gs_texture_t* source, int width, int height) {
        if (!source)
            return false;
        gs_texrender_reset(target);
        if (!gs_texrender_begin(target, static_cast<uint32_t>(width), static_cast<uint32_t>(height)))
            return false;
        const float sourceWidth = static_cast<float>(gs_texture_get_width(source));
        const float sourceHeight = static_cast<float>(gs_texture_get_height(source));
        vec4 clear;
        vec4_zero(&clear);
        gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
        gs_ortho(0.0f, sourceWidth, 0.0f, sourceHeight, -100.0f, 100.0f);
        gs_blend_state_push();
        gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
        gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_BILINEAR_LOWRES);
        gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), source);
        while (gs_effect_loop(effect, "Draw"))
            gs_draw_sprite(source, 0, static_cast<uint32_t>(sourceWidth),
                           static_cast<uint32_t>(sourceHeight));
        gs_blend_state_pop();
        gs_texrender_end(target);
        return true;
    }

    const int width_;
    const int height_;
    gs_texrender_t* middle;
    gs_texrender_t* small;
    gs_stagesurf_t* stage;
};
} // namespace program_picture_internal
// What the reader and OBS's graphics thread share: the newest picture and
// the scaler, which lives on the graphics thread (made by the first read,
// destroyed inside OBS's graphics by whoever lets the inbox go last).
struct ProgramPicture::Inbox {
    Inbox(int pictureWidth, int pictureHeight) : width(pictureWidth), height(pictureHeight) {}
    ~Inbox() {
        if (!scaler)
            return;
        obs_enter_graphics();
        scaler.reset();
        obs_leave_graphics();
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    const int width;
    const int height;
    std::optional<program_picture_internal::Scaler> scaler; // touched only inside OBS's graphics
    std::mutex lock;
    std::condition_variable read; // a queued read has run
    Frame newest;
    bool inFlight = false; // a read is queued and has not run yet
};

namespace {

// On OBS's graphics thread, between two of its frames (after the sources'
// tick, before the next frame is composed): the canvas holds the frame
// composed last. Running here rather than on a thread of the plug-in's own
// keeps OBS's graphics context on its thread: taking it over from another
// thread cost the software renderer several milliseconds a picture.
void readOnGraphicsThread(void* param) {
    std::unique_ptr<std::shared_ptr<ProgramPicture::Inbox>> held(
        static_cast<std::shared_ptr<ProgramPicture::Inbox>*>(param));
    const std::shared_ptr<ProgramPicture::Inbox> inbox = std::move(*held);
    obs_enter_graphics();
    if (!inbox->scaler)
        inbox->scaler.emplace(inbox->width, inbox->height);
    SmallPicture picture = inbox->scaler->read();
    // The frame about to be composed began at the video time; the one read
    // began an interval earlier. Stamped on the monotonic clock the caller
    // measures with.
    const uint64_t frameNs = obs_get_video_frame_time();
    const uint64_t nowNs = os_gettime_ns();
    obs_leave_graphics();
    obs_video_info video{};
    const uint64_t intervalNs =
        obs_get_video_info(&video) && video.fps_num > 0 ? 1000000000ull * video.fps_den / video.fps_num : 0;
    const uint64_t composedNs = frameNs > intervalNs ? frameNs - intervalNs : 0;
    const int64_t ageMs = nowNs > composedNs ? static_cast<int64_t>((nowNs - composedNs) / 1000000) : 0;
    const int64_t at = nowMs() - ageMs;
    {
        std::lock_guard<std::mutex> guard(inbox->lock);
        inbox->inFlight = false;
        if (picture.valid()) {
            inbox->newest.picture = std::move(picture);
            inbox->newest.sequence += 1;
            inbox->newest.atMs = at;
        }
    }
    inbox->read.notify_all();
}

} // namespace

ProgramPicture::ProgramPicture(int width, int height, int periodMs)
    : width_(width), height_(height), periodMs_(periodMs) {}

ProgramPicture::~ProgramPicture() {
    stop();
}

void ProgramPicture::start() {
    if (reader.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = false;
    }
    inbox = std::make_shared<Inbox>(width_, height_);
    reader = std::thread([this, shared = inbox] { run(shared); });
}

void ProgramPicture::stop() {
    if (!reader.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    reader.join();
    // A read still queued is waited for (OBS's next frame), so that what it
    // drew with is freed now rather than whenever libobs runs it, or never
    // once its video has stopped. One held up longer (OBS resetting its
    // video) keeps the inbox until it runs.
    {
        std::unique_lock<std::mutex> guard(inbox->lock);
        inbox->read.wait_for(guard, std::chrono::milliseconds(kStopWaitMs),
                             [this] { return !inbox->inFlight; });
    }
    inbox.reset();
}

ProgramPicture::Frame ProgramPicture::latest() const {
    if (!inbox)
        return {};
    std::lock_guard<std::mutex> guard(inbox->lock);
    return inbox->newest;
}

void ProgramPicture::run(const std::shared_ptr<Inbox>& shared) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "ch-picture");
#endif
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        guard.unlock();
        bool queue = false;
        {
            std::lock_guard<std::mutex> inFlight(shared->lock);
            queue = !shared->inFlight;
            shared->inFlight = true;
        }
        // One read at a time: while OBS's graphics thread is held up, none
        // piles up behind it.
        if (queue)
            obs_queue_task(OBS_TASK_GRAPHICS, readOnGraphicsThread, new std::shared_ptr<Inbox>(shared),
                           false);
        guard.lock();
        wake.wait_for(guard, std::chrono::milliseconds(periodMs_), [this] { return stopping; });
    }
}

} // namespace ch
