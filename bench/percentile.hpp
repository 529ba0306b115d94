#pragma once
// The p-th percentile (0..1) of a set of samples, by the nearest rank; 0 for no samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ryn::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

}  // namespace ryn::bench
