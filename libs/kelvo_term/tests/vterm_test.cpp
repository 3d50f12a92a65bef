// Frames flushed by the terminal layer, read back by a real terminal
// emulator (libvterm): the emulator's screen must match the buffer cell for
// cell, through random text, styles and frame-to-frame diffs.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <random>
#include <string>
#include <utf8proc.h>
#include <vector>

#include "kelvo_term/terminal.hpp"

namespace kelvo_term {
namespace {

// Holds one emulator for a whole test. Its screen accumulates whatever was fed, so the output of
// successive diffs has to go in complete and in order before mismatches() means anything.
class VtScreen {
 public:
  // libvterm takes rows before columns, the reverse of this class's own parameter order; resize()
  // and the VTermPos initialiser in mismatches() swap them the same way.
  VtScreen(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    // Must be set before the first bytes arrive, or each byte of a multi-byte character would be
    // taken as a character of its own.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Gives the screen layer its second buffer; without it, a request in the fed bytes to switch
    // to the alternate screen has no effect.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~VtScreen() { vterm_free(vt_); }
  // A copy would hold the same vt_ and free it a second time.
  VtScreen(const VtScreen&) = delete;
  VtScreen& operator=(const VtScreen&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void resize(int cols, int rows) { vterm_set_size(vt_, rows, cols); }
  VTermPos cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }

  // A description of the first cells that differ from `buffer`; empty when
  // the screen shows it exactly.
  std::string mismatches(const Buffer& buffer) const {
    // Stops after five differing cells, which keeps the message readable when a whole frame is
    // shifted. Coordinates run from 0 and are used for buffer and emulator alike, so the buffer's
    // area has to start at (0,0).
    std::string report;
    int reported = 0;
    const Rect& area = buffer.area();
    for (std::uint16_t y = 0; y < area.height && reported < 5; ++y) {
      for (std::uint16_t x = 0; x < area.width && reported < 5; ++x) {
        const Cell& want = buffer.at(x, y);
        if (want.symbol.empty()) continue;  // covered by the wide grapheme to its left
        VTermScreenCell got;
        vterm_screen_get_cell(screen_, VTermPos{y, x}, &got);
        std::string problem = compare(want, got);
        if (!problem.empty()) {
          report += "(" + std::to_string(x) + "," + std::to_string(y) + ") '" + want.symbol + "': " + problem + "\n";
          ++reported;
        }
      }
    }
    return report;
  }

 private:
  // Checks code points, then width, colours and attributes, and names the first that fails.
  // Underline colour and links are not looked at here.
  static std::string compare(const Cell& want, const VTermScreenCell& got) {
    std::vector<std::uint32_t> chars;
    for (std::size_t pos = 0; pos < want.symbol.size();) {
      utf8proc_int32_t cp;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(want.symbol.data() + pos),
                                static_cast<utf8proc_ssize_t>(want.symbol.size() - pos), &cp);
      // Zero or a negative count means nothing was decoded; returning also keeps the loop from
      // standing still, as pos advances by n.
      if (n <= 0) return "invalid UTF-8 in the buffer";
      chars.push_back(static_cast<std::uint32_t>(cp));
      pos += static_cast<std::size_t>(n);
    }
    std::vector<std::uint32_t> shown;
    // A zero ends the list unless the cell is full, hence the two conditions. A letter with two
    // combining marks gives three entries.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && got.chars[i] != 0; ++i) shown.push_back(got.chars[i]);
    // The buffer's blank is a space, while an untouched or erased emulator cell holds no
    // characters; both look the same on a screen and have to compare equal.
    if (shown.empty()) shown.push_back(' ');  // never written
    if (shown != chars) return "characters differ";
    if (got.width != grapheme_width(want.symbol)) return "width " + std::to_string(got.width);
    if (!same_color(want.fg, got.fg, VTERM_COLOR_DEFAULT_FG)) return "foreground differs";
    if (!same_color(want.bg, got.bg, VTERM_COLOR_DEFAULT_BG)) return "background differs";
    // libvterm does not model dim, rapid blink or hidden text.
    const auto& a = got.attrs;
    // underline is a style number rather than a flag, so any non-zero value counts as underlined.
    if (bool(a.bold) != has(want.modifier, Modifier::Bold) || bool(a.italic) != has(want.modifier, Modifier::Italic) ||
        (a.underline != 0) != has(want.modifier, Modifier::Underlined) ||
        bool(a.blink) != has(want.modifier, Modifier::SlowBlink) ||
        bool(a.reverse) != has(want.modifier, Modifier::Reversed) ||
        bool(a.strike) != has(want.modifier, Modifier::CrossedOut)) {
      return "attributes differ";
    }
    return "";
  }

  // A default colour in libvterm also carries a concrete indexed or RGB value. The default flags
  // are therefore ruled out before values are compared; otherwise an explicit colour that happens
  // to equal the default's value would match a cell that was never coloured.
  static bool same_color(const Color& want, const VTermColor& got, int default_flag) {
    switch (want.kind) {
      case Color::Kind::Reset:
        return (got.type & default_flag) != 0;
      case Color::Kind::Indexed:
        return (got.type & VTERM_COLOR_DEFAULT_MASK) == 0 && VTERM_COLOR_IS_INDEXED(&got) &&
               got.indexed.idx == want.index;
      case Color::Kind::Rgb:
        return (got.type & VTERM_COLOR_DEFAULT_MASK) == 0 && VTERM_COLOR_IS_RGB(&got) && got.rgb.red == want.r &&
               got.rgb.green == want.g && got.rgb.blue == want.b;
    }
    return false;
  }

  VTerm* vt_;
  // Belongs to vt_ and is released along with it, so the destructor frees nothing else.
  VTermScreen* screen_;
};

// Where two buffers differ, links compared by their urls (each buffer
// numbers its own links); empty when they hold the same frame.
std::string buffer_differences(const Buffer& a, const Buffer& b) {
  // Equal areas make every position of a valid in b too. The loops use the area's own edges, so
  // unlike mismatches() this works for an area that starts elsewhere.
  if (a.area() != b.area()) return "areas differ";
  for (std::uint16_t y = a.area().top(); y < a.area().bottom(); ++y) {
    for (std::uint16_t x = a.area().left(); x < a.area().right(); ++x) {
      const Cell& p = a.at(x, y);
      const Cell& q = b.at(x, y);
      // Link 0 stands for no link and is not looked up. A cell with link 1 in one buffer and 3 in
      // the other is equal when both numbers lead to the same url.
      std::string pu = p.link ? a.link_url(p.link) : "";
      std::string qu = q.link ? b.link_url(q.link) : "";
      if (p.symbol != q.symbol || p.style() != q.style() || pu != qu) {
        return "(" + std::to_string(x) + "," + std::to_string(y) + ") '" + p.symbol + "' vs '" + q.symbol + "'";
      }
    }
  }
  return "";
}

std::string utf8(char32_t cp) {
  // Four bytes are the longest UTF-8 form; nothing terminates them, so the string takes its length
  // from n.
  utf8proc_uint8_t bytes[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  return std::string(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(n));
}

// Random frames. Emoji come from blocks that every emulator agrees are two
// columns wide; sequences that emulators still disagree on (ZWJ joins, VS16
// on a narrow symbol, skin tones) are covered by the width tests instead.
class FrameGenerator {
 public:
  explicit FrameGenerator(unsigned seed) : rng_(seed) {}

  // All randomness passes through here, so one added or removed call changes every later frame of
  // a seed. The standard leaves the distribution's algorithm open: a failing frame number can be
  // reproduced with the same standard library, but not necessarily with another.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string text() {
    std::string out;
    int tokens = pick(1, 8);
    for (int i = 0; i < tokens; ++i) {
      switch (pick(0, 7)) {
        case 0:
        case 1:
          for (int n = pick(1, 5); n > 0; --n) out.push_back(static_cast<char>(pick(0x20, 0x7E)));
          break;
        case 2:
          out += utf8(static_cast<char32_t>(pick(0x4E00, 0x9FFF)));
          break;
        case 3:
          out += utf8(static_cast<char32_t>(pick(0, 1) ? pick(0x1F600, 0x1F64F) : pick(0x1F300, 0x1F320)));
          break;
        case 4:
          out.push_back(static_cast<char>(pick('a', 'z')));
          // The marks follow a fresh letter, so they have a base to join and the grapheme stays
          // one cell.
          for (int n = pick(1, 2); n > 0; --n) out += utf8(static_cast<char32_t>(pick(0x300, 0x36F)));
          break;
        case 5: {
          // Two literals are split because a hex escape swallows all hex digits after it: "\x9B31"
          // would be read as one escape, and so would "\x1bc". The pick below must cover exactly
          // the eleven entries.
          static const char* const kNasty[] = {"\x1b[2J", "\x1b]0;title\x07", "\r\n", "\t", "\x7f", "\xC2\x9B" "31m",
                                               "\x1b" "c", "\b\b", "\xFF", "\xE4\xB8", "\x00"};
          std::string nasty = kNasty[pick(0, 10)];
          // Building a string from a char pointer stops at the first NUL, so the last entry
          // arrives empty; this puts its byte back.
          if (nasty.empty()) nasty.push_back('\0');
          out += nasty;
          break;
        }
        case 6:
          out += utf8(static_cast<char32_t>(pick(0xAC00, 0xD7A3)));
          break;
        default:
          out.push_back(static_cast<char>(pick(0, 31)));
          break;
      }
    }
    return out;
  }

  Color color() {
    switch (pick(0, 3)) {
      case 0:
        return Color::reset();
      case 1:
        // Drawn separately to make the first sixteen indices common; the full range below hits
        // them about once in sixteen tries.
        return Color::indexed(static_cast<std::uint8_t>(pick(0, 15)));
      case 2:
        return Color::indexed(static_cast<std::uint8_t>(pick(0, 255)));
      default:
        return Color::rgb(static_cast<std::uint8_t>(pick(0, 255)), static_cast<std::uint8_t>(pick(0, 255)),
                          static_cast<std::uint8_t>(pick(0, 255)));
    }
  }

  Style style() {
    Style s;
    if (pick(0, 1)) s.fg = color();
    if (pick(0, 1)) s.bg = color();
    if (pick(0, 2) == 0) s.underline_color = color();
    // Combining two random masks with & sets each of the nine bits one time in four instead of one
    // in two: 0b110 & 0b011 leaves 0b010.
    s = s.add(static_cast<Modifier>(pick(0, 511) & pick(0, 511)));
    s = s.remove(static_cast<Modifier>(pick(0, 511) & pick(0, 511)));
    return s;
  }

  // Changes a few parts of `model`, as an application does between frames.
  void mutate(Buffer& model) {
    // The area must not be empty, since pick(0, -1) is not a valid range. Text and rectangles may
    // run past the edges: x = 29 with a width of 8 in 30 columns relies on the buffer to clip.
    const Rect& a = model.area();
    if (pick(0, 15) == 0) model.reset();
    for (int n = pick(1, 6); n > 0; --n) {
      auto x = static_cast<std::uint16_t>(pick(0, a.width - 1));
      auto y = static_cast<std::uint16_t>(pick(0, a.height - 1));
      model.set_stringn(x, y, text(), static_cast<std::size_t>(pick(1, a.width)), style());
    }
    if (pick(0, 3) == 0) {
      Rect r{static_cast<std::uint16_t>(pick(0, a.width - 1)), static_cast<std::uint16_t>(pick(0, a.height - 1)),
             static_cast<std::uint16_t>(pick(1, 8)), static_cast<std::uint16_t>(pick(1, 2))};
      // Four urls that repeat across frames, or one with the bytes that would end a hyperlink
      // sequence early if they were written out raw.
      model.set_link(r, pick(0, 1) ? "https://example.com/" + std::to_string(pick(0, 3))
                                   : "https://bad.example/\x1b]8;;evil\x1b\\\x07");
    }
    if (pick(0, 7) == 0) model.set_style(Rect{0, 0, a.width, static_cast<std::uint16_t>(pick(1, 3))}, style());
  }

 private:
  std::mt19937 rng_;
};

TEST(VtermTest, RandomFramesAndTheirDiffsReproduceTheBuffer) {
  FrameGenerator gen(20240611);
  std::uint16_t cols = 30, rows = 8;
  TestBackend backend(cols, rows);
  VtScreen vt(cols, rows);
  Terminal term(backend);
  Buffer model(Rect{0, 0, cols, rows});

  for (int frame = 0; frame < 400; ++frame) {
    // Holds for frames 96, 193, 290 and 387. Backend, emulator and model change size together;
    // term gets no call of its own, so its next draw has to cope with the new size.
    if (frame % 97 == 96) {
      cols = static_cast<std::uint16_t>(gen.pick(5, 40));
      rows = static_cast<std::uint16_t>(gen.pick(1, 10));
      backend.resize(cols, rows);
      vt.resize(cols, rows);
      model.resize(Rect{0, 0, cols, rows});
    }
    gen.mutate(model);
    bool with_cursor = gen.pick(0, 2) == 0;
    auto cx = static_cast<std::uint16_t>(gen.pick(0, cols - 1));
    auto cy = static_cast<std::uint16_t>(gen.pick(0, rows - 1));
    // Leaves just this frame's bytes for vt, which has already applied the earlier ones.
    backend.clear_written();
    term.draw([&](Frame& f) {
      f.buffer().merge(model);
      if (with_cursor) f.set_cursor(cx, cy);
    });
    vt.feed(backend.written());
    // Checked before the emulator so that a failure is easier to place: here the cells handed to
    // the backend are wrong, below it is what the written bytes do to a screen.
    ASSERT_EQ(buffer_differences(backend.screen(), model), "") << "frame " << frame;
    std::string problems = vt.mismatches(model);
    ASSERT_EQ(problems, "") << "frame " << frame << "\n" << model.plain_text();
    if (with_cursor) {
      VTermPos pos = vt.cursor();
      ASSERT_EQ(pos.col, cx) << "frame " << frame;
      ASSERT_EQ(pos.row, cy) << "frame " << frame;
    }
  }
}

TEST(VtermTest, FrameThroughARealPseudoTerminal) {
  constexpr std::uint16_t kCols = 24, kRows = 5;
  FrameGenerator gen(7);
  Buffer model(Rect{0, 0, kCols, kRows});
  // The model is finished before the fork, so the child draws its own copy of the same cells the
  // parent compares with later.
  for (int i = 0; i < 6; ++i) gen.mutate(model);
  // Goes in last, on the bottom row, where no random text can cover it: wide, combining and emoji
  // graphemes plus an escape sequence.
  model.set_string(0, 4, "\xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81 \xF0\x9F\x98\x80 \x1b[31m!", Style{}.with_fg(colors::kGreen));

  struct winsize ws {};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  struct termios raw {};
  // Turns output processing off, so the pseudo-terminal does not rewrite line feeds on the way to
  // the parent.
  cfmakeraw(&raw);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, &ws);
  ASSERT_GE(pid, 0) << "forkpty: " << errno;
  if (pid == 0) {
    int status = 0;
    try {
      // Both objects live inside the try block so their destructors run before _exit, which runs
      // none.
      FdBackend backend(STDOUT_FILENO);
      Terminal term(backend);
      term.draw([&](Frame& f) { f.buffer().merge(model); });
    } catch (...) {
      status = 1;
    }
    // The child must not go on into the test framework; _exit also avoids flushing stdio buffers
    // copied from the parent.
    _exit(status);
  }

  std::string bytes;
  char chunk[4096];
  // Reads to the end before waitpid: a pseudo-terminal buffers a limited amount, and a child
  // blocked in write would never exit.
  for (;;) {
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  VtScreen vt(kCols, kRows);
  vt.feed(bytes);
  EXPECT_EQ(vt.mismatches(model), "") << model.plain_text();
}

}  // namespace
}  // namespace kelvo_term
