#include "game_contact.hpp"

namespace ch {

QString gameFollowingCode(GameFollowing following) {
    switch (following) {
    case GameFollowing::Offline:
        return QStringLiteral("offline");
    case GameFollowing::Probe:
        return QStringLiteral("probe");
    case GameFollowing::Pairing:
        return QStringLiteral("pairing");
    case GameFollowing::Followed:
        return QStringLiteral("followed");
    case GameFollowing::NotFollowed:
        return QStringLiteral("not-followed");
    }
    return QString();
}

void GameContact::launched() {
    *this = GameContact();
}

void GameContact::ready(const QString& mode) {
    ready_ = true;
    integration_ = mode != QLatin1String("probe");
}

void GameContact::pairing(const QString& code) {
    if (code == QStringLiteral("Подключено")) {
        paired_ = true;
        codeWaits_ = false;
        return;
    }
    // A new code: whatever was paired before is not any more.
    paired_ = false;
    codeWaits_ = !code.isEmpty();
    readAt_.reset();
}

void GameContact::game(bool followed, int64_t nowMs) {
    if (!followed) {
        readAt_.reset();
        return;
    }
    readAt_ = nowMs;
    paired_ = true;
    codeWaits_ = false;
}

bool GameContact::lost(int64_t nowMs) const {
    return ready_ && integration_ &&
           (codeWaits_ || !readAt_ || nowMs - *readAt_ > kLimitMs + kBackstopGraceMs);
}

GameFollowing GameContact::following(int64_t nowMs) const {
    if (!ready_)
        return GameFollowing::Offline;
    if (!integration_)
        return GameFollowing::Probe;
    if (codeWaits_)
        return GameFollowing::Pairing;
    return readAt_ && nowMs - *readAt_ <= kLimitMs ? GameFollowing::Followed : GameFollowing::NotFollowed;
}

} // namespace ch
