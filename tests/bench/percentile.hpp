// The p-quantile (0..1) of a sample, by the nearest rank.
#pragma once

#include <algorithm>
#include <vector>

inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}
