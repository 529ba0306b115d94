#pragma once
// The growth of a counter since an earlier reading: never below zero, also when the two readings
// were taken apart and the earlier one is the larger.

#include <cstdint>

namespace ryn::base {

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace ryn::base
