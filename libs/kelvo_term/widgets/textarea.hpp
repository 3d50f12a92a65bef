// A multi-line text editor for the prompt composer: lines of text, a cursor,
// soft wrapping of long lines and vertical scrolling that follows the cursor.
//
// Every edit is one of the TextEdits (text_edit.hpp), carried out by
// apply(). The editing keys input() takes are text_edit_of_key's (Release
// events are not taken; Shift with a movement key below extends the
// selection from where it started, a movement without Shift drops it, and
// typing or deleting replaces it):
//   printable character          insert it
//   Enter (without Ctrl)         insert a line break
//   Backspace / Delete           delete the grapheme before / after the cursor
//                                (joining lines at a line's start / end)
//   Left / Right                 one grapheme, across line ends
//   Up / Down                    one line, keeping the display column the
//                                vertical moves started from
//   Home, Ctrl+A / End, Ctrl+E   start / end of the line
//   Ctrl+Left, Alt+Left, Alt+B   start of the word before the cursor
//   Ctrl+Right, Alt+Right, Alt+F end of the word after the cursor
//   Ctrl+W, Alt+Backspace,       delete back to the start of the word before
//     Ctrl+Backspace               the cursor
//   Alt+D, Ctrl+Delete,          delete up to the end of the word after the
//     Alt+Delete                   cursor
//   Ctrl+K                       delete to the end of the line (at its end,
//                                the line break)
//   Ctrl+U                       delete to the start of the line
// A word is a run of letters and digits, or a run of punctuation and
// symbols; white space separates words and a word move crosses line breaks.
//
// Every edit can be undone and redone (undo(), redo()): a run of typed
// characters or of deletions counts as one edit, until the cursor moves.
// The history holds the text taken out and put in, not copies of the text,
// and forgets its oldest edits past a size limit.
//
// Text comes in as valid UTF-8: invalid bytes become U+FFFD. The cursor
// column counts graphemes, so it never stands inside a cluster.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/text_edit.hpp"
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_term {

// The edit a terminal's editing key asks for (the table above); none for a
// key that edits nothing.
std::optional<TextEdit> text_edit_of_key(const KeyEvent& key);

class TextArea {
 public:
  TextArea() : lines_(1) {}
  // Starts with `text` (as insert_text takes it), the cursor at its end.
  explicit TextArea(std::string_view text);

  // Applies one editing key; true when the text or the cursor changed.
  bool input(const KeyEvent& key);
  // Carries out one edit; true when the text or the cursor changed (a move
  // also when it dropped a selection).
  bool apply(const TextEdit& edit);

  // Inserts text at the cursor and leaves the cursor after it; "\r\n" and a
  // lone "\r" become line breaks. This is what a paste goes through.
  void insert_text(std::string_view text);
  // Inserts one character (a control other than tab is refused).
  bool insert_char(char32_t ch);
  void insert_newline();

  bool delete_before();
  bool delete_after();
  bool delete_word_before();
  bool delete_word_after();
  bool kill_to_line_end();
  bool kill_to_line_start();

  bool move_left();
  bool move_right();
  bool move_up();
  bool move_down();
  bool move_line_start();
  bool move_line_end();
  bool move_word_left();
  bool move_word_right();
  bool move_text_start();
  bool move_text_end();
  // To the first (last) line, at the cursor's column.
  bool move_first_line();
  bool move_last_line();

  // Replaces the whole text; the cursor goes to its end.
  void set_text(std::string_view text);
  // Moves the cursor, held inside the text. With `extend` the move grows the
  // selection from its anchor (started at the old cursor when there is none),
  // as Shift+click does; without it any selection is dropped.
  void set_cursor(std::size_t row, std::size_t column, bool extend = false);

  // The selection's two ends in text order, as (row, column) pairs; none
  // when nothing is selected.
  using Place = std::pair<std::size_t, std::size_t>;
  std::optional<std::pair<Place, Place>> selection() const;
  bool has_selection() const { return selection().has_value(); }
  std::string selected_text() const;
  // Deletes the selected text; false when nothing is selected.
  bool delete_selection();
  void select_all();
  void clear_selection() { anchor_.reset(); }
  // Patched onto the selected text when it is drawn (reversed by default).
  TextArea& selection_style(Style s) {
    selection_style_ = s;
    return *this;
  }

  // Takes back the last edit (or does again the last one taken back); false
  // when there is none. The cursor goes where it was before (after) it.
  bool undo();
  bool redo();

  // Never empty: an empty area holds one empty line.
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines joined by "\n".
  std::string text() const;
  bool is_empty() const { return lines_.size() == 1 && lines_[0].empty(); }
  // Row and column (in graphemes) of the cursor.
  std::pair<std::size_t, std::size_t> cursor() const { return {row_, col_}; }

  // Shown, one row per line, while the area is empty.
  TextArea& placeholder(std::string text) {
    placeholder_ = std::move(text);
    return *this;
  }
  TextArea& placeholder_style(Style s) {
    placeholder_style_ = s;
    return *this;
  }
  // Patched onto the whole area before the text is drawn.
  TextArea& style(Style s) {
    style_ = s;
    return *this;
  }
  TextArea& block(std::optional<Block> b) {
    block_ = std::move(b);
    return *this;
  }

  // Draws the text soft-wrapped at the inner width (at word boundaries; a
  // word wider than the row is broken between graphemes) and scrolls so that
  // the cursor's row shows. Returns where the terminal's cursor belongs (for
  // Frame::set_cursor), or nothing when the inner area is empty.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> render(Rect area, Buffer& buf);
  // The first wrapped row shown by the last render.
  std::size_t scroll_row() const { return scroll_; }

 private:
  struct Position {
    std::size_t row;
    std::size_t col;
  };
  std::size_t cursor_display_column() const;
  Position word_left_of(Position p) const;
  Position word_right_of(Position p) const;
  // Deletes from `from` to the cursor or from the cursor to `to`.
  void erase(Position from, Position to);
  void insert_clean(std::string_view text);
  // The byte offset of a place in the text (lines joined by "\n"), and back;
  // an offset inside a grapheme places the cursor after it.
  std::size_t offset_of(Position p) const;
  Position position_of(std::size_t offset) const;
  // Replaces `length` bytes at `offset` by `text` without recording it.
  void replace_bytes(std::size_t offset, std::size_t length, std::string_view text);
  // Every movement starts here: the selection goes unless the move extends
  // it (move_by with Shift), and the newest edit takes no more typing.
  void begin_move();
  bool move_by(bool extend, bool (TextArea::*move)());
  bool extending_ = false;

  // One change of the text, by byte offset.
  struct Edit {
    std::size_t at;
    std::string removed;
    std::string inserted;
  };
  enum class EditKind : std::uint8_t { Typing, Deleting, Other };
  struct Step {
    std::vector<Edit> edits;
    std::size_t cursor_before = 0;
    std::size_t cursor_after = 0;
    EditKind kind = EditKind::Other;
    std::size_t bytes = 0;
  };
  // Groups the changes of one public edit into one step of the history.
  class EditScope {
   public:
    EditScope(TextArea& area, EditKind kind);
    ~EditScope();
    EditScope(const EditScope&) = delete;
    EditScope& operator=(const EditScope&) = delete;

   private:
    TextArea& area_;
    bool outer_;
  };
  void record(Edit edit);

  std::vector<std::string> lines_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
  // The display column that Up and Down aim for while they repeat.
  std::optional<std::size_t> preferred_column_;
  // Where the selection started; the cursor is its other end.
  std::optional<Position> anchor_;
  Style selection_style_ = Style{}.add(Modifier::Reversed);

  std::deque<Step> undo_;
  std::vector<Step> redo_;
  std::size_t history_bytes_ = 0;
  // The public edit under way: its kind, the cursor before it, and whether
  // it has recorded a change yet.
  bool in_edit_ = false;
  EditKind edit_kind_ = EditKind::Other;
  std::size_t edit_cursor_before_ = 0;
  bool edit_recorded_ = false;
  // The newest step may take the next edit of its kind (no move since).
  bool step_open_ = false;
  bool replaying_ = false;

  std::string placeholder_;
  Style placeholder_style_;
  Style style_;
  std::optional<Block> block_;
  std::size_t scroll_ = 0;
  // Reused by render.
  struct VisualRow {
    std::uint32_t line;
    std::uint32_t begin;  // byte offsets in the line
    std::uint32_t end;
  };
  std::vector<detail::GraphemeInfo> graphemes_;
  std::vector<detail::WrappedRow> rows_;
  std::vector<VisualRow> visual_;
};

}  // namespace kelvo_term
