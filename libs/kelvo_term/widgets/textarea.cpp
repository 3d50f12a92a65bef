/*
 * Edits a multi-line UTF-8 text: cursor, selection, undo history, key bindings and wrapped
 * drawing. Text is kept as one string per line without newlines, never fewer than one line; the
 * cursor counts grapheme clusters within a line, while the history counts bytes in the whole text,
 * with one for each line break. A key becomes a TextEdit, apply() passes it to a method, and
 * changes funnel into insert_clean() or erase(), which record the edit before touching the lines.
 * The outermost EditScope gathers the edits of one call into one undo step. Rendering wraps the
 * lines anew and keeps the cursor's row in view.
 */
#include "kelvo_term/widgets/textarea.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace kelvo_term {

namespace {

enum class CharClass : std::uint8_t { Space, Word, Punct };

utf8proc_int32_t first_code_point(std::string_view g) {
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(g.data()), static_cast<utf8proc_ssize_t>(g.size()), &cp);
  return cp;
}

CharClass class_of(std::string_view g) {
  auto cp = first_code_point(g);
  // utf8proc files tab under control characters and the underscore under punctuation, so both need
  // naming before the switch.
  if (cp == ' ' || cp == '\t') return CharClass::Space;
  if (cp == '_') return CharClass::Word;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return CharClass::Space;
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::Word;
    default:
      return CharClass::Punct;
  }
}

// The grapheme boundaries of a line: starts[i] is where grapheme i begins,
// and the last entry is the line's length.
struct Boundaries {
  // Holds at least the leading 0, or count() would wrap around; an empty line has {0} and a count
  // of 0.
  std::vector<std::size_t> starts;
  std::size_t count() const { return starts.size() - 1; }
};

Boundaries boundaries_of(std::string_view line) {
  Boundaries b;
  b.starts.push_back(0);
  GraphemeCursor cursor(line);
  std::string g;
  while (cursor.next(g)) b.starts.push_back(cursor.offset());
  return b;
}

std::size_t grapheme_count(std::string_view line) { return boundaries_of(line).count(); }

// The column of a byte position; one inside a cluster (an edit can merge
// graphemes) counts as after that cluster.
std::size_t column_of_byte(std::string_view line, std::size_t byte) {
  // For starts {0, 3, 4}, byte 3 gives column 1, and so does byte 1, which lies inside the first
  // cluster.
  Boundaries b = boundaries_of(line);
  return static_cast<std::size_t>(std::lower_bound(b.starts.begin(), b.starts.end(), byte) - b.starts.begin());
}

// Walks the clusters from the line's start, so the cost grows with the column; the walk ends early
// when the clusters run out.
std::size_t byte_of_column(std::string_view line, std::size_t col) {
  GraphemeCursor cursor(line);
  std::string g;
  for (std::size_t i = 0; i < col && cursor.next(g); ++i) {
  }
  return cursor.offset();
}

// Valid UTF-8 with "\r\n" and lone "\r" turned into "\n".
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
      // U+FFFD takes the place of a byte that does not decode; going on by a single byte keeps the
      // valid characters after it.
      out += "\xEF\xBF\xBD";
      pos += 1;
      continue;
    }
    if (cp == '\r') {
      out.push_back('\n');
      // A pair counts as one break: "a\r\nb\rc" becomes "a\nb\nc".
      pos += (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    out.append(text.substr(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

// The history's bounds: the oldest edits go first.
constexpr std::size_t kMaxHistoryBytes = 8u << 20;
constexpr std::size_t kMaxHistorySteps = 1000;

// Starts from one empty line because insert_clean() and the cursor index lines_[row_] without a
// check.
TextArea::TextArea(std::string_view text) : lines_(1) {
  insert_text(text);
  // The starting text is not an edit.
  undo_.clear();
  history_bytes_ = 0;
  step_open_ = false;
}

// Replaces everything as one undoable step that removes the old text and inserts the new one at
// offset 0; the cursor ends up behind the new text.
void TextArea::set_text(std::string_view text) {
  EditScope scope(*this, EditKind::Other);
  anchor_.reset();
  const std::string old = this->text();
  const std::string clean = clean_text(text);
  if (!replaying_) record(Edit{0, old, clean});
  lines_.assign(1, std::string());
  row_ = col_ = 0;
  scroll_ = 0;
  preferred_column_.reset();
  replaying_ = true;  // recorded above as one replacement
  insert_clean(clean);
  replaying_ = false;
}

// Clamps both coordinates to the text. The anchor is taken from the old position, so it has to be
// set before the cursor changes.
void TextArea::set_cursor(std::size_t row, std::size_t column, bool extend) {
  if (!extend) {
    anchor_.reset();
  } else if (!anchor_) {
    anchor_ = Position{row_, col_};
  }
  row_ = std::min(row, lines_.size() - 1);
  col_ = std::min(column, grapheme_count(lines_[row_]));
  preferred_column_.reset();
  step_open_ = false;
}

// ---- history ----

TextArea::EditScope::EditScope(TextArea& area, EditKind kind) : area_(area), outer_(!area.in_edit_) {
  // Only the outermost scope acts: delete_selection() called within insert_text() adds to the same
  // step instead of starting its own.
  if (!outer_) return;
  area_.in_edit_ = true;
  area_.edit_kind_ = kind;
  area_.edit_recorded_ = false;
  // Kept as a byte offset, because a row and column lose their meaning once the lines change.
  area_.edit_cursor_before_ = area_.offset_of({area_.row_, area_.col_});
}

TextArea::EditScope::~EditScope() {
  if (!outer_) return;
  area_.in_edit_ = false;
  // Nothing recorded means nothing changed: the selection, the history and an open run stay as
  // they were.
  if (!area_.edit_recorded_) return;
  area_.anchor_.reset();
  area_.undo_.back().cursor_after = area_.offset_of({area_.row_, area_.col_});
  // Typing and Deleting leave the step open for the next edit of the same kind; Other closes it.
  area_.step_open_ = area_.edit_kind_ != EditKind::Other;
}

// Takes the edit before the lines change. The first edit in a scope picks the step, joining the
// last one or starting a new one, and drops what could be redone; later edits in the scope go to
// the same step.
void TextArea::record(Edit edit) {
  if (replaying_) return;
  if (!edit_recorded_) {
    edit_recorded_ = true;
    redo_.clear();
    // Typing "ab" makes one step, typing and then Backspace two, since the kinds differ; a cursor
    // move in between clears step_open_ and so also starts a new one.
    const bool joins = in_edit_ && step_open_ && !undo_.empty() && undo_.back().kind == edit_kind_;
    if (!joins) {
      Step step;
      step.kind = in_edit_ ? edit_kind_ : EditKind::Other;
      step.cursor_before = edit_cursor_before_;
      undo_.push_back(std::move(step));
    }
  }
  Step& step = undo_.back();
  const std::size_t size = edit.removed.size() + edit.inserted.size();
  step.bytes += size;
  history_bytes_ += size;
  // Typing and deleting come one character at a time: kept as one change.
  if (!step.edits.empty()) {
    Edit& last = step.edits.back();
    // Typed text that goes on where the last insertion ended: "a" at 5, then "b" at 6, becomes
    // "ab" at 5.
    if (last.removed.empty() && edit.removed.empty() && last.at + last.inserted.size() == edit.at) {
      last.inserted += edit.inserted;
      edit.inserted.clear();
    } else if (last.inserted.empty() && edit.inserted.empty() && edit.at + edit.removed.size() == last.at) {
      // Backspace works leftwards, so the new piece goes in front: "c" removed at 2 and then "b"
      // at 1 becomes "bc" at 1.
      last.removed.insert(0, edit.removed);
      last.at = edit.at;
      edit.removed.clear();
    } else if (last.inserted.empty() && edit.inserted.empty() && edit.at == last.at) {
      // Forward deletion stays at one offset while the text moves up to it, so the new piece goes
      // behind.
      last.removed += edit.removed;
      edit.removed.clear();
    }
    // SIZE_MAX marks an edit already merged into the last one.
    if (edit.removed.empty() && edit.inserted.empty()) edit.at = SIZE_MAX;
  }
  if (edit.at != SIZE_MAX) step.edits.push_back(std::move(edit));
  // The newest step is kept even when it alone is over the byte limit, because EditScope's
  // destructor still writes to undo_.back().
  while (undo_.size() > 1 && (history_bytes_ > kMaxHistoryBytes || undo_.size() > kMaxHistorySteps)) {
    history_bytes_ -= undo_.front().bytes;
    undo_.pop_front();
  }
}

// Counts one byte for each line break before the row, the same layout as text(): in "ab\ncd", row
// 1 column 1 is offset 4.
std::size_t TextArea::offset_of(Position p) const {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < p.row; ++i) offset += lines_[i].size() + 1;
  return offset + byte_of_column(lines_[p.row], p.col);
}

// The way back from offset_of(). An offset equal to a line's length is the end of that line, not
// the start of the next; one beyond the text is held at its end.
TextArea::Position TextArea::position_of(std::size_t offset) const {
  for (std::size_t row = 0; row < lines_.size(); ++row) {
    if (offset <= lines_[row].size() || row + 1 == lines_.size()) {
      const std::size_t byte = std::min(offset, lines_[row].size());
      return {row, column_of_byte(lines_[row], byte)};
    }
    offset -= lines_[row].size() + 1;
  }
  return {0, 0};
}

// Joins the kept start of the first row, the new text and the kept end of the last row, then
// splits the result at newlines. It bypasses record(), so undo() and redo() can use it without
// adding history.
void TextArea::replace_bytes(std::size_t offset, std::size_t length, std::string_view text) {
  // Located by bytes, not graphemes: an edit may have split a cluster (a
  // combining mark typed after its letter) that undoing it joins again.
  auto locate = [&](std::size_t at) {
    for (std::size_t row = 0; row < lines_.size(); ++row) {
      if (at <= lines_[row].size() || row + 1 == lines_.size()) return std::pair{row, std::min(at, lines_[row].size())};
      at -= lines_[row].size() + 1;
    }
    return std::pair<std::size_t, std::size_t>{0, 0};
  };
  const auto [first_row, first_byte] = locate(offset);
  const auto [last_row, last_byte] = locate(offset + length);
  std::string joined = lines_[first_row].substr(0, first_byte);
  joined.append(text);
  const std::size_t cursor = offset + text.size();
  joined.append(lines_[last_row], last_byte);
  std::vector<std::string> replaced;
  std::size_t start = 0;
  for (std::size_t nl; (nl = joined.find('\n', start)) != std::string::npos; start = nl + 1) {
    replaced.push_back(joined.substr(start, nl - start));
  }
  replaced.push_back(joined.substr(start));
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first_row),
               lines_.begin() + static_cast<std::ptrdiff_t>(last_row + 1));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(first_row), std::make_move_iterator(replaced.begin()),
                std::make_move_iterator(replaced.end()));
  const Position p = position_of(cursor);
  row_ = p.row;
  col_ = p.col;
}

bool TextArea::undo() {
  if (undo_.empty()) return false;
  Step step = std::move(undo_.back());
  undo_.pop_back();
  history_bytes_ -= step.bytes;
  // Last edit first: each offset refers to the text as it stood just before that edit, so later
  // ones must be taken back before earlier ones fit.
  for (auto it = step.edits.rbegin(); it != step.edits.rend(); ++it) {
    replace_bytes(it->at, it->inserted.size(), it->removed);
  }
  const Position p = position_of(step.cursor_before);
  row_ = p.row;
  col_ = p.col;
  preferred_column_.reset();
  anchor_.reset();
  // Typing after an undo must not join the step that is now last.
  step_open_ = false;
  redo_.push_back(std::move(step));
  return true;
}

bool TextArea::redo() {
  if (redo_.empty()) return false;
  Step step = std::move(redo_.back());
  redo_.pop_back();
  for (const Edit& edit : step.edits) replace_bytes(edit.at, edit.removed.size(), edit.inserted);
  const Position p = position_of(step.cursor_after);
  row_ = p.row;
  col_ = p.col;
  preferred_column_.reset();
  anchor_.reset();
  step_open_ = false;
  history_bytes_ += step.bytes;
  undo_.push_back(std::move(step));
  return true;
}

// ---- selection ----

std::optional<std::pair<TextArea::Place, TextArea::Place>> TextArea::selection() const {
  // An anchor at the cursor's own place counts as no selection, as after Shift+Right and then
  // Shift+Left.
  if (!anchor_ || (anchor_->row == row_ && anchor_->col == col_)) return std::nullopt;
  Place a{anchor_->row, anchor_->col};
  Place b{row_, col_};
  if (b < a) std::swap(a, b);
  return std::pair{a, b};
}

std::string TextArea::selected_text() const {
  const auto range = selection();
  if (!range) return {};
  const std::size_t from = offset_of({range->first.first, range->first.second});
  const std::size_t to = offset_of({range->second.first, range->second.second});
  return text().substr(from, to - from);
}

// Returns false without a selection, so callers can go on to their own deletion. The cursor ends
// at the selection's start.
bool TextArea::delete_selection() {
  const auto range = selection();
  if (!range) return false;
  EditScope scope(*this, EditKind::Other);
  anchor_.reset();
  erase({range->first.first, range->first.second}, {range->second.first, range->second.second});
  return true;
}

void TextArea::select_all() {
  anchor_ = Position{0, 0};
  row_ = lines_.size() - 1;
  col_ = grapheme_count(lines_[row_]);
  preferred_column_.reset();
  step_open_ = false;
}

// Each move_ method calls this first, so even a move that gets nowhere closes the undo step and,
// unless move_by() is extending, drops the selection.
void TextArea::begin_move() {
  step_open_ = false;
  if (!extending_) anchor_.reset();
}

bool TextArea::move_by(bool extend, bool (TextArea::*move)()) {
  if (!extend) {
    // Asked before the move, because begin_move() drops the anchor. Losing a selection counts as a
    // change even when the cursor stays put.
    const bool had = has_selection();
    const bool moved = (this->*move)();
    return moved || had;
  }
  if (!anchor_) anchor_ = Position{row_, col_};
  extending_ = true;
  const bool moved = (this->*move)();
  extending_ = false;
  return moved;
}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines_[i];
  }
  return out;
}

// ---- editing ----

void TextArea::insert_text(std::string_view text) {
  if (text.empty()) return;
  EditScope scope(*this, EditKind::Other);
  delete_selection();
  insert_clean(clean_text(text));
}

// Inserts at the cursor and leaves it after the new text. The text must already be in the form
// clean_text() gives, since only "\n" splits lines here; the caller holds the EditScope.
void TextArea::insert_clean(std::string_view text) {
  preferred_column_.reset();
  // Comes before any change, because offset_of() reads the cursor and the lines as they are now.
  record(Edit{offset_of({row_, col_}), std::string(), std::string(text)});
  std::string& line = lines_[row_];
  const std::size_t at = byte_of_column(line, col_);
  std::string tail = line.substr(at);
  line.resize(at);
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    line.append(text);
    std::size_t cursor_byte = line.size();
    line += tail;
    // Counted anew rather than added up, because a typed combining mark joins the cluster before
    // it: "e" plus an accent is still column 1.
    col_ = column_of_byte(line, cursor_byte);
    return;
  }
  // For "ab|cd" (| is the cursor) and "x\ny\nz", the line becomes "abx", added holds "y" and
  // "zcd", and the cursor ends at column 1 two rows down.
  line.append(text.substr(0, nl));
  text.remove_prefix(nl + 1);
  std::vector<std::string> added;
  while ((nl = text.find('\n')) != std::string_view::npos) {
    added.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  std::string last(text);
  std::size_t cursor_byte = last.size();
  last += tail;
  added.push_back(std::move(last));
  // May move the strings in memory, so `line` is not to be used from here on.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_ + 1), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  row_ += added.size();
  col_ = column_of_byte(lines_[row_], cursor_byte);
}

bool TextArea::insert_char(char32_t ch) {
  // C0 controls, DEL and C1 controls are refused, apart from tab; "\n" is among them and has to go
  // through insert_newline().
  bool control = ch < 0x20 || (ch >= 0x7F && ch < 0xA0);
  if ((control && ch != '\t') || !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(ch))) return false;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(ch), buf);
  // Typing over a selection is a new edit, not more of the last run.
  EditScope scope(*this, has_selection() ? EditKind::Other : EditKind::Typing);
  delete_selection();
  insert_clean(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
  return true;
}

void TextArea::insert_newline() {
  EditScope scope(*this, has_selection() ? EditKind::Other : EditKind::Typing);
  delete_selection();
  insert_clean("\n");
}

// Removes the text between two positions, where `from` must not come after `to`, and leaves the
// cursor at `from`.
void TextArea::erase(Position from, Position to) {
  preferred_column_.reset();
  std::size_t from_byte = byte_of_column(lines_[from.row], from.col);
  std::size_t to_byte = byte_of_column(lines_[to.row], to.col);
  if (!replaying_) {
    Edit edit{offset_of(from), std::string(), std::string()};
    if (from.row == to.row) {
      edit.removed = lines_[from.row].substr(from_byte, to_byte - from_byte);
    } else {
      // Over several rows the removed text is rebuilt with its breaks: from {0, 1} to {2, 1} in
      // "abc", "de", "fg" it is "bc\nde\nf", and "ag" stays.
      edit.removed = lines_[from.row].substr(from_byte);
      for (std::size_t r = from.row + 1; r < to.row; ++r) edit.removed.append("\n").append(lines_[r]);
      edit.removed.append("\n").append(lines_[to.row], 0, to_byte);
    }
    record(std::move(edit));
  }
  std::string& first = lines_[from.row];
  if (from.row == to.row) {
    first.erase(from_byte, to_byte - from_byte);
  } else {
    first.resize(from_byte);
    // Takes the rest of the last row before that row is erased.
    first.append(lines_[to.row], to_byte);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(from.row + 1),
                 lines_.begin() + static_cast<std::ptrdiff_t>(to.row + 1));
  }
  row_ = from.row;
  col_ = column_of_byte(lines_[row_], from_byte);
}

// Deletes the selection or else the cluster before the cursor; at column 0 it joins the line to
// the one above. The selection goes before the Deleting scope opens, so its removal is a step of
// its own, not part of a run.
bool TextArea::delete_before() {
  if (delete_selection()) return true;
  EditScope scope(*this, EditKind::Deleting);
  if (col_ > 0) {
    erase({row_, col_ - 1}, {row_, col_});
  } else if (row_ > 0) {
    erase({row_ - 1, grapheme_count(lines_[row_ - 1])}, {row_, 0});
  } else {
    return false;
  }
  return true;
}

bool TextArea::delete_after() {
  if (delete_selection()) return true;
  EditScope scope(*this, EditKind::Deleting);
  if (col_ < grapheme_count(lines_[row_])) {
    erase({row_, col_}, {row_, col_ + 1});
  } else if (row_ + 1 < lines_.size()) {
    erase({row_, col_}, {row_ + 1, 0});
  } else {
    return false;
  }
  return true;
}

bool TextArea::delete_word_before() {
  if (delete_selection()) return true;
  EditScope scope(*this, EditKind::Other);
  Position from = word_left_of({row_, col_});
  if (from.row == row_ && from.col == col_) return false;
  erase(from, {row_, col_});
  return true;
}

bool TextArea::delete_word_after() {
  if (delete_selection()) return true;
  EditScope scope(*this, EditKind::Other);
  Position to = word_right_of({row_, col_});
  if (to.row == row_ && to.col == col_) return false;
  erase({row_, col_}, to);
  return true;
}

// At the end of a line it takes the break instead, so repeated calls go on into the following
// lines. Each call that changes something is its own undo step.
bool TextArea::kill_to_line_end() {
  if (delete_selection()) return true;
  EditScope scope(*this, EditKind::Other);
  std::size_t n = grapheme_count(lines_[row_]);
  if (col_ < n) {
    erase({row_, col_}, {row_, n});
  } else if (row_ + 1 < lines_.size()) {
    erase({row_, col_}, {row_ + 1, 0});
  } else {
    return false;
  }
  return true;
}

bool TextArea::kill_to_line_start() {
  if (delete_selection()) return true;
  EditScope scope(*this, EditKind::Other);
  if (col_ == 0) return false;
  erase({row_, 0}, {row_, col_});
  return true;
}

// ---- moving ----

bool TextArea::move_left() {
  begin_move();
  preferred_column_.reset();
  if (col_ > 0) {
    --col_;
  } else if (row_ > 0) {
    --row_;
    col_ = grapheme_count(lines_[row_]);
  } else {
    return false;
  }
  return true;
}

bool TextArea::move_right() {
  begin_move();
  preferred_column_.reset();
  if (col_ < grapheme_count(lines_[row_])) {
    ++col_;
  } else if (row_ + 1 < lines_.size()) {
    ++row_;
    col_ = 0;
  } else {
    return false;
  }
  return true;
}

namespace {

// The last column whose display offset in `line` is at most `target`.
std::size_t column_at_display(std::string_view line, std::size_t target) {
  // In a line of widths 1, 2, 1 a target of 2 gives column 1: the wide cluster would end at 3, so
  // the cursor stays before it.
  GraphemeCursor cursor(line);
  std::string g;
  std::size_t used = 0;
  std::size_t col = 0;
  while (cursor.next(g)) {
    used += text_width(g);
    if (used > target) break;
    ++col;
  }
  return col;
}

}  // namespace

// Measured along the whole line, not within a wrapped row; likewise move_up() and move_down() step
// by lines of text, not by rows on screen.
std::size_t TextArea::cursor_display_column() const {
  const std::string& line = lines_[row_];
  return text_width(std::string_view(line).substr(0, byte_of_column(line, col_)));
}

bool TextArea::move_up() {
  begin_move();
  if (row_ == 0) return false;
  std::size_t want = preferred_column_ ? *preferred_column_ : cursor_display_column();
  --row_;
  col_ = column_at_display(lines_[row_], want);
  preferred_column_ = want;
  return true;
}

bool TextArea::move_down() {
  begin_move();
  if (row_ + 1 >= lines_.size()) return false;
  std::size_t want = preferred_column_ ? *preferred_column_ : cursor_display_column();
  ++row_;
  col_ = column_at_display(lines_[row_], want);
  preferred_column_ = want;
  return true;
}

bool TextArea::move_line_start() {
  begin_move();
  preferred_column_.reset();
  if (col_ == 0) return false;
  col_ = 0;
  return true;
}

bool TextArea::move_line_end() {
  begin_move();
  preferred_column_.reset();
  std::size_t n = grapheme_count(lines_[row_]);
  if (col_ == n) return false;
  col_ = n;
  return true;
}

// Skips white space leftwards, then one run of a single class. In "foo, bar" from column 8 the
// stops are 5, 3 and 0.
TextArea::Position TextArea::word_left_of(Position p) const {
  if (p.col == 0) return p.row > 0 ? Position{p.row - 1, grapheme_count(lines_[p.row - 1])} : p;
  const std::string& line = lines_[p.row];
  Boundaries b = boundaries_of(line);
  auto cls = [&](std::size_t i) {
    return class_of(std::string_view(line).substr(b.starts[i], b.starts[i + 1] - b.starts[i]));
  };
  std::size_t c = p.col;
  while (c > 0 && cls(c - 1) == CharClass::Space) --c;
  if (c > 0) {
    CharClass k = cls(c - 1);
    while (c > 0 && cls(c - 1) == k) --c;
  }
  return {p.row, c};
}

// Skips white space first and then a run, so it stops at the ends of words: in "foo, bar" from
// column 0 at 3, 4 and 8. At a line's end it only crosses the break.
TextArea::Position TextArea::word_right_of(Position p) const {
  const std::string& line = lines_[p.row];
  Boundaries b = boundaries_of(line);
  const std::size_t n = b.count();
  if (p.col >= n) return p.row + 1 < lines_.size() ? Position{p.row + 1, 0} : p;
  auto cls = [&](std::size_t i) {
    return class_of(std::string_view(line).substr(b.starts[i], b.starts[i + 1] - b.starts[i]));
  };
  std::size_t c = p.col;
  while (c < n && cls(c) == CharClass::Space) ++c;
  if (c < n) {
    CharClass k = cls(c);
    while (c < n && cls(c) == k) ++c;
  }
  return {p.row, c};
}

bool TextArea::move_word_left() {
  begin_move();
  preferred_column_.reset();
  Position p = word_left_of({row_, col_});
  if (p.row == row_ && p.col == col_) return false;
  row_ = p.row;
  col_ = p.col;
  return true;
}

bool TextArea::move_word_right() {
  begin_move();
  preferred_column_.reset();
  Position p = word_right_of({row_, col_});
  if (p.row == row_ && p.col == col_) return false;
  row_ = p.row;
  col_ = p.col;
  return true;
}

bool TextArea::move_text_start() {
  begin_move();
  preferred_column_.reset();
  if (row_ == 0 && col_ == 0) return false;
  row_ = 0;
  col_ = 0;
  return true;
}

bool TextArea::move_text_end() {
  begin_move();
  preferred_column_.reset();
  const std::size_t last = lines_.size() - 1;
  const std::size_t n = grapheme_count(lines_[last]);
  if (row_ == last && col_ == n) return false;
  row_ = last;
  col_ = n;
  return true;
}

bool TextArea::move_first_line() {
  begin_move();
  preferred_column_.reset();
  // Keeps the column in clusters, cut to the line's length, whereas move_up() keeps the display
  // column.
  const std::size_t col = std::min(col_, grapheme_count(lines_[0]));
  if (row_ == 0 && col == col_) return false;
  row_ = 0;
  col_ = col;
  return true;
}

bool TextArea::move_last_line() {
  begin_move();
  preferred_column_.reset();
  const std::size_t last = lines_.size() - 1;
  const std::size_t col = std::min(col_, grapheme_count(lines_[last]));
  if (row_ == last && col == col_) return false;
  row_ = last;
  col_ = col;
  return true;
}

// ---- edits ----

bool TextArea::apply(const TextEdit& edit) {
  using K = TextEdit::Kind;
  const bool select = edit.select;
  switch (edit.kind) {
    case K::Type: {
      bool typed = false;
      const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(edit.text.data());
      // Each character goes through insert_char() on its own, so control characters are filtered
      // out and consecutive ones can share a Typing step. Bytes that do not decode are dropped,
      // not replaced as in clean_text().
      for (std::size_t pos = 0; pos < edit.text.size();) {
        utf8proc_int32_t cp = -1;
        const auto n = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(edit.text.size() - pos), &cp);
        pos += n > 0 ? static_cast<std::size_t>(n) : 1;
        if (n > 0) typed |= insert_char(static_cast<char32_t>(cp));
      }
      return typed;
    }
    case K::Newline: insert_newline(); return true;
    case K::DeleteBack: return delete_before();
    case K::DeleteForward: return delete_after();
    case K::DeleteWordBack: return delete_word_before();
    case K::DeleteWordForward: return delete_word_after();
    case K::DeleteToLineStart: return kill_to_line_start();
    case K::DeleteToLineEnd: return kill_to_line_end();
    case K::Clear:
      if (is_empty()) return false;
      set_text("");
      return true;
    case K::MoveLeft: return move_by(select, &TextArea::move_left);
    case K::MoveRight: return move_by(select, &TextArea::move_right);
    case K::MoveUp: return move_by(select, &TextArea::move_up);
    case K::MoveDown: return move_by(select, &TextArea::move_down);
    case K::MoveWordLeft: return move_by(select, &TextArea::move_word_left);
    case K::MoveWordRight: return move_by(select, &TextArea::move_word_right);
    case K::MoveLineStart: return move_by(select, &TextArea::move_line_start);
    case K::MoveLineEnd: return move_by(select, &TextArea::move_line_end);
    case K::MoveTextStart: return move_by(select, &TextArea::move_text_start);
    case K::MoveTextEnd: return move_by(select, &TextArea::move_text_end);
    case K::MoveFirstLine: return move_by(select, &TextArea::move_first_line);
    case K::MoveLastLine: return move_by(select, &TextArea::move_last_line);
    case K::Undo: return undo();
    case K::Redo: return redo();
  }
  return false;
}

// ---- keys ----

std::optional<TextEdit> text_edit_of_key(const KeyEvent& key) {
  using E = TextEdit::Kind;
  if (key.kind == KeyEventKind::Release) return std::nullopt;
  if (key.modifiers & (kSuper | kHyper)) return std::nullopt;
  const bool ctrl = key.modifiers & kControl;
  // Terminals report the Alt key as either bit.
  const bool alt = key.modifiers & (kAlt | kMeta);
  const bool shift = key.modifiers & kShift;
  // Ctrl and Alt are interchangeable for Left, Right, Backspace and Delete, where either means a
  // whole word; for letters they have separate bindings, and both together have none.
  const bool word = ctrl || alt;
  using K = KeyCode::Kind;
  switch (key.code.kind) {
    case K::Char: {
      if (!ctrl && !alt) {
        utf8proc_uint8_t buf[4];
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(key.code.ch), buf);
        if (n <= 0) return std::nullopt;
        return TextEdit::typed(std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
      }
      char32_t c = key.code.ch;
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      if (ctrl && !alt) {
        switch (c) {
          case 'a': return TextEdit::of(E::MoveLineStart);
          case 'e': return TextEdit::of(E::MoveLineEnd);
          case 'w': return TextEdit::of(E::DeleteWordBack);
          case 'k': return TextEdit::of(E::DeleteToLineEnd);
          case 'u': return TextEdit::of(E::DeleteToLineStart);
          default: return std::nullopt;
        }
      }
      if (alt && !ctrl) {
        switch (c) {
          case 'b': return TextEdit::of(E::MoveWordLeft);
          case 'f': return TextEdit::of(E::MoveWordRight);
          case 'd': return TextEdit::of(E::DeleteWordForward);
          default: return std::nullopt;
        }
      }
      return std::nullopt;
    }
    case K::Enter:
      if (ctrl) return std::nullopt;
      return TextEdit::of(E::Newline);
    case K::Backspace: return TextEdit::of(word ? E::DeleteWordBack : E::DeleteBack);
    case K::Delete: return TextEdit::of(word ? E::DeleteWordForward : E::DeleteForward);
    case K::Left: return TextEdit::of(word ? E::MoveWordLeft : E::MoveLeft, shift);
    case K::Right: return TextEdit::of(word ? E::MoveWordRight : E::MoveRight, shift);
    // Ctrl or Alt with these keys is left unbound, so input() returns false and its caller can use
    // the chord.
    case K::Up: return word ? std::nullopt : std::optional(TextEdit::of(E::MoveUp, shift));
    case K::Down: return word ? std::nullopt : std::optional(TextEdit::of(E::MoveDown, shift));
    case K::Home: return word ? std::nullopt : std::optional(TextEdit::of(E::MoveLineStart, shift));
    case K::End: return word ? std::nullopt : std::optional(TextEdit::of(E::MoveLineEnd, shift));
    default: return std::nullopt;
  }
}

bool TextArea::input(const KeyEvent& key) {
  const std::optional<TextEdit> edit = text_edit_of_key(key);
  return edit && apply(*edit);
}

// ---- drawing ----

std::optional<std::pair<std::uint16_t, std::uint16_t>> TextArea::render(Rect area, Buffer& buf) {
  // Lays out all lines, scrolls so that the cursor's row is visible, draws the rows in view and
  // returns the cursor's place in buffer coordinates, or nothing if the frame leaves no room.
  // scroll_ carries over between calls.
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }
  if (inner.empty()) return std::nullopt;
  const std::uint16_t width = inner.width;
  const std::size_t height = inner.height;

  if (is_empty()) {
    scroll_ = 0;
    if (!placeholder_.empty()) {
      Text text(placeholder_, placeholder_style_);
      for (std::size_t i = 0; i < text.lines.size() && i < height; ++i) {
        detail::draw_line(text.lines[i], Rect{inner.x, static_cast<std::uint16_t>(inner.y + i), width, 1},
                          Alignment::Left, buf);
      }
    }
    return std::pair{inner.x, inner.y};
  }

  visual_.clear();
  std::size_t cursor_row = 0;
  std::size_t cursor_x = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    graphemes_.clear();
    detail::collect_graphemes(line, 0, graphemes_);
    // No trimming here: dropped white space would leave some cursor columns without a row.
    detail::word_wrap(graphemes_, width, false, rows_);
    const std::size_t n = graphemes_.size();
    // Row ends are grapheme indexes; the index just past the last grapheme has no entry and means
    // the line's end.
    auto byte_at = [&](std::uint32_t k) {
      return k < n ? graphemes_[k].begin : static_cast<std::uint32_t>(line.size());
    };
    const std::size_t base = visual_.size();
    for (const auto& r : rows_) {
      visual_.push_back(VisualRow{static_cast<std::uint32_t>(i), byte_at(r.begin), byte_at(r.end)});
    }
    if (i != row_) continue;
    // Every grapheme is in one row, in order: the cursor's row is the last
    // one starting at or before it.
    std::size_t r = 0;
    while (r + 1 < rows_.size() && rows_[r + 1].begin <= col_) ++r;
    std::size_t x = 0;
    // Indexing rows_[r] relies on word_wrap() giving at least one row, for an empty line too.
    for (std::size_t k = rows_[r].begin; k < col_ && k < n; ++k) x += graphemes_[k].width;
    cursor_row = base + r;
    if (x >= width) {
      // With width 4, "abcd" and the cursor at column 4, x is 4, so an empty row is added and the
      // cursor shows at its start.
      if (col_ >= n) {
        // After a line that fills its last row: the cursor gets a row of its own.
        visual_.push_back(VisualRow{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(line.size()),
                                    static_cast<std::uint32_t>(line.size())});
        cursor_row = visual_.size() - 1;
        x = 0;
      } else {
        // On white space hanging past the edge.
        x = width - 1u;
      }
    }
    cursor_x = x;
  }

  // Moves the view only as far as needed: height 5, scroll 0 and cursor row 7 give scroll 3.
  if (cursor_row < scroll_) scroll_ = cursor_row;
  if (cursor_row >= scroll_ + height) scroll_ = cursor_row + 1 - height;
  // After a deletion the view may reach past the last row; pulling it back keeps the cursor
  // visible, since cursor_row is less than visual_.size().
  scroll_ = std::min(scroll_, visual_.size() > height ? visual_.size() - height : 0);

  // The selection as byte offsets into its first and last lines.
  const auto range = selection();
  std::size_t sel_first_byte = 0;
  std::size_t sel_last_byte = 0;
  if (range) {
    sel_first_byte = byte_of_column(lines_[range->first.first], range->first.second);
    sel_last_byte = byte_of_column(lines_[range->second.first], range->second.second);
  }
  for (std::size_t v = scroll_; v < visual_.size() && v < scroll_ + height; ++v) {
    const VisualRow& r = visual_[v];
    const std::string_view line(lines_[r.line]);
    std::string_view piece = line.substr(r.begin, r.end - r.begin);
    const auto y = static_cast<std::uint16_t>(inner.y + (v - scroll_));
    buf.set_stringn(inner.x, y, piece, width, Style{});
    if (!range || r.line < range->first.first || r.line > range->second.first) continue;
    // Clips the selection to this row: bytes 3 to 8 over rows 0-6 and 6-11 are styled as 3-6 and
    // 6-8. Lines between the first and last are covered in full.
    const std::size_t from = std::max<std::size_t>(r.begin, r.line == range->first.first ? sel_first_byte : 0);
    const std::size_t to = std::min<std::size_t>(r.end, r.line == range->second.first ? sel_last_byte : line.size());
    if (from >= to) continue;
    const std::size_t x = text_width(line.substr(r.begin, from - r.begin));
    if (x >= width) continue;
    // Cut at the edge, so that selected white space hanging past it does not style cells outside
    // the text.
    const std::size_t w = std::min<std::size_t>(text_width(line.substr(from, to - from)), width - x);
    buf.set_style(Rect{static_cast<std::uint16_t>(inner.x + x), y, static_cast<std::uint16_t>(w), 1}, selection_style_);
  }
  return std::pair{static_cast<std::uint16_t>(inner.x + cursor_x),
                   static_cast<std::uint16_t>(inner.y + (cursor_row - scroll_))};
}

}  // namespace kelvo_term
