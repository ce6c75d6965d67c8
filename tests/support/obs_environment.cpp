#include "obs_environment.hpp"

#include "frontend_standin.hpp"
#include "obs_sources.hpp"

#include <obs.h>

#include <chrono>
#include <string>
#include <thread>

#ifndef CH_OBS_PLUGIN_DIR
#error "CH_OBS_PLUGIN_DIR must name the folder of OBS's system modules"
#endif
#ifndef CH_OBS_DATA_DIR
#error "CH_OBS_DATA_DIR must name the folder of OBS's module data"
#endif

namespace test_support {
namespace {

// A failed assertion here returns from this helper only, so SetUp's loop still tries the remaining
// modules.
void openModule(const char* name) {
    const std::string binary = std::string(CH_OBS_PLUGIN_DIR) + "/" + name + ".so";
    const std::string data = std::string(CH_OBS_DATA_DIR) + "/obs-plugins/" + name;
    obs_module_t* module = nullptr;
    ASSERT_EQ(obs_open_module(&module, binary.c_str(), data.c_str()), MODULE_SUCCESS) << binary;
    ASSERT_TRUE(obs_init_module(module)) << name;
}

} // namespace

void ObsEnvironment::SetUp() {
    ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr)) << "libobs needs an X display (run under Xvfb)";
    started = true;

    obs_video_info video{};
    video.graphics_module = "libobs-opengl";
    video.fps_num = 30;
    video.fps_den = 1;
    video.base_width = video.output_width = 1280;
    video.base_height = video.output_height = 720;
    video.output_format = VIDEO_FORMAT_NV12;
    video.gpu_conversion = true;
    video.colorspace = VIDEO_CS_709;
    video.range = VIDEO_RANGE_PARTIAL;
    video.scale_type = OBS_SCALE_BICUBIC;
    ASSERT_EQ(obs_reset_video(&video), OBS_VIDEO_SUCCESS);

    obs_audio_info audio{};
    audio.samples_per_sec = 48000;
    audio.speakers = SPEAKERS_STEREO;
    ASSERT_TRUE(obs_reset_audio(&audio));

    for (const char* name : {"image-source", "obs-ffmpeg", "obs-filters", "obs-transitions"})
        openModule(name);
}

void ObsEnvironment::TearDown() {
    if (!started)
        return;                // the failed start is reported already; without libobs nothing below can run
    frontend_standin::reset(); // it holds the program scene
    EXPECT_TRUE(waitForNoSources(5000)) << "sources still alive at shutdown";
    obs_shutdown();
    // Counted after the shutdown, because libobs holds allocations of its own until then.
    EXPECT_EQ(bnum_allocs(), 0) << "libobs allocations leaked";
}

} // namespace test_support
