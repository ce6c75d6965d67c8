#include "program_picture.hpp"

#include <obs.h>
#include <util/platform.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include <chrono>
#include <cstring>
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

} // namespace

void ProgramPicture::start() {
    if (reader.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        newest = Frame{};
        stopping = false;
    }
    reader = std::thread([this] { run(); });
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
}

ProgramPicture::Frame ProgramPicture::latest() const {
    std::lock_guard<std::mutex> guard(lock);
    return newest;
}

void ProgramPicture::run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "ch-picture");
#endif
    std::optional<Scaler> scaler;
    obs_enter_graphics();
    scaler.emplace(width_, height_);
    obs_leave_graphics();
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        guard.unlock();
        // Between two of OBS's frames: the graphics lock is the graphics
        // thread's while it composes one. The picture is stamped with the
        // moment libobs began that frame (its sources' state is read from
        // then on), on the monotonic clock the caller measures with.
        obs_enter_graphics();
        SmallPicture picture = scaler->read();
        const uint64_t frameNs = obs_get_video_frame_time();
        const uint64_t readNs = os_gettime_ns();
        obs_leave_graphics();
        const int64_t ageMs = readNs > frameNs ? static_cast<int64_t>((readNs - frameNs) / 1000000) : 0;
        const int64_t at = nowMs() - ageMs;
        guard.lock();
        if (picture.valid()) {
            newest.picture = std::move(picture);
            newest.sequence += 1;
            newest.atMs = at;
        }
        wake.wait_for(guard, std::chrono::milliseconds(periodMs_), [this] { return stopping; });
    }
    guard.unlock();
    obs_enter_graphics();
    scaler.reset();
    obs_leave_graphics();
}

} // namespace ch
