#include "kelvo_ui/text_input.hpp"

#include <algorithm>

namespace kelvo_ui {

namespace {

// Length in bytes of the UTF-8 sequence that starts with b (1 for stray
// continuation bytes, so that broken text still advances).
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// The length of the sequence at `at`, cut at the text's end.
std::size_t sequence_at(std::string_view text, std::size_t at) {
  return std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
}

}  // namespace

bool is_char_boundary(std::string_view text, std::size_t byte_offset) {
  if (byte_offset == 0 || byte_offset == text.size()) return true;
  if (byte_offset > text.size()) return false;
  return (static_cast<unsigned char>(text[byte_offset]) & 0xC0) != 0x80;
}

// From the text's start: a cursor asked once.
std::size_t utf16_to_byte(std::string_view text, std::size_t utf16_offset) {
  return Utf16ByteCursor(text).to_byte(utf16_offset);
}

std::size_t Utf16ByteCursor::to_byte(std::size_t utf16_offset) {
  if (utf16_offset < units_) byte_ = units_ = 0;
  while (byte_ < text_.size()) {
    const std::size_t len = sequence_at(text_, byte_);
    const std::size_t w = len == 4 ? 2 : 1;
    if (units_ + w > utf16_offset) break;
    units_ += w;
    byte_ += len;
  }
  return byte_;
}

std::size_t Utf16ByteCursor::to_utf16(std::size_t byte_offset) {
  if (byte_offset < byte_) byte_ = units_ = 0;
  while (byte_ < text_.size()) {
    const std::size_t len = sequence_at(text_, byte_);
    if (byte_ + len > byte_offset) break;
    units_ += len == 4 ? 2 : 1;
    byte_ += len;
  }
  return units_;
}

std::size_t byte_to_utf16(std::string_view text, std::size_t byte_offset) {
  return Utf16ByteCursor(text).to_utf16(byte_offset);
}

Range utf16_to_bytes(std::string_view text, Range utf16) {
  return {utf16_to_byte(text, utf16.start), utf16_to_byte(text, std::max(utf16.start, utf16.end))};
}

Range bytes_to_utf16(std::string_view text, Range bytes) {
  return {byte_to_utf16(text, bytes.start), byte_to_utf16(text, std::max(bytes.start, bytes.end))};
}

std::size_t utf16_length(std::string_view text) { return byte_to_utf16(text, text.size()); }

}  // namespace kelvo_ui
