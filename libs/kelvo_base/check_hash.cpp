#include "kelvo_base/check_hash.hpp"

#include <bit>
#include <cstring>

namespace kelvo_base {

namespace {

std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

std::uint64_t check_hash(std::string_view bytes, std::uint64_t seed) noexcept {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t lanes[4] = {seed ^ k1, seed ^ k2, ~seed, seed + bytes.size()};
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // One multiply a word: each step is a bijection of the lane, so a
    // changed word always changes the lane.
    for (int lane = 0; lane < 4; ++lane) lanes[lane] = std::rotl(lanes[lane] ^ load64(p + i + 8 * lane), 29) * k1;
  }
  char tail[32] = {};
  if (n > i) std::memcpy(tail, p + i, n - i);
  for (int lane = 0; lane < 4; ++lane) lanes[lane] = std::rotl((lanes[lane] ^ load64(tail + 8 * lane)) * k2, 31) * k1;
  std::uint64_t h = lanes[0] ^ std::rotl(lanes[1], 17) ^ std::rotl(lanes[2], 29) ^ std::rotl(lanes[3], 43) ^ n;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace kelvo_base
