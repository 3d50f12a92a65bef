#pragma once

#include <cstdint>
#include <limits>

namespace kelvo_core::compaction {

inline constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Token counts stop at the largest u32 rather than wrap.
inline constexpr std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  return a > kMaxU32 - b ? kMaxU32 : a + b;
}

}  // namespace kelvo_core::compaction
