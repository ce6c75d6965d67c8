// What reading the program's picture at night costs a real libobs: its
// process's CPU (every thread: the graphics thread, the software renderer's,
// the reader's own) over a few seconds with a full-canvas picture on
// program, with nothing read, with the night's reader (the canvas read ten
// times a second at 32 × 18), and with a raw-video subscription at the same
// size (every output frame converted and read back), in rounds; the medians.
// Figures only, nothing passes or fails.
#include "night/picture_judge.hpp"
#include "obs/program_frames.hpp"
#include "obs/program_picture.hpp"
#include "obs_environment.hpp"
#include "test_support.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <obs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int kSeconds = 6;
constexpr int kRounds = 5;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The share of a core the process used over kSeconds while `during` ran.
template <typename During> double shareWhile(During&& during) {
    const double before = processCpuSeconds();
    during();
    return (processCpuSeconds() - before) / kSeconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void idle() {
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Two rasterizer threads, as on a two-core machine: with one per core
    // the software renderer's threads spin for work, and an idle libobs's
    // CPU wobbles by about ten per cent of a core from one round to the next
    // (more than what is measured here).
    if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "2");
    QApplication app(argc, argv);
    test_support::ObsEnvironment environment;
    environment.SetUp();
    {
        QTemporaryDir root;
        const QString file = root.filePath(QStringLiteral("picture.png"));
        if (!test_support::writeColorPng(file)) {
            std::fprintf(stderr, "picture-bench: no picture written\n");
            return 1;
        }
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "file", file.toUtf8().constData());
        OBSSourceAutoRelease image = obs_source_create("image_source", "Picture", settings, nullptr);
        OBSSceneAutoRelease scene = obs_scene_create("Program");
        obs_sceneitem_t* item = obs_scene_add(scene, image);
        obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_STRETCH);
        vec2 bounds;
        vec2_set(&bounds, 1280.0f, 720.0f);
        obs_sceneitem_set_bounds(item, &bounds);
        obs_set_output_source(0, obs_scene_get_source(scene));
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the picture loaded and drawn

        // Rounds of the three, side by side in time, so that the software
        // renderer's own wobble (its threads spin for work) shows in each.
        std::vector<double> nothing, reader, subscription;
        uint64_t pictures = 0;
        uint64_t frames = 0;
        for (int round = 0; round < kRounds; ++round) {
            nothing.push_back(shareWhile(idle));
            reader.push_back(shareWhile([&] {
                ch::ProgramPicture picture(ch::kJudgedWidth, ch::kJudgedHeight, ch::kPictureReadMs);
                picture.start();
                idle();
                pictures += picture.latest().sequence;
                picture.stop();
            }));
            subscription.push_back(shareWhile([&] {
                ch::ProgramFrames raw(ch::kJudgedWidth, ch::kJudgedHeight);
                raw.start();
                idle();
                frames += raw.latest().sequence;
                raw.stop();
            }));
        }
        const double none = median(nothing);
        std::printf("libobs at 1280 x 720, 30 fps, a picture on program (%s rasterizer threads), %d rounds "
                    "of %d s each, medians (%% of a core):\n"
                    "  nothing read                                  %6.2f %%\n"
                    "  the night's reader (%4llu pictures in all)     %6.2f %%  (%+.2f %%)\n"
                    "  a raw-video subscription (%4llu frames in all) %6.2f %%  (%+.2f %%)\n",
                    qgetenv("LP_NUM_THREADS").constData(), kRounds, kSeconds, 100 * none,
                    static_cast<unsigned long long>(pictures), 100 * median(reader),
                    100 * (median(reader) - none), static_cast<unsigned long long>(frames),
                    100 * median(subscription), 100 * (median(subscription) - none));
        obs_set_output_source(0, nullptr);
    }
    environment.TearDown();
    return 0;
}
