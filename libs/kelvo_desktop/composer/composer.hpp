// The composer's text model. The draft lives in the tab's session, which
// publishes its text and caret; the field draws it with the caret and any
// pending input-method composition, and converts between the three position
// systems in play: byte offsets into the UTF-8 draft, UTF-16 code units (the
// platform's input method) and (row, column) positions, the column counted
// in Unicode scalars since the last line feed (the session's cursor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_desktop/model/keys.hpp"

namespace kelvo_desktop::composer {

struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};
using RowColumn = std::pair<std::uint64_t, std::uint64_t>;

// UTF-16 range to byte range, each end on its own: an offset inside a
// surrogate pair falls to the pair's start, one past the text to its end.
TextRange bytes(std::string_view text, TextRange utf16);
// Byte range (on character boundaries) to UTF-16 range.
TextRange units(std::string_view text, TextRange bytes);
// The (row, column) of a byte offset on a character boundary.
RowColumn position(std::string_view text, std::size_t byte);
// The byte offset of (row, column); a column past the end of its row, or a
// row past the last, gives the end of the text.
std::size_t byte_offset(std::string_view text, std::uint64_t row, std::uint64_t column);

// What the field edits: the draft with the pending composition spliced in
// at the caret, the caret (a collapsed selection at its end) and where the
// composition lies.
struct Document {
  std::string text;
  TextRange selection;
  std::optional<TextRange> marked;
};
Document document(std::string_view draft, RowColumn cursor, const std::optional<std::string>& composition);

// The field's tallest draft area for a conversation of this height with
// these queued prompts and attachments (19 px to 264 px).
float max_height(float conversation_height, std::size_t queued, std::size_t attachments);

inline constexpr std::string_view kPlaceholder = "Ask Kelvo anything";

// What the field draws: the shown text (the document, with one space after
// a final line feed so the caret there has a glyph, or the placeholder), the
// caret and the composition's underline, both only while the field is live.
struct Shown {
  std::string text;
  bool placeholder = false;
  std::optional<std::size_t> caret;
  std::optional<TextRange> underline;
};
Shown shown(const Document& document, bool live);

}  // namespace kelvo_desktop::composer
