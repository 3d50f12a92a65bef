// SHA-256 (FIPS 180-4), as lower-case hexadecimal or the 32 raw bytes. The
// digests are stored (index keys, package checksums, item signatures), so
// every library hashes through this one.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo_base {

// Bytes given piece by piece hash as their concatenation: a file's, or a
// long text's, without gathering it first.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // Goes on from where `other` stands: one stream, two continuations.
  void assign(const Sha256Stream& other);
  // Starts again from no bytes.
  void reset();
  friend void swap(Sha256Stream& a, Sha256Stream& b) noexcept { std::swap(a.state_, b.state_); }
  void update(std::string_view bytes);
  // The digest of everything given; once, the stream is spent after it.
  std::array<unsigned char, 32> digest();
  std::string hex();

 private:
  // The context lives in place, not on the heap, so that hashing a short
  // text allocates nothing for it; its size is checked against the
  // library's where it is used.
  static constexpr std::size_t kStateBytes = 112;
  static constexpr std::size_t kStateAlign = 8;
  alignas(kStateAlign) unsigned char state_[kStateBytes];
};

std::string hex_sha256(std::string_view bytes);

}  // namespace kelvo_base
