// A JSON string literal's bytes, as write_json_string writes them, without
// the literal held whole: a request can then send a huge text from its own
// buffer instead of holding an escaped copy of it beside it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo_base {

// The size of write_json_string's literal for `s`, its quotes included.
std::size_t json_string_size(std::string_view s);
// The bytes between that literal's quotes, in order, handed to `piece` a
// part of about 64 KiB at a time.
void write_json_string_pieces(std::string_view s, const std::function<void(std::string_view)>& piece);

// The same parts, one asked for at a time.
class JsonStringPieces {
 public:
  explicit JsonStringPieces(std::string_view s) : rest_(s) {}
  // The next part (valid until the next call), or empty once all are given.
  std::string_view next();

 private:
  std::string_view rest_;
  std::string written_;
};

}  // namespace kelvo_base
