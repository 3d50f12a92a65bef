// Lower-case hexadecimal SHA-256, the form of every hash of the code index.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvo_code_index {

std::string hex_sha256(std::string_view bytes);

// The same hash of bytes given piece by piece: a file's, without holding
// the whole file.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  // A copy goes on from the same bytes: one stream, two continuations.
  Sha256Stream(const Sha256Stream& other);
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The hash of everything given so far; once.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvo_code_index
