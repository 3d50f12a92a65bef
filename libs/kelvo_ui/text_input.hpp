#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_ui/geometry.hpp"

namespace kelvo_ui {

// A half-open range of UTF-16 code units (the platform's offsets) or of
// bytes (the document's), depending on where it is used.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
  std::size_t length() const { return end - start; }
  bool empty() const { return start == end; }
};

// Converts UTF-16 offsets into byte offsets of the UTF-8 text and back,
// clamped to the text. An offset inside a character (a low surrogate, a
// continuation byte) falls to that character's start.
std::size_t utf16_to_byte(std::string_view text, std::size_t utf16_offset);
std::size_t byte_to_utf16(std::string_view text, std::size_t byte_offset);
// utf16_to_byte and byte_to_utf16 for offsets asked in rising order (a
// layout's lines, a text's highlights, one after another): each call goes on
// from where the last stopped, so a text of many lines or spans costs its
// length once, not once a line.
class Utf16ByteCursor {
 public:
  explicit Utf16ByteCursor(std::string_view text) : text_(text) {}
  std::size_t to_byte(std::size_t utf16_offset);
  std::size_t to_utf16(std::size_t byte_offset);

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t units_ = 0;
};
Range utf16_to_bytes(std::string_view text, Range utf16);
Range bytes_to_utf16(std::string_view text, Range bytes);
std::size_t utf16_length(std::string_view text);
bool is_char_boundary(std::string_view text, std::size_t byte_offset);

// The window's text-input handler, as the platform's input method and the
// typed-text path call it. All ranges are UTF-16 code units.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // The text in the range and the range adjusted to the text; none when the
  // range does not fall on character boundaries.
  virtual std::optional<std::pair<std::string, Range>> text_for_range(Range range) = 0;
  virtual std::optional<Range> selected_text_range() = 0;
  virtual std::optional<Range> marked_text_range() = 0;
  virtual void unmark_text() = 0;
  virtual void replace_text_in_range(std::optional<Range> range, std::string_view text) = 0;
  virtual void replace_and_mark_text_in_range(std::optional<Range> range, std::string_view text,
                                              std::optional<Range> selected) = 0;
  virtual std::optional<Bounds> bounds_for_range(Range range, Bounds element_bounds) = 0;
  virtual std::optional<std::size_t> character_index_for_point(Point point) = 0;
  virtual bool accepts_text_input() { return true; }
};

}  // namespace kelvo_ui
