// SipHash: a keyed 64-bit hash of a byte string. Stored identifiers (media
// prompt hashes, artifact ids, turn-state keys) are SipHash-1-3 with both
// keys zero, so the value must stay byte-for-byte stable across releases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_base {

// SipHash-c-d of `bytes` under the 128-bit key (k0, k1), message words read
// little-endian as the reference does.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes) noexcept;

// SipHash-1-3 (one compression round, three finalisation rounds).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

// The hash as 16 lower-case hex digits, most significant first.
std::string hash_hex16(std::uint64_t hash);

}  // namespace kelvo_base
