// Lower-case hexadecimal SHA-256, the form of every hash of the code index.
#pragma once

#include <filesystem>
#include <functional>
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
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // Goes on from where `other` stands: one stream, two continuations.
  void assign(const Sha256Stream& other);
  // Starts again from no bytes.
  void reset();
  friend void swap(Sha256Stream& a, Sha256Stream& b) noexcept { a.state_.swap(b.state_); }
  void update(std::string_view bytes);
  // The hash of everything given so far; once.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Gives `take` the bytes of the file at `path` a piece at a time, until its
// end or until `take` answers false, so that no file is held whole. A
// failure throws kelvo_base::Error: the operating system's error, with the
// context `doing` followed by the path.
void read_file_pieces(const std::filesystem::path& path, std::string_view doing,
                      const std::function<bool(std::string_view)>& take);

}  // namespace kelvo_code_index
