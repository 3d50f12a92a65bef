#include "kelvo_term/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>

#include "kelvo_base/error.hpp"
#include "kelvo_term/cell_text.hpp"

namespace kelvo_term {

namespace {

using cell_text::is_control;
using cell_text::kReplacement;

void append_uint(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_cursor_move(std::string& out, unsigned x, unsigned y) {
  out += "\x1b[";
  append_uint(out, y + 1);
  out.push_back(';');
  append_uint(out, x + 1);
  out.push_back('H');
}

// Collects SGR parameters into CSI sequences of at most kMaxParams
// parameters (sub-parameters count): emulators keep a fixed number (libvterm
// 16, and it overruns its array past that), so a long change is split into
// several sequences, never inside one colour.
class SgrWriter {
 public:
  static constexpr int kMaxParams = 16;
  explicit SgrWriter(std::string& out) : out_(out) {}
  ~SgrWriter() {
    if (count_ > 0) out_.push_back('m');
  }
  // Starts with `first` a parameter that, with its sub-parameters or the
  // parameters that follow it as one colour, takes `size` places.
  void group(int size, unsigned first) {
    if (count_ > 0 && count_ + size > kMaxParams) {
      out_.push_back('m');
      count_ = 0;
    }
    out_ += count_ > 0 ? ";" : "\x1b[";
    count_ += size;
    append_uint(out_, first);
  }
  void param(unsigned value) { group(1, value); }
  // A parameter of a group already begun.
  void next(unsigned value) {
    out_.push_back(';');
    append_uint(out_, value);
  }
  void sub(unsigned value) {
    out_.push_back(':');
    append_uint(out_, value);
  }
  void empty_sub() { out_.push_back(':'); }

 private:
  std::string& out_;
  int count_ = 0;
};

void write_color(SgrWriter& sgr, const Color& c, unsigned base, unsigned bright_base, unsigned extended) {
  switch (c.kind) {
    case Color::Kind::Reset:
      sgr.param(extended + 1);
      break;
    case Color::Kind::Indexed:
      if (c.index < 8) {
        sgr.param(base + c.index);
      } else if (c.index < 16) {
        sgr.param(bright_base + c.index - 8);
      } else {
        sgr.group(3, extended);
        sgr.next(5);
        sgr.next(c.index);
      }
      break;
    case Color::Kind::Rgb:
      sgr.group(5, extended);
      sgr.next(2);
      sgr.next(c.r);
      sgr.next(c.g);
      sgr.next(c.b);
      break;
  }
}

// Underline colour uses the colon form: a terminal that does not know SGR 58
// then skips it whole, where "58;5;n" would read as blink and more.
void write_underline_color(SgrWriter& sgr, const Color& c) {
  switch (c.kind) {
    case Color::Kind::Reset:
      sgr.param(59);
      break;
    case Color::Kind::Indexed:
      sgr.group(3, 58);
      sgr.sub(5);
      sgr.sub(c.index);
      break;
    case Color::Kind::Rgb:
      sgr.group(6, 58);
      sgr.sub(2);
      sgr.empty_sub();  // colour space id
      sgr.sub(c.r);
      sgr.sub(c.g);
      sgr.sub(c.b);
      break;
  }
}

void write_modifiers(SgrWriter& sgr, Modifier from, Modifier to) {
  Modifier removed = from & ~to;
  Modifier added = to & ~from;
  constexpr Modifier kIntensity = Modifier::Bold | Modifier::Dim;
  constexpr Modifier kBlink = Modifier::SlowBlink | Modifier::RapidBlink;
  // 22 and 25 clear both members of their pair: put back the one that stays.
  if ((removed & kIntensity) != Modifier::None) {
    sgr.param(22);
    added = added | (to & kIntensity);
  }
  if (has(removed, Modifier::Italic)) sgr.param(23);
  if (has(removed, Modifier::Underlined)) sgr.param(24);
  if ((removed & kBlink) != Modifier::None) {
    sgr.param(25);
    added = added | (to & kBlink);
  }
  if (has(removed, Modifier::Reversed)) sgr.param(27);
  if (has(removed, Modifier::Hidden)) sgr.param(28);
  if (has(removed, Modifier::CrossedOut)) sgr.param(29);

  static constexpr std::pair<Modifier, unsigned> kOn[] = {
      {Modifier::Bold, 1},      {Modifier::Dim, 2},        {Modifier::Italic, 3},
      {Modifier::Underlined, 4}, {Modifier::SlowBlink, 5}, {Modifier::RapidBlink, 6},
      {Modifier::Reversed, 7},  {Modifier::Hidden, 8},     {Modifier::CrossedOut, 9},
  };
  for (const auto& [bit, code] : kOn) {
    if (has(added, bit)) sgr.param(code);
  }
}

// What becomes of a control in a text written out: left out, or shown (a
// tab or line break as a space, any other as U+FFFD).
enum class Controls { Dropped, Shown };

// Appends `text` without controls; an invalid byte becomes U+FFFD.
void append_clean(std::string& out, std::string_view text, Controls controls = Controls::Dropped) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    if (controls == Controls::Shown && (c == '\t' || c == '\n' || c == '\r')) {
      out.push_back(' ');
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                          static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
      out += kReplacement;
      ++pos;
      continue;
    }
    // A line left on the user's shell shows bidirectional controls as marks
    // too: the shell's terminal would obey them.
    const bool shown_mark = controls == Controls::Shown && cell_text::is_bidi_control(cp);
    if (!is_control(cp) && !shown_mark) {
      out.append(text.substr(pos, static_cast<std::size_t>(n)));
    } else if (controls == Controls::Shown) {
      out += kReplacement;
    }
    pos += static_cast<std::size_t>(n);
  }
}

// What to write for a cell's symbol and the columns it takes. Symbols from
// set_stringn are always one safe grapheme; this guards cells assigned
// directly, keeping the columns the diff counts for them (grapheme_width) so
// that the terminal's cursor stays where the encoder believes it is.
std::pair<std::string_view, int> printable(const std::string& symbol) {
  static constexpr std::string_view kTwoReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD";
  if (symbol.size() == 1) {
    auto c = static_cast<unsigned char>(symbol[0]);
    if (c >= 0x20 && c < 0x7F) return {symbol, 1};
    return {kReplacement, 1};
  }
  if (symbol.empty()) return {" ", 1};  // an orphaned covered cell
  const int width = grapheme_width(symbol);
  std::size_t first_cluster = 0;  // bytes of the first grapheme cluster
  utf8proc_int32_t prev = -1, state = 0;
  for (std::size_t pos = 0; pos < symbol.size();) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(symbol.data() + pos),
                                          static_cast<utf8proc_ssize_t>(symbol.size() - pos), &cp);
    if (n <= 0 || is_control(cp)) {
      // grapheme_width counts a control or an invalid byte as one column
      // (two for CR LF); write that many replacement characters.
      return {width >= 2 ? kTwoReplacements : kReplacement, width >= 2 ? 2 : 1};
    }
    if (prev >= 0 && first_cluster == 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) first_cluster = pos;
    prev = cp;
    pos += static_cast<std::size_t>(n);
  }
  if (width == 0) return {" ", 1};  // would not advance the cursor
  if (first_cluster == 0) return {symbol, width};
  // Several graphemes in one cell: the first, when it takes the same columns.
  std::string_view first(symbol.data(), first_cluster);
  if (grapheme_width(first) == width) return {first, width};
  return {width >= 2 ? std::string_view("  ") : std::string_view(" "), width};
}

int cell_width(const std::string& symbol) {
  if (symbol.size() == 1) return 1;
  return symbol.empty() ? 0 : grapheme_width(symbol);
}

// Every cell of `buffer` but those covered by a wide grapheme.
void all_cells(const Buffer& buffer, std::vector<CellUpdate>& out) {
  out.clear();
  const Rect& area = buffer.area();
  const auto& cells = buffer.cells();
  std::size_t i = 0;
  for (std::uint16_t row = 0; row < area.height; ++row) {
    int to_skip = 0;
    for (std::uint16_t col = 0; col < area.width; ++col, ++i) {
      if (to_skip > 0) {
        --to_skip;
        continue;
      }
      out.push_back(CellUpdate{static_cast<std::uint16_t>(area.x + col), static_cast<std::uint16_t>(area.y + row),
                               &cells[i]});
      to_skip = std::max(0, cell_width(cells[i].symbol) - 1);
    }
  }
}

// The "id=" parameter of an OSC 8 link: only printable ASCII, and neither
// the parameter separator ':' nor the field separator ';'.
void append_link_id(std::string& out, std::string_view id) {
  std::size_t start = out.size();
  out += "id=";
  const std::size_t value = out.size();
  for (char c : id) {
    if (c > 0x20 && c < 0x7f && c != ':' && c != ';') out += c;
  }
  if (out.size() == value) out.resize(start);
}

}  // namespace

std::string clean_osc_payload(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_clean(out, text);
  return out;
}

std::string printable_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_clean(out, text, Controls::Shown);
  return out;
}

void encode_updates(std::span<const CellUpdate> updates, const Buffer& next, std::string& out) {
  Color fg, bg, underline;
  Modifier modifier = Modifier::None;
  std::uint32_t link = 0;
  bool cursor_known = false;
  unsigned cursor_x = 0, cursor_y = 0;
  const unsigned right = next.area().right();

  for (const CellUpdate& u : updates) {
    const Cell& cell = *u.cell;
    if (!cursor_known || u.x != cursor_x || u.y != cursor_y) append_cursor_move(out, u.x, u.y);

    if (cell.modifier != modifier || cell.fg != fg || cell.bg != bg || cell.underline_color != underline) {
      SgrWriter sgr(out);
      if (cell.modifier != modifier) write_modifiers(sgr, modifier, cell.modifier);
      if (cell.fg != fg) write_color(sgr, cell.fg, 30, 90, 38);
      if (cell.bg != bg) write_color(sgr, cell.bg, 40, 100, 48);
      if (cell.underline_color != underline) write_underline_color(sgr, cell.underline_color);
      modifier = cell.modifier;
      fg = cell.fg;
      bg = cell.bg;
      underline = cell.underline_color;
    }

    std::uint32_t want = cell.link <= next.link_count() ? cell.link : 0;
    if (want != link) {
      if (want != 0) {
        // Opening a link ends the one before it.
        std::size_t start = out.size();
        out += "\x1b]8;";
        append_link_id(out, next.link_id(want));
        out += ';';
        std::size_t url_start = out.size();
        append_clean(out, next.link_url(want));
        if (out.size() == url_start) {
          out.resize(start);  // nothing left of the url: no link
          want = 0;
        } else {
          out += "\x1b\\";
        }
      }
      if (want == 0 && link != 0) out += "\x1b]8;;\x1b\\";
      link = want;
    }

    auto [symbol, width] = printable(cell.symbol);
    if (u.x + static_cast<unsigned>(width) > right) {
      // A wide grapheme in the last column would wrap on the terminal.
      symbol = " ";
      width = 1;
    }
    out.append(symbol);
    cursor_known = true;
    cursor_x = u.x + static_cast<unsigned>(width);
    cursor_y = u.y;
  }

  if (link != 0) out += "\x1b]8;;\x1b\\";
  if (modifier != Modifier::None || fg != Color{} || bg != Color{} || underline != Color{}) out += "\x1b[0m";
}

std::pair<std::uint16_t, std::uint16_t> FdBackend::size() {
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) {
    throw kelvo_base::Error("could not read the terminal size: " + kelvo_base::os_error_message(errno));
  }
  return {ws.ws_col, ws.ws_row};
}

void FdBackend::write(std::string_view bytes) { pending_.append(bytes); }

void FdBackend::flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = n == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A non-blocking descriptor: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      err = errno;
    }
    pending_.clear();
    throw kelvo_base::Error("could not write to the terminal: " + kelvo_base::os_error_message(err));
  }
  pending_.clear();
}

void TestBackend::resize(std::uint16_t cols, std::uint16_t rows) {
  cols_ = cols;
  rows_ = rows;
  screen_.resize(Rect{0, 0, cols, rows});
}

Terminal::Terminal(Backend& backend) : backend_(backend) {
  auto [cols, rows] = backend_.size();
  area_ = Rect{0, 0, cols, rows};
  buffers_[0] = Buffer(area_);
  buffers_[1] = Buffer(area_);
}

void Terminal::autoresize() {
  auto [cols, rows] = backend_.size();
  Rect want{0, 0, cols, rows};
  if (want == area_) return;
  area_ = want;
  buffers_[0].resize(want);
  buffers_[1].resize(want);
  clear_next_ = true;
}

CompletedFrame Terminal::draw(const std::function<void(Frame&)>& fill) {
  autoresize();
  Buffer& current = buffers_[current_];
  const Buffer& previous = buffers_[1 - current_];
  // Blank first, so that a fill that threw last time leaves nothing behind.
  current.reset();
  Frame frame(current, area_);
  fill(frame);

  scratch_.clear();
  if (clear_next_) {
    scratch_ += "\x1b[2J";
    all_cells(current, updates_);
  } else {
    previous.diff(current, updates_);
  }
  encode_updates(updates_, current, scratch_);

  auto cursor = frame.cursor();
  if (cursor && !area_.empty()) {
    std::uint16_t x = std::min<std::uint16_t>(cursor->first, static_cast<std::uint16_t>(area_.right() - 1));
    std::uint16_t y = std::min<std::uint16_t>(cursor->second, static_cast<std::uint16_t>(area_.bottom() - 1));
    append_cursor_move(scratch_, x, y);
    if (cursor_hidden_) scratch_ += "\x1b[?25h";
  } else if (!cursor_hidden_) {
    scratch_ += "\x1b[?25l";
  }

  try {
    backend_.write(scratch_);
    backend_.flush();
  } catch (...) {
    clear_next_ = true;
    throw;
  }
  cursor_hidden_ = !(cursor && !area_.empty());
  clear_next_ = false;
  backend_.frame_drawn(current);
  current_ = 1 - current_;
  return CompletedFrame{current, area_, cursor};
}

void Terminal::clear() { clear_next_ = true; }

void Terminal::hide_cursor() {
  backend_.write("\x1b[?25l");
  backend_.flush();
  cursor_hidden_ = true;
}

void Terminal::show_cursor() {
  backend_.write("\x1b[?25h");
  backend_.flush();
  cursor_hidden_ = false;
}

}  // namespace kelvo_term
