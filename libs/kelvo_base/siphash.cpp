/*
 * Mixes the input, eight bytes at a time, into four 64-bit state words that start from the key,
 * then folds them into one. The round counts are parameters of the general function, and the 1-3
 * form only fills them in.
 */
#include "kelvo_base/siphash.hpp"

#include <bit>

namespace kelvo_base {

namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes) noexcept {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1, v2 = 0x6c7967656e657261ULL ^ k0,
                v3 = 0x7465646279746573ULL ^ k1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Built by shifts, so the word is the same on any byte order and the input needs no alignment.
    for (std::size_t k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The top byte holds the length modulo 256, the low ones the 0 to 7 bytes left over. With n =
  // 11, bytes 8 to 10 fill bits 0 to 23 and 11 goes into bits 56 to 63.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; k < n - full; ++k) last |= static_cast<std::uint64_t>(p[full + k]) << (8 * k);
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  return siphash(k0, k1, 1, 3, bytes);
}

std::string hash_hex16(std::uint64_t hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digit i counts from the low end, so 0x1f gives fourteen zeros, then "1f".
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = kHex[(hash >> (4 * i)) & 0xF];
  return out;
}

}  // namespace kelvo_base
