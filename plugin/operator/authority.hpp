// Who decides: the operator (HOLD, the state at start) or the automation
// (AUTO). Every change of it starts a new epoch; the epoch stays at the
// largest value instead of wrapping (a hand-edited document may hold it).
#pragma once

#include <QJsonObject>

#include <cstdint>

namespace ch {

// The epoch after this one.
constexpr int32_t nextEpoch(int32_t epoch) {
    return epoch < INT32_MAX ? epoch + 1 : epoch;
}

class Authority {
public:
    int32_t epoch() const { return epoch_; }
    bool hold() const { return hold_; }

    // HOLD, in a new epoch.
    void latch() { change(true); }
    // AUTO, in a new epoch.
    void grant() { change(false); }
    // Recovery continues the epochs of a stored document: never backwards.
    void continueFrom(int32_t epoch) {
        if (epoch > epoch_)
            epoch_ = epoch;
    }

    // {"type": "authority", "epoch", "hold"}, as the helper is told.
    QJsonObject message() const;

private:
    void change(bool hold) {
        epoch_ = nextEpoch(epoch_);
        hold_ = hold;
    }

    int32_t epoch_ = 0;
    bool hold_ = true;
};

} // namespace ch
