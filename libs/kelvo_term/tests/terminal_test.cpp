/*
 * Checks the bytes that turn buffer changes into terminal output, and the drawing loop and
 * backends that carry them. The encoder tests diff two Buffers and compare the escape sequences
 * exactly, including what happens to control characters in cells, links and titles. The Terminal
 * tests draw successive frames against a backend that records bytes, so each expectation depends
 * on the frames before it. The last tests cover failure: a flush that throws, a pipe that accepts
 * only part of the data, and a reader that has gone.
 */
#include "kelvo_term/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_term {
namespace {

// Listed in the order of SGR codes 1 to 9, so setting them together is expected as
// 1;2;3;4;5;6;7;8;9.
constexpr Modifier kAllModifiers = Modifier::Bold | Modifier::Dim | Modifier::Italic | Modifier::Underlined |
                                   Modifier::SlowBlink | Modifier::RapidBlink | Modifier::Reversed |
                                   Modifier::Hidden | Modifier::CrossedOut;

std::string encode(const Buffer& prev, const Buffer& next) {
  std::string out;
  auto updates = prev.diff(next);
  encode_updates(updates, next, out);
  return out;
}

TEST(EncodeTest, ExactBytesForASmallFrame) {
  // Cursor positions in the output count from 1. The wide character fills columns 3 and 4, so the
  // second row needs a move of its own. Styles carry over between cells: "b" just drops bold with
  // 22 and stays red, while "x" needs 49 to undo the indexed background. The last two cells of row
  // 2 match the old buffer and are not written.
  Buffer prev(Rect{0, 0, 4, 2});
  Buffer next(Rect{0, 0, 4, 2});
  next.set_string(0, 0, "a", Style{}.with_fg(colors::kRed).add(Modifier::Bold));
  next.set_string(1, 0, "b", Style{}.with_fg(colors::kRed));
  next.set_string(2, 0, "\xE4\xB8\xAD", Style{}.with_fg(colors::kLightRed).with_bg(Color::indexed(200)));
  next.set_string(0, 1, "x", Style{}.with_fg(Color::rgb(1, 2, 3)));
  next.set_string(1, 1, "y",
                  Style{}.with_fg(Color::rgb(1, 2, 3)).with_underline_color(colors::kMagenta).add(Modifier::Underlined));
  // One link spans "x" and "y", so it is opened once and closed after "y". Its ESC and BEL are
  // removed, as they could end the sequence early and let the rest of the url act as a command.
  next.set_link(Rect{0, 1, 2, 1}, "https://e.x/\x1b]0;pwned\x07");

  EXPECT_EQ(encode(prev, next),
            "\x1b[1;1H\x1b[1;31ma"
            "\x1b[22mb"
            "\x1b[91;48;5;200m\xE4\xB8\xAD"
            "\x1b[2;1H\x1b[38;2;1;2;3;49m\x1b]8;;https://e.x/]0;pwned\x1b\\x"
            "\x1b[4;58:5:5my"
            "\x1b]8;;\x1b\\\x1b[0m");
  // Nothing changed, nothing written.
  EXPECT_EQ(encode(next, next), "");
}

// The SGR bytes written between a cell styled `from` and its neighbour styled `to`.
std::string transition(const Style& from, const Style& to) {
  Buffer prev(Rect{0, 0, 2, 1});
  Buffer next(Rect{0, 0, 2, 1});
  next.set_string(0, 0, "a", from);
  next.set_string(1, 0, "b", to);
  std::string out = encode(prev, next);
  // The search works because the bytes before the first cell are a cursor move and SGR codes,
  // which contain neither letter. Cutting between the two letters also drops the style of `from`
  // itself and the closing reset.
  auto a = out.find('a');
  auto b = out.find('b', a);
  return out.substr(a + 1, b - a - 1);
}

TEST(EncodeTest, OnlyChangedAttributesAreWritten) {
  struct Case {
    Style from;
    Style to;
    std::string sgr;
  };
  const Style none;
  // Code 22 ends both bold and dim, and 25 ends both blinks, so an attribute that should survive
  // is set again after the reset: bold and dim to dim gives 22;2. In the last row nine attributes
  // and an RGB foreground make 14 parameters; the background's 5 would make 19, so it starts a
  // second sequence.
  const Case cases[] = {
      {none.add(Modifier::Bold | Modifier::Dim), none.add(Modifier::Dim), "\x1b[22;2m"},
      {none.add(Modifier::Bold), none.add(Modifier::Dim), "\x1b[22;2m"},
      {none.add(Modifier::SlowBlink | Modifier::Italic), none.add(Modifier::RapidBlink), "\x1b[23;25;6m"},
      {none, none.add(kAllModifiers), "\x1b[1;2;3;4;5;6;7;8;9m"},
      {none.add(kAllModifiers), none, "\x1b[22;23;24;25;27;28;29m"},
      {none.add(Modifier::Reversed | Modifier::Hidden | Modifier::CrossedOut), none.add(Modifier::Hidden),
       "\x1b[27;29m"},
      {none.add(Modifier::Bold), none.add(Modifier::Bold), ""},
      {none, none.with_fg(colors::kGray).with_bg(colors::kBlack), "\x1b[37;40m"},
      {none, none.with_fg(colors::kDarkGray).with_bg(colors::kWhite), "\x1b[90;107m"},
      {none, none.with_fg(Color::indexed(16)).with_bg(Color::indexed(255)), "\x1b[38;5;16;48;5;255m"},
      {none, none.with_bg(Color::rgb(255, 0, 7)), "\x1b[48;2;255;0;7m"},
      {none, none.with_underline_color(Color::rgb(1, 2, 3)), "\x1b[58:2::1:2:3m"},
      {none.with_fg(colors::kRed).with_bg(colors::kRed).with_underline_color(colors::kRed),
       none.with_fg(Color::reset()).with_bg(Color::reset()).with_underline_color(Color::reset()), "\x1b[39;49;59m"},
      // Emulators keep at most 16 parameters: a longer change is split between colours.
      {none,
       none.add(kAllModifiers).with_fg(Color::rgb(1, 2, 3)).with_bg(Color::rgb(4, 5, 6)).with_underline_color(
           Color::rgb(7, 8, 9)),
       "\x1b[1;2;3;4;5;6;7;8;9;38;2;1;2;3m\x1b[48;2;4;5;6;58:2::7:8:9m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transition(c.from, c.to), c.sgr);
  }
}

TEST(EncodeTest, UnsafeCellsAreNeutralised) {
  Buffer prev(Rect{0, 0, 5, 1});
  Buffer next(Rect{0, 0, 5, 1});
  // Cells assigned directly, past set_stringn's checks.
  next.at(0, 0).symbol = "\x1b[2J";
  // U+009B is the single-character form of ESC [, so it has to be replaced just like ESC.
  next.at(1, 0).symbol = "\xC2\x9B";
  next.at(2, 0).symbol = "\xCC\x81";                // lone combining mark: would not advance
  next.at(3, 0).link = 7;                            // no such link
  // It needs two columns but has one, so a space is written; the character itself could wrap or
  // leave the cursor in an unexpected place.
  next.at(4, 0).symbol = "\xE4\xB8\xAD";            // wide in the last column
  EXPECT_EQ(encode(prev, next), "\x1b[1;1H\xEF\xBF\xBD\xEF\xBF\xBD   ");

  // Several graphemes forced into one cell: only the first is written, so
  // the cursor stays where the encoder counts it.
  Buffer crowded(Rect{0, 0, 5, 1});
  crowded.at(0, 0).symbol = "ab";
  crowded.at(1, 0).symbol = "\xE4\xB8\xADx";
  crowded.at(2, 0).symbol.clear();
  crowded.at(3, 0).symbol = "\r\n";
  crowded.at(4, 0).symbol = "z";
  // The wide character covers columns 2 and 3, so the emptied cell adds no bytes. The explicit
  // move to column 5 puts "z" in its own cell wherever the marks before it left the cursor.
  EXPECT_EQ(encode(prev, crowded), "\x1b[1;1Ha\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD\x1b[1;5Hz");

  // A link whose url is nothing but controls is no link.
  Buffer linked(Rect{0, 0, 5, 1});
  linked.set_string(0, 0, "ab", Style{});
  linked.set_link(Rect{0, 0, 1, 1}, "\x1b\x07");
  linked.set_link(Rect{1, 0, 1, 1}, "u");
  // No SGR reset follows the closing link sequence here, because no style was set.
  EXPECT_EQ(encode(prev, linked), "\x1b[1;1Ha\x1b]8;;u\x1b\\b\x1b]8;;\x1b\\");

  // A link's id goes in its parameters, cleaned of separators and controls;
  // one url under two ids is two links.
  Buffer ids(Rect{0, 0, 5, 1});
  ids.set_string(0, 0, "abcd", Style{});
  ids.set_link(Rect{0, 0, 1, 1}, "u", "k-1");
  ids.set_link(Rect{1, 0, 1, 1}, "u", "k:2;\x1b");
  // Nothing is left of this id after cleaning, so the link is written without an id parameter.
  // Colons and semicolons must go because they separate the fields of the sequence.
  ids.set_link(Rect{2, 0, 1, 1}, "u", ":;");
  EXPECT_EQ(encode(prev, ids),
            "\x1b[1;1H\x1b]8;id=k-1;u\x1b\\a\x1b]8;id=k2;u\x1b\\b\x1b]8;;u\x1b\\c\x1b]8;;\x1b\\d");
}

TEST(EncodeTest, CleanOscPayload) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"title", "title"},
      {"a\x1b]0;x\x07" "b\x1b\\", "a]0;xb\\"},
      {"c1\xC2\x9D\xC2\x9Cok\x7f", "c1ok"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"tab\tnl\n", "tabnl"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_osc_payload(c.in), c.out);
}

TEST(EncodeTest, PrintableLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unlike clean_osc_payload, this leaves a visible mark for a control, except that newline,
  // return and tab each become one space, so "\r\t" gives two. The NUL case passes its length, as
  // a C string would end at the NUL.
  const Case cases[] = {
      {"title", "title"},
      {"a\x1b]0;x\x07" "b", "a\xEF\xBF\xBD]0;x\xEF\xBF\xBD" "b"},
      {"c1\xC2\x9B" "31m\x7f", "c1\xEF\xBF\xBD" "31m\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two\nlines\r\tend", "two lines  end"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      // U+202E and U+2066 become marks; U+2010 (a hyphen beside them) stays.
      {"a\xE2\x80\xAEtxt.exe\xE2\x81\xA6" "b\xE2\x80\x90", "a\xEF\xBF\xBDtxt.exe\xEF\xBF\xBD" "b\xE2\x80\x90"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.in), c.out) << c.in;
}

TEST(TerminalTest, DrawsOnlyChangesAndKeepsTheScreen) {
  TestBackend backend(3, 2);
  Terminal term(backend);
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "abc", Style{}); });
  // The first frame clears and writes every cell, then hides the cursor.
  EXPECT_EQ(backend.written(), "\x1b[2J\x1b[1;1Habc\x1b[2;1H   \x1b[?25l");
  EXPECT_EQ(backend.screen().plain_text(), "abc\n   ");

  backend.clear_written();
  auto done = term.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "abz", Style{});
    // Frame coordinates count from 0 and escape sequences from 1, so (1, 1) is sent as 2;2.
    f.set_cursor(1, 1);
  });
  EXPECT_EQ(backend.written(), "\x1b[1;3Hz\x1b[2;2H\x1b[?25h");
  EXPECT_EQ(done.buffer.plain_text(), "abz\n   ");
  EXPECT_EQ(backend.screen().cells(), done.buffer.cells());
  EXPECT_EQ(done.cursor, (std::pair<std::uint16_t, std::uint16_t>{1, 1}));

  backend.clear_written();
  // Without set_cursor the frame hides the cursor again; a position is not carried over from the
  // frame before.
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "abz", Style{}); });
  EXPECT_EQ(backend.written(), "\x1b[?25l");
  backend.clear_written();
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "abz", Style{}); });
  EXPECT_EQ(backend.written(), "");  // same frame, cursor already hidden

  // A fill that throws leaves nothing behind for the next frame.
  EXPECT_THROW(term.draw([](Frame& f) {
    f.buffer().set_string(0, 1, "zzz", Style{});
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  backend.clear_written();
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "abz", Style{}); });
  EXPECT_EQ(backend.written(), "");

  // A new size clears and redraws everything.
  backend.resize(2, 1);
  backend.clear_written();
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "ab", Style{}); });
  // The cursor was already hidden, and a resize does not make the terminal send that again.
  EXPECT_EQ(backend.written(), "\x1b[2J\x1b[1;1Hab");
  EXPECT_EQ(term.size(), (Rect{0, 0, 2, 1}));
  EXPECT_EQ(backend.screen().plain_text(), "ab");

  term.clear();
  // Clearing the record after term.clear() means the expected screen clear must come from the next
  // draw.
  backend.clear_written();
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "ab", Style{}); });
  EXPECT_EQ(backend.written(), "\x1b[2J\x1b[1;1Hab");
}

// Fails its next flush on request.
class FlakyBackend final : public Backend {
 public:
  std::pair<std::uint16_t, std::uint16_t> size() override { return {2, 1}; }
  // Holds bytes back until flush, so a failed frame leaves no trace in `written`.
  void write(std::string_view bytes) override { pending.append(bytes); }
  void flush() override {
    if (fail) {
      // Resets itself, so one request fails one flush and the next draw can succeed.
      fail = false;
      pending.clear();
      throw kelvo_base::Error("gone");
    }
    written += pending;
    pending.clear();
  }
  bool fail = false;
  std::string pending;
  std::string written;
};

TEST(TerminalTest, FailedWriteRedrawsEverythingNextTime) {
  FlakyBackend backend;
  Terminal term(backend);
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "ab", Style{}); });
  backend.fail = true;
  EXPECT_THROW(term.draw([](Frame& f) { f.buffer().set_string(0, 0, "cd", Style{}); }), kelvo_base::Error);
  backend.written.clear();
  // Repeats the frame that failed. If the terminal had taken that frame as shown, the diff would
  // be empty and "cd" would not appear.
  term.draw([](Frame& f) { f.buffer().set_string(0, 0, "cd", Style{}); });
  EXPECT_EQ(backend.written, "\x1b[2J\x1b[1;1Hcd");
}

TEST(FdBackendTest, WritesEverythingThroughPartialWritesAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Non-blocking, so that a full pipe makes write() return EAGAIN mid-frame.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string payload(300000, 'x');
  // Scatters varying letters through the payload (index 0 gives 'a', index 97 gives 't'), so lost,
  // repeated or reordered chunks show up in the comparison.
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // Drains the pipe while flush runs, as the payload is larger than a default pipe buffer. The
  // loop ends when the write end closes, so that close must come before join, and `received` may
  // be read only after join.
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  });
  {
    FdBackend backend(fds[1]);
    backend.write(payload.substr(0, 1000));
    backend.write(payload.substr(1000));
    backend.flush();
    EXPECT_THROW(backend.size(), kelvo_base::Error);  // a pipe has no window size
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, payload);

  // A closed reader is an error, not a silent loss.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default SIGPIPE would end the test process. Ignoring it makes the write fail with an error
  // code that the backend can report.
  auto old = signal(SIGPIPE, SIG_IGN);
  FdBackend backend(fds[1]);
  // Expected to succeed even though the reader is gone; the error is due at flush.
  backend.write("lost");
  EXPECT_THROW(backend.flush(), kelvo_base::Error);
  signal(SIGPIPE, old);
  close(fds[1]);
}

}  // namespace
}  // namespace kelvo_term
