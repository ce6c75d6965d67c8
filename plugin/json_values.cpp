#include "json_values.hpp"

#include <cmath>
#include <limits>

namespace ch {

std::optional<int32_t> readInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(number);
}

int32_t readInteger(const QJsonValue& value, int32_t fallback) {
    return readInteger(value).value_or(fallback);
}

int64_t clampedMilliseconds(const QJsonValue& value, int64_t max) {
    const double number = value.toDouble(0);
    if (std::isnan(number) || number <= 0)
        return 0;
    if (number >= static_cast<double>(max))
        return max;
    // Cuts the fraction: 2.9 becomes 2.
    return static_cast<int64_t>(number);
}

} // namespace ch
