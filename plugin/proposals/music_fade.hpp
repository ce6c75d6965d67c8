// How a music change sounds: a fade in equal steps of decibels, quick on the
// way down (the speaker's first words must be heard) and slow on the way up.
// libobs applies one volume per audio block and never smooths it, so a jump
// of 12 dB is heard as a cut; these steps stay well under what an ear hears
// as one. Pure: the pipeline writes each value into OBS.
#pragma once

#include <cstdint>

namespace ch {

// Chosen by listening to recordings of the probe's tone and of music: a duck
// that is down before the speaker's second word, and a rise that does not
// draw attention to itself.
constexpr int64_t kFadeDownMs = 300;
constexpr int64_t kFadeUpMs = 800;
// One step every this many milliseconds (about half an audio block).
constexpr int kFadeStepMs = 10;
// However late a step comes (a busy user-interface thread), no step of a
// duck or a rise moves the music by more than this; the fade takes longer
// instead.
constexpr double kFadeMaxStepDb = 1.0;
// Silence is faded to and from this level; the last step writes the target.
constexpr double kFadeFloorDb = -60.0;

class MusicFade {
public:
    // From the music's volume now to the target (linear multipliers, as
    // libobs reports them), starting at startMs (monotonic).
    MusicFade(double from, double to, int64_t startMs);

    // The volume to write at nowMs: the first call already moves one step,
    // the last one returns the target exactly.
    double step(int64_t nowMs);
    bool done() const { return finished; }

    double from() const { return fromVolume; }
    double target() const { return toVolume; }
    int64_t durationMs() const { return duration; }
    int steps() const { return taken; }

private:
    double fromVolume;
    double toVolume;
    double fromDb;
    double toDb;
    double lastDb;
    int64_t start;
    int64_t duration;
    double maxStepDb = kFadeMaxStepDb;
    int taken = 0;
    bool finished = false;
};

double volumeToDb(double volume);
double dbToVolume(double db);

} // namespace ch
