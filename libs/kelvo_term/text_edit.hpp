// One edit of a text field, named for what it does: what a front end's
// editing keys, buttons and menus ask of the field that has the focus.
// TextArea::apply carries each out; a terminal's keys reach them through
// text_edit_of_key (widgets/textarea.hpp), a window's through its own map.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kelvo_term {

struct TextEdit {
  enum class Kind : std::uint8_t {
    Type,               // `text` typed at the cursor, one character at a time
    Newline,            // a line break typed at the cursor
    DeleteBack,         // the grapheme before the cursor (or the selection)
    DeleteForward,      // the grapheme after it
    DeleteWordBack,     // back to the start of the word before the cursor
    DeleteWordForward,  // up to the end of the word after it
    DeleteToLineStart,
    DeleteToLineEnd,    // at the line's end, its line break
    Clear,              // the whole text
    MoveLeft,
    MoveRight,
    MoveUp,
    MoveDown,
    MoveWordLeft,
    MoveWordRight,
    MoveLineStart,
    MoveLineEnd,
    MoveTextStart,
    MoveTextEnd,
    MoveFirstLine,  // the first line, at the cursor's column
    MoveLastLine,   // the last line, at the cursor's column
    Undo,
    Redo,
  };
  Kind kind = Kind::Type;
  std::string text;     // Type
  bool select = false;  // a move extends the selection instead of dropping it

  static TextEdit of(Kind kind, bool select = false) { return TextEdit{kind, {}, select}; }
  static TextEdit typed(std::string text) { return TextEdit{Kind::Type, std::move(text), false}; }
  bool is_move() const { return kind >= Kind::MoveLeft && kind <= Kind::MoveLastLine; }
  // What a key that types does: text, a line break or a deletion.
  bool types() const { return kind <= Kind::DeleteWordForward; }
  friend bool operator==(const TextEdit&, const TextEdit&) = default;
};

}  // namespace kelvo_term
