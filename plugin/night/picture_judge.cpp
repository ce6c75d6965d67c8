#include "picture_judge.hpp"

#include <algorithm>
#include <cstdlib>

namespace ch {
namespace {

// Measured on the real pipeline (OBS's own scaler on the YUV output against
// Qt's smooth scaling of the curtain file): the curtain on air stays within
// a mean of 4 per channel; a camera through it, a fade half-way or a picture
// over it moves the mean or a patch of cells far beyond these.
constexpr double kCurtainMeanLimit = 12;
constexpr int kCellLimit = 56;
// A small part of the grid may differ (the caption's antialiased edges land
// differently under the two scalers); a camera window of a sixteenth of the
// canvas does not fit in it.
constexpr double kCellShareLimit = 0.03;
// A grey pixel read back from YUV keeps its channels within a few steps.
constexpr int kGreySpreadLimit = 14;
constexpr double kColouredShareLimit = 0.01;

bool matchesCurtain(const SmallPicture& frame, const SmallPicture& curtain) {
    if (!curtain.valid() || curtain.width != frame.width || curtain.height != frame.height)
        return false;
    long sum = 0;
    int cellsOff = 0;
    for (size_t pixel = 0; pixel < frame.rgb.size(); pixel += 3) {
        int worst = 0;
        for (size_t channel = 0; channel < 3; ++channel) {
            const int off = std::abs(int(frame.rgb[pixel + channel]) - int(curtain.rgb[pixel + channel]));
            sum += off;
            worst = std::max(worst, off);
        }
        cellsOff += worst > kCellLimit ? 1 : 0;
    }
    const double pixels = static_cast<double>(frame.rgb.size() / 3);
    return static_cast<double>(sum) / static_cast<double>(frame.rgb.size()) < kCurtainMeanLimit &&
           cellsOff <= pixels * kCellShareLimit;
}

bool grey(const SmallPicture& frame) {
    int coloured = 0;
    for (size_t pixel = 0; pixel < frame.rgb.size(); pixel += 3) {
        const auto [low, high] = std::minmax({frame.rgb[pixel], frame.rgb[pixel + 1], frame.rgb[pixel + 2]});
        coloured += high - low > kGreySpreadLimit ? 1 : 0;
    }
    return coloured <= static_cast<double>(frame.rgb.size() / 3) * kColouredShareLimit;
}

} // namespace

bool pictureShowsCover(NightCover cover, const SmallPicture& frame, const SmallPicture& curtain) {
    if (cover == NightCover::None)
        return true;
    if (!frame.valid())
        return false;
    return cover == NightCover::Curtain ? matchesCurtain(frame, curtain) : grey(frame);
}

void PictureWatch::expect(NightCover cover, int64_t nowMs) {
    cover_ = cover;
    expectedAtMs = nowMs;
    lastFrameMs = -1;
    differingSinceMs = -1;
}

void PictureWatch::frame(bool matches, int64_t atMs) {
    // Composed before the night was asked for: it shows what came before.
    if (atMs < expectedAtMs)
        return;
    lastFrameMs = atMs;
    if (matches)
        differingSinceMs = -1;
    else if (differingSinceMs < 0)
        differingSinceMs = atMs;
}

PictureWatch::Verdict PictureWatch::verdict(int64_t nowMs) const {
    if (cover_ == NightCover::None)
        return Verdict::OnAir;
    const int64_t lastSeen = lastFrameMs < 0 ? expectedAtMs : lastFrameMs;
    if (nowMs - lastSeen > kUnreadMs)
        return Verdict::Unread;
    if (lastFrameMs < 0)
        return Verdict::Waiting;
    if (differingSinceMs < 0)
        return Verdict::OnAir;
    // The change itself takes OBS a few frames to put on its output: the
    // grace counts from the request at the earliest.
    const int64_t since = std::max(differingSinceMs, expectedAtMs);
    return lastFrameMs - since >= kGraceMs ? Verdict::OffAir : Verdict::Waiting;
}

} // namespace ch
