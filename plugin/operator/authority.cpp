#include "authority.hpp"

#include "helper_link/protocol.hpp"

namespace ch {

QJsonObject Authority::message() const {
    return authorityMessage(epoch_, hold_);
}

} // namespace ch
