// JsonStreamParser: one JSON text fed in pieces as it arrives (from a pipe or
// a socket), so that reading a large answer never holds its text beside the
// value it becomes.
//
//   kelvo_base::JsonStreamParser parser;
//   while (auto piece = next_chunk()) parser.feed(*piece);  // may throw JsonError
//   kelvo_base::Json value = parser.finish();              // may throw JsonError
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_base {

// The rules and messages of parse_json (nesting at most 128 levels, strict
// UTF-8, integers within 64 bits, a later repeated key replacing the
// earlier), positions counted over the whole text.
class JsonStreamParser {
 public:
  JsonStreamParser();
  // Where `mark_duplicates`, an object's repeated keys are marked as
  // parse_json_marking_duplicates marks them.
  explicit JsonStreamParser(bool mark_duplicates);
  ~JsonStreamParser();
  JsonStreamParser(JsonStreamParser&&) noexcept;
  JsonStreamParser& operator=(JsonStreamParser&&) noexcept;

  // Throws JsonError as soon as the text cannot be JSON; the parser is then
  // spent (later calls throw the same error).
  void feed(std::string_view piece);
  // The value; throws JsonError when the text ended early or was not JSON.
  Json finish();
  // A string value equal to `text` (an answer streamed before the event
  // that repeats it) shares its buffer instead of being built beside it.
  void share_equal(std::shared_ptr<const std::string> text);
  // The text is `total` bytes long (a hint: a long string is then built in
  // room for the rest of the text, made once, not grown step by step).
  void expect_size(std::size_t total) noexcept;
  // Bytes fed so far.
  std::size_t size() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_base
