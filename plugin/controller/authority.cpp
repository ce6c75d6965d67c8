/*
 * Packs the current epoch and hold flag for the helper.
 */
#include "authority.hpp"

#include "protocol.hpp"

namespace ch {

QJsonObject Authority::message() const {
    return authorityMessage(epoch_, hold_);
}

} // namespace ch
