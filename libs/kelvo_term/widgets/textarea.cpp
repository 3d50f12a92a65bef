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
  Boundaries b = boundaries_of(line);
  return static_cast<std::size_t>(std::lower_bound(b.starts.begin(), b.starts.end(), byte) - b.starts.begin());
}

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
      out += "\xEF\xBF\xBD";
      pos += 1;
      continue;
    }
    if (cp == '\r') {
      out.push_back('\n');
      pos += (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    out.append(text.substr(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

TextArea::TextArea(std::string_view text) : lines_(1) { insert_text(text); }

void TextArea::set_text(std::string_view text) {
  lines_.assign(1, std::string());
  row_ = col_ = 0;
  scroll_ = 0;
  preferred_column_.reset();
  insert_text(text);
}

void TextArea::set_cursor(std::size_t row, std::size_t column) {
  row_ = std::min(row, lines_.size() - 1);
  col_ = std::min(column, grapheme_count(lines_[row_]));
  preferred_column_.reset();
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
  insert_clean(clean_text(text));
}

void TextArea::insert_clean(std::string_view text) {
  preferred_column_.reset();
  std::string& line = lines_[row_];
  const std::size_t at = byte_of_column(line, col_);
  std::string tail = line.substr(at);
  line.resize(at);
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    line.append(text);
    std::size_t cursor_byte = line.size();
    line += tail;
    col_ = column_of_byte(line, cursor_byte);
    return;
  }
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
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_ + 1), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  row_ += added.size();
  col_ = column_of_byte(lines_[row_], cursor_byte);
}

bool TextArea::insert_char(char32_t ch) {
  bool control = ch < 0x20 || (ch >= 0x7F && ch < 0xA0);
  if ((control && ch != '\t') || !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(ch))) return false;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(ch), buf);
  insert_clean(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
  return true;
}

void TextArea::insert_newline() { insert_clean("\n"); }

void TextArea::erase(Position from, Position to) {
  preferred_column_.reset();
  std::size_t from_byte = byte_of_column(lines_[from.row], from.col);
  std::size_t to_byte = byte_of_column(lines_[to.row], to.col);
  std::string& first = lines_[from.row];
  if (from.row == to.row) {
    first.erase(from_byte, to_byte - from_byte);
  } else {
    first.resize(from_byte);
    first.append(lines_[to.row], to_byte);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(from.row + 1),
                 lines_.begin() + static_cast<std::ptrdiff_t>(to.row + 1));
  }
  row_ = from.row;
  col_ = column_of_byte(lines_[row_], from_byte);
}

bool TextArea::delete_before() {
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
  Position from = word_left_of({row_, col_});
  if (from.row == row_ && from.col == col_) return false;
  erase(from, {row_, col_});
  return true;
}

bool TextArea::delete_word_after() {
  Position to = word_right_of({row_, col_});
  if (to.row == row_ && to.col == col_) return false;
  erase({row_, col_}, to);
  return true;
}

bool TextArea::kill_to_line_end() {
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
  if (col_ == 0) return false;
  erase({row_, 0}, {row_, col_});
  return true;
}

// ---- moving ----

bool TextArea::move_left() {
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

std::size_t TextArea::cursor_display_column() const {
  const std::string& line = lines_[row_];
  return text_width(std::string_view(line).substr(0, byte_of_column(line, col_)));
}

bool TextArea::move_up() {
  if (row_ == 0) return false;
  std::size_t want = preferred_column_ ? *preferred_column_ : cursor_display_column();
  --row_;
  col_ = column_at_display(lines_[row_], want);
  preferred_column_ = want;
  return true;
}

bool TextArea::move_down() {
  if (row_ + 1 >= lines_.size()) return false;
  std::size_t want = preferred_column_ ? *preferred_column_ : cursor_display_column();
  ++row_;
  col_ = column_at_display(lines_[row_], want);
  preferred_column_ = want;
  return true;
}

bool TextArea::move_line_start() {
  preferred_column_.reset();
  if (col_ == 0) return false;
  col_ = 0;
  return true;
}

bool TextArea::move_line_end() {
  preferred_column_.reset();
  std::size_t n = grapheme_count(lines_[row_]);
  if (col_ == n) return false;
  col_ = n;
  return true;
}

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
  preferred_column_.reset();
  Position p = word_left_of({row_, col_});
  if (p.row == row_ && p.col == col_) return false;
  row_ = p.row;
  col_ = p.col;
  return true;
}

bool TextArea::move_word_right() {
  preferred_column_.reset();
  Position p = word_right_of({row_, col_});
  if (p.row == row_ && p.col == col_) return false;
  row_ = p.row;
  col_ = p.col;
  return true;
}

// ---- keys ----

bool TextArea::input(const KeyEvent& key) {
  if (key.kind == KeyEventKind::Release) return false;
  if (key.modifiers & (kSuper | kHyper)) return false;
  const bool ctrl = key.modifiers & kControl;
  // Terminals report the Alt key as either bit.
  const bool alt = key.modifiers & (kAlt | kMeta);
  using K = KeyCode::Kind;
  switch (key.code.kind) {
    case K::Char: {
      if (!ctrl && !alt) return insert_char(key.code.ch);
      char32_t c = key.code.ch;
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      if (ctrl && !alt) {
        switch (c) {
          case 'a':
            return move_line_start();
          case 'e':
            return move_line_end();
          case 'w':
            return delete_word_before();
          case 'k':
            return kill_to_line_end();
          case 'u':
            return kill_to_line_start();
          default:
            return false;
        }
      }
      if (alt && !ctrl) {
        switch (c) {
          case 'b':
            return move_word_left();
          case 'f':
            return move_word_right();
          case 'd':
            return delete_word_after();
          default:
            return false;
        }
      }
      return false;
    }
    case K::Enter:
      if (ctrl) return false;
      insert_newline();
      return true;
    case K::Backspace:
      return (ctrl || alt) ? delete_word_before() : delete_before();
    case K::Delete:
      return (ctrl || alt) ? delete_word_after() : delete_after();
    case K::Left:
      return (ctrl || alt) ? move_word_left() : move_left();
    case K::Right:
      return (ctrl || alt) ? move_word_right() : move_right();
    case K::Up:
      return (ctrl || alt) ? false : move_up();
    case K::Down:
      return (ctrl || alt) ? false : move_down();
    case K::Home:
      return (ctrl || alt) ? false : move_line_start();
    case K::End:
      return (ctrl || alt) ? false : move_line_end();
    default:
      return false;
  }
}

// ---- drawing ----

std::optional<std::pair<std::uint16_t, std::uint16_t>> TextArea::render(Rect area, Buffer& buf) {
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
    detail::word_wrap(graphemes_, width, false, rows_);
    const std::size_t n = graphemes_.size();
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
    for (std::size_t k = rows_[r].begin; k < col_ && k < n; ++k) x += graphemes_[k].width;
    cursor_row = base + r;
    if (x >= width) {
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

  if (cursor_row < scroll_) scroll_ = cursor_row;
  if (cursor_row >= scroll_ + height) scroll_ = cursor_row + 1 - height;
  scroll_ = std::min(scroll_, visual_.size() > height ? visual_.size() - height : 0);

  for (std::size_t v = scroll_; v < visual_.size() && v < scroll_ + height; ++v) {
    const VisualRow& r = visual_[v];
    std::string_view piece = std::string_view(lines_[r.line]).substr(r.begin, r.end - r.begin);
    buf.set_stringn(inner.x, static_cast<std::uint16_t>(inner.y + (v - scroll_)), piece, width, Style{});
  }
  return std::pair{static_cast<std::uint16_t>(inner.x + cursor_x),
                   static_cast<std::uint16_t>(inner.y + (cursor_row - scroll_))};
}

}  // namespace kelvo_term
