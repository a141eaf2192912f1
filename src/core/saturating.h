// Unsigned 64-bit sums and products that stop at the largest value instead
// of wrapping: counts of walks and steps, and bounds such as SKIP + LIMIT.
#pragma once

#include <cstdint>
#include <limits>

namespace zorbel {

inline constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return a != 0 && b > kSaturated / a ? kSaturated : a * b; }

}  // namespace zorbel
