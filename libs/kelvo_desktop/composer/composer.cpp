/*
 * Converts positions in UTF-8 text by walking it from the start, and builds the text to edit and
 * to draw. Each conversion is linear in the text and clamps a position past the end to the text's
 * length. `document` turns the session's cursor into a byte caret and splices the composition
 * there; `shown` takes that result and adds what only drawing needs. No state is kept between
 * calls.
 */
#include "kelvo_desktop/composer/composer.hpp"

#include <algorithm>

namespace kelvo_desktop::composer {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the character that starts at `pos` (1 for a stray byte).
std::size_t char_len(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // Capped so that a character cut off by the end of the text is not read past it.
  n = std::min(n, text.size() - pos);
  // A broken sequence ends before the first byte that does not continue it: E2 82 41 gives 2,
  // leaving the 41 as its own character. The result is at least 1, so the loops that step by it
  // advance.
  for (std::size_t i = 1; i < n; ++i) {
    if (!continuation(static_cast<unsigned char>(text[pos + i]))) return i;
  }
  return n;
}

// Each character is counted before the comparison: in "a😀b" units 1 and 2 both give byte 1, and
// unit 3 gives byte 5.
std::size_t byte_of_unit(std::string_view text, std::size_t unit) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = char_len(text, pos);
    count += len == 4 ? 2 : 1;
    if (count > unit) return pos;
    pos += len;
  }
  return text.size();
}

// Counts at lead bytes alone, so an offset inside a character already includes all of it: "é😀"
// gives 3 units at byte 6, and also at byte 3.
std::size_t units_before(std::string_view text, std::size_t byte) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < std::min(byte, text.size()); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      count += 1;
    } else if (b >= 0xF0) {
      count += 2;
    } else if (b >= 0xC0) {
      count += 1;
    }
  }
  return count;
}

}  // namespace

TextRange bytes(std::string_view text, TextRange utf16) {
  return {byte_of_unit(text, utf16.start), byte_of_unit(text, utf16.end)};
}

TextRange units(std::string_view text, TextRange b) { return {units_before(text, b.start), units_before(text, b.end)}; }

RowColumn position(std::string_view text, std::size_t byte) {
  byte = std::min(byte, text.size());
  RowColumn at{0, 0};
  for (std::size_t pos = 0; pos < byte;) {
    if (text[pos] == '\n') {
      ++at.first;
      at.second = 0;
      ++pos;
      continue;
    }
    ++at.second;
    pos += char_len(text, pos);
  }
  return at;
}

std::size_t byte_offset(std::string_view text, std::uint64_t row, std::uint64_t column) {
  RowColumn at{0, 0};
  for (std::size_t pos = 0; pos < text.size();) {
    // Tested before stepping over a line feed, so the end of a row is the offset of its feed: in
    // "ab\nc", (0, 2) gives 2 and (1, 0) gives 3.
    if (at.first == row && at.second == column) return pos;
    if (text[pos] == '\n') {
      ++at.first;
      at.second = 0;
      ++pos;
      continue;
    }
    ++at.second;
    pos += char_len(text, pos);
  }
  return text.size();
}

Document document(std::string_view draft, RowColumn cursor, const std::optional<std::string>& composition) {
  Document d;
  const std::size_t caret = byte_offset(draft, cursor.first, cursor.second);
  d.text = std::string(draft);
  if (composition && !composition->empty()) {
    d.text.insert(caret, *composition);
    // With the caret at 2 and a composition of 3 bytes, this marks 2 … 5 and puts the caret at 5.
    d.marked = TextRange{caret, caret + composition->size()};
    d.selection = {caret + composition->size(), caret + composition->size()};
  } else {
    d.selection = {caret, caret};
  }
  return d;
}

float max_height(float h, std::size_t queued, std::size_t attachments) {
  const bool compact = h < 330;
  const float queue = static_cast<float>(std::min<std::size_t>(queued, compact ? 1 : 3)) * 35;
  const float attached = std::min(compact ? 42.0F : 120.0F, static_cast<float>(attachments) * 48);
  // At h = 300 with two queued prompts and one attachment, 300 - 220 - 35 - 42 leaves 3, which the
  // minimum raises to 19.
  const float available = std::min(h - 220 - queue - attached, h * 0.32F);
  const float minimum = compact ? 19 : 38;
  return std::clamp(available, minimum, 264.0F);
}

Shown shown(const Document& d, bool live) {
  Shown out;
  if (d.text.empty()) {
    out.text = std::string(kPlaceholder);
    out.placeholder = true;
    if (live) out.caret = 0;
    return out;
  }
  // A final line feed gets a space after it, so the caret on the empty last
  // line has a glyph box; otherwise the text is shown (and read) as it is.
  out.text = d.text.ends_with('\n') ? d.text + " " : d.text;
  if (live) {
    // Bounded by the document, not the shown text, so the caret stays before the added space.
    out.caret = std::min(d.selection.end, d.text.size());
    out.underline = d.marked;
  }
  return out;
}

}  // namespace kelvo_desktop::composer
