#include "backend_retry.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>

namespace helper {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::int64_t bounded(std::int64_t ms) {
    return std::clamp<std::int64_t>(ms, 0, kMaxRetryAfterMs);
}

} // namespace

std::optional<std::int64_t> retry_after_ms(std::string_view value, std::int64_t now_ms) {
    value = trimmed(value);
    if (value.empty()) {
        return std::nullopt;
    }
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More digits than any sensible delay: the bound applies.
        if (value.size() > 6) {
            return kMaxRetryAfterMs;
        }
        return bounded(std::stoll(std::string(value)) * 1000);
    }
    std::tm date{};
    const std::string text(value);
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
    if (!end || *end != '\0') {
        return std::nullopt;
    }
    const std::int64_t at_ms = static_cast<std::int64_t>(::timegm(&date)) * 1000;
    return bounded(at_ms - now_ms);
}

bool honours_retry_after(long status) {
    return status == 429 || status == 503;
}

std::int64_t retry_delay_ms(int failures, std::optional<std::int64_t> retry_after, std::int64_t first_ms,
                            std::int64_t limit_ms) {
    if (retry_after) {
        return bounded(*retry_after);
    }
    std::int64_t delay = first_ms;
    for (int i = 1; i < failures && delay > 0 && delay < limit_ms; ++i) {
        delay *= 2;
    }
    return std::min(delay, limit_ms);
}

bool is_final_refusal(long status) {
    return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 && status != 429;
}

} // namespace helper
