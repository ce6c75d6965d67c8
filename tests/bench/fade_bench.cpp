// What the audience hears of a music change: the program's audio mix, read
// block by block (libobs's raw audio callback, 1,024 frames at 48 kHz, about
// 21 ms) while the plug-in ducks and restores the probe's steady music tone
// (the room tone muted). Prints, for the ducks and the rises, the largest
// change of level between two blocks, and the time from the first block
// that moved to the first block at the new level, median and maximum; and
// the tone's own block-to-block wobble with nothing changing, the floor of
// the first figure. Figures only, nothing passes or fails.
#include "controller/controller.hpp"
#include "build_paths.hpp"
#include "proposals/music_fade.hpp"
#include "obs_environment.hpp"
#include "obs_sources.hpp"
#include "percentile.hpp"
#include "sources/source_bindings.hpp"
#include "test_support.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <obs.hpp>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr int kChanges = 12; // ducks, and as many rises

struct Block {
    uint64_t atNs;
    double db;
};

// The mix's level per block (channel 0, RMS in dBFS).
class MixListener {
public:
    MixListener() { obs_add_raw_audio_callback(0, nullptr, &MixListener::heard, this); }
    ~MixListener() { obs_remove_raw_audio_callback(0, &MixListener::heard, this); }
    std::vector<Block> since(uint64_t fromNs) const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Block> out;
        for (const Block& block : blocks)
            if (block.atNs >= fromNs)
                out.push_back(block);
        return out;
    }

private:
    static void heard(void* self, size_t, audio_data* data) {
        const auto* samples = reinterpret_cast<const float*>(data->data[0]);
        double sum = 0;
        for (uint32_t i = 0; i < data->frames; ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / std::max<uint32_t>(data->frames, 1));
        auto* listener = static_cast<MixListener*>(self);
        std::lock_guard<std::mutex> guard(listener->lock);
        listener->blocks.push_back({data->timestamp, 20 * std::log10(std::max(rms, 1e-9))});
    }

    mutable std::mutex lock;
    std::vector<Block> blocks;
};

void runEvents(int ms) {
    test_support::waitUntil([] { return false; }, ms);
}

struct Heard {
    double largestStepDb = 0;
    double toLevelMs = -1; // -1: never reached
    int silentBlocks = 0;
};

// A block of silence in a steady tone is libobs's own: when its audio
// buffering grows (its "dynamically increasing" buffering), a source's audio
// misses a block. It says nothing of the fade, and is counted apart.
constexpr double kSilentDb = -100;

// One change in the blocks heard: from the steady level before to the
// steady level after.
Heard analyse(std::vector<Block> blocks) {
    Heard heard;
    const auto silent =
        std::remove_if(blocks.begin(), blocks.end(), [](const Block& block) { return block.db < kSilentDb; });
    heard.silentBlocks = static_cast<int>(blocks.end() - silent);
    blocks.erase(silent, blocks.end());
    if (blocks.size() < 8)
        return heard;
    const double before = blocks.front().db;
    const double after = blocks.back().db;
    std::size_t moved = blocks.size();
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (std::fabs(blocks[i].db - before) > 0.2) {
            moved = i;
            break;
        }
    for (std::size_t i = moved; i < blocks.size(); ++i)
        if (std::fabs(blocks[i].db - after) < 0.2) {
            heard.toLevelMs = static_cast<double>(blocks[i].atNs - blocks[moved].atNs) / 1e6;
            break;
        }
    for (std::size_t i = 1; i < blocks.size(); ++i)
        heard.largestStepDb = std::max(heard.largestStepDb, std::fabs(blocks[i].db - blocks[i - 1].db));
    return heard;
}

void print(const char* name, std::vector<double> values, const char* unit) {
    if (values.empty()) {
        std::printf("  %-46s no sample\n", name);
        return;
    }
    std::printf("  %-46s median %7.2f %s   max %7.2f %s   (%zu)\n", name, percentile(values, 0.5), unit,
                *std::max_element(values.begin(), values.end()), unit, values.size());
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test_support::ObsEnvironment environment;
    environment.SetUp();
    qputenv("CH_PROBE_INTERPRETER", build_paths::get("CH_SCRIPTED_HELPER"));
    qputenv("CH_TEST_HELPER_MODES", "speak");
    {
        QTemporaryDir root;
        // The probe's music: a steady 750 Hz tone, the same level in every
        // block; the room tone silent.
        if (!test_support::writeToneWav(root.filePath(QStringLiteral("tone.wav")), 750, 0.5) ||
            !test_support::writeSilentWav(root.filePath(QStringLiteral("room-tone.wav")))) {
            std::fprintf(stderr, "the probe's media could not be written\n");
            return 1;
        }
        ch::Controller controller(root.path());
        controller.start();
        if (!test_support::waitUntil(
                [&] {
                    return controller.isOnline() && !controller.ownershipDocument().reason.isEmpty() &&
                           !controller.ownershipDocument().journal.busy();
                },
                10000)) {
            std::fprintf(stderr, "the controller did not come online\n");
            return 1;
        }
        OBSSourceAutoRelease music = ch::musicSource();
        OBSSourceAutoRelease room = obs_get_source_by_name(ch::kProbeRoomName);
        // The room tone off and the music at 0.8, as an operator would: HOLD,
        // then AUTO.
        obs_source_set_muted(room, true);
        controller.request({{"op", "manual"}, {"volume", 0.8}});
        runEvents(300);
        controller.request({{"op", "resume"}});
        runEvents(1500); // the tone plays steadily
        if (controller.inHold()) {
            std::fprintf(stderr, "AUTO was refused\n");
            return 1;
        }

        MixListener mix;
        runEvents(2000);
        std::vector<double> floorSteps;
        {
            const std::vector<Block> steady = mix.since(0);
            for (std::size_t i = 1; i < steady.size(); ++i)
                floorSteps.push_back(std::fabs(steady[i].db - steady[i - 1].db));
        }

        std::vector<double> duckSteps, duckMs, riseSteps, riseMs;
        int silentBlocks = 0;
        int number = 0;
        for (int change = 0; change < 2 * kChanges; ++change) {
            const bool duck = change % 2 == 0;
            const uint64_t from = os_gettime_ns();
            const QString id = QStringLiteral("bench-%1").arg(++number);
            controller.message({{"type", "propose"},
                                {"session", controller.helperSession()},
                                {"id", id},
                                {"epoch", controller.currentEpoch()},
                                {"expires", static_cast<double>(ch::nowMs() + 60000)},
                                {"gain", duck ? 0.25 : 1.0}});
            // The fade, then a steady stretch at the new level.
            runEvents(static_cast<int>(duck ? ch::kFadeDownMs : ch::kFadeUpMs) + 700);
            const std::vector<Block> blocks = mix.since(from);
            const Heard heard = analyse(blocks);
            if (qEnvironmentVariableIsSet("CH_FADE_BENCH_BLOCKS")) {
                std::printf("%s:", duck ? "duck" : "rise");
                for (const Block& block : blocks)
                    std::printf(" %.2f", block.db);
                std::printf("\n");
            }
            silentBlocks += heard.silentBlocks;
            (duck ? duckSteps : riseSteps).push_back(heard.largestStepDb);
            if (heard.toLevelMs >= 0)
                (duck ? duckMs : riseMs).push_back(heard.toLevelMs);
        }
        std::printf("music fades in the program's mix (blocks of 1024 frames at 48 kHz; %d of each):\n",
                    kChanges);
        print("steady tone: level change between blocks", floorSteps, "dB");
        print("duck (-12 dB): largest change between blocks", duckSteps, "dB");
        print("duck: first block moved -> at its level", duckMs, "ms");
        print("rise (+12 dB): largest change between blocks", riseSteps, "dB");
        print("rise: first block moved -> at its level", riseMs, "ms");
        if (silentBlocks > 0)
            std::printf("  %d silent block(s) left out (libobs's audio buffering grew)\n", silentBlocks);
        if (controller.inHold())
            std::printf("  [the controller fell into HOLD: %s]\n",
                        controller.operatorView().holdCode().toUtf8().constData());
        music = nullptr;
        room = nullptr;
        controller.shutdown();
    }
    environment.TearDown();
    return 0;
}
