// What AUTO stands on, as the helper tells it: in integration mode a game
// paired and followed (a fresh state of it read within the contact limit),
// in probe mode the test driver's fixtures. Plain data: the controller feeds
// it the helper's messages with its monotonic clock and asks it at each
// tick and at every request for AUTO.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace ch {

// The game as AUTO sees it.
enum class GameFollowing {
    Offline,     // no helper ready in this launch
    Probe,       // probe mode: fixtures, no game
    Pairing,     // integration mode, a pairing code waits to be entered
    Followed,    // integration mode, a fresh state of the paired game read within the limit
    NotFollowed, // integration mode, paired (or starting) but no fresh state within the limit
};

// Its stable name for other programs ("probe", "pairing", "followed",
// "not-followed", "offline").
QString gameFollowingCode(GameFollowing following);

class GameContact {
public:
    // A state read longer ago than this no longer counts (the helper's own
    // contact limit).
    static constexpr int64_t kLimitMs = 15000;
    // The helper asks for HOLD with its reason at that limit; the plug-in's
    // own latch waits this much longer for it.
    static constexpr int64_t kBackstopGraceMs = 1000;

    // A new helper process: nothing known yet.
    void launched();
    // Its "ready": "mode" "probe" or "integration" (anything else counts as
    // integration: AUTO then needs a followed game).
    void ready(const QString& mode);
    // A "pairing" message: a code to enter, or "Подключено" once approved.
    void pairing(const QString& code);
    // A "game" message: followed true with every fresh state, false once lost.
    void game(bool followed, int64_t nowMs);

    GameFollowing following(int64_t nowMs) const;
    // Integration mode with the device paired to a game: approved in this
    // launch, or a state of the game read.
    bool paired() const { return integration_ && paired_; }
    bool integration() const { return integration_; }
    // Integration mode, and no fresh state read for the limit and the
    // backstop's grace (or a pairing code waits): AUTO must not stay.
    bool lost(int64_t nowMs) const;

private:
    bool ready_ = false;
    bool integration_ = false;
    bool paired_ = false;
    bool codeWaits_ = false;
    std::optional<int64_t> readAt_;
};

} // namespace ch
