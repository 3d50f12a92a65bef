// Lower-case hexadecimal SHA-256, the form of every hash of the code index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo_code_index {

std::string hex_sha256(std::string_view bytes);

// The same hash of bytes given piece by piece: a file's, without holding
// the whole file.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The hash of everything given so far; once.
  std::string hex();

 private:
  // The digest's context lives in place, not on the heap, so that the
  // one-shot hash of every chunk allocates nothing for it; its size is
  // checked against the library's where it is used.
  static constexpr std::size_t kStateBytes = 112;
  static constexpr std::size_t kStateAlign = 8;
  alignas(kStateAlign) unsigned char state_[kStateBytes];
};

}  // namespace kelvo_code_index
