// A fast 64-bit hash that tells damaged bytes (a file cut short, a flipped
// bit, another program's write) from the ones written; not a defence against
// a forger, who could as well write the user's files. Stored files hold its
// values: it never changes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvo_base {

std::uint64_t check_hash(std::string_view bytes, std::uint64_t seed) noexcept;

}  // namespace kelvo_base
