// When to ask the game backend again after a failure, and which refusals are final. Plain data in, plain
// data out: the callers keep the clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {

// A Retry-After is honoured up to this long.
inline constexpr std::int64_t kMaxRetryAfterMs = 60000;

// The delay a Retry-After header value asks for, in milliseconds, bounded to 0..kMaxRetryAfterMs: either
// delta-seconds or an HTTP date (IMF-fixdate) compared with `now_ms` (wall clock). nullopt when the value
// is neither.
std::optional<std::int64_t> retry_after_ms(std::string_view value, std::int64_t now_ms);

// Whether a status carries a Retry-After worth honouring: 429 and 503.
bool honours_retry_after(long status);

// The pause after `failures` failures in a row (1 for the first): `first_ms`, doubled with every further
// failure up to `limit_ms`; a Retry-After, when the answer had one, replaces it.
std::int64_t retry_delay_ms(int failures, std::optional<std::int64_t> retry_after, std::int64_t first_ms,
                            std::int64_t limit_ms);

// Whether the backend has refused a receipt for good: a 4xx other than 401 and 403 (the device's
// authorisation, which can come back), 408 (a time-out) and 429 (too many requests).
bool is_final_refusal(long status);

} // namespace helper
