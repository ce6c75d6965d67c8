#include "overlay_gate.hpp"

#include <algorithm>

namespace helper {

std::size_t connection_bound(std::uint64_t descriptor_limit) {
    if (descriptor_limit <= kReservedDescriptors + kFewestConnections) {
        return kFewestConnections;
    }
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(descriptor_limit - kReservedDescriptors, kMostConnections));
}

std::size_t connection_bound_of_process() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMostConnections;
    }
    return connection_bound(static_cast<std::uint64_t>(limit.rlim_cur));
}

HeadState request_head_state(std::string_view received, std::size_t max_head_bytes) {
    const auto crlf = received.find("\r\n\r\n");
    const auto lf = received.find("\n\n");
    const auto end = std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                              lf == std::string_view::npos ? lf : lf + 2);
    if (end != std::string_view::npos && end <= max_head_bytes) {
        return HeadState::Complete;
    }
    return received.size() > max_head_bytes ? HeadState::TooLarge : HeadState::Incomplete;
}

} // namespace helper
