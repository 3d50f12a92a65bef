// SHA-256 (FIPS 180-4) of a byte string, as 64 lowercase hex digits.
// Item signatures hash a few hundred bytes each; OpenSSL's first digest
// loads its configuration and providers, which cost a short-lived process
// (one `kelvo exec`) milliseconds. Internal to this library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_ext_jsonl_thread_store::history {

std::string sha256_hex(std::string_view bytes);

// The same digest over bytes given in pieces, so that a long text is hashed
// without being gathered first.
class Sha256 {
 public:
  void update(std::string_view bytes);
  // The digest of everything given; the hasher is spent.
  std::string finish_hex();

 private:
  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace kelvo_ext_jsonl_thread_store::history
