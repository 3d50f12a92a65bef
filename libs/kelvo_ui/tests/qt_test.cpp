// The Qt-facing side, drawn without a display.
#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QAccessible>
#include <QtGui/QAccessibleInterface>
#include <QtGui/QColor>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGRendererInterface>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <tuple>
#include <thread>
#include <vector>

#include "kelvo_ui/qt/clipboard.hpp"
#include "kelvo_ui/qt/convert.hpp"
#include "kelvo_ui/qt/executor_driver.hpp"
#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/qt/window_item.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"
#include "kelvo_ui/text_input.hpp"

// fontconfig keeps its configuration until the process ends, by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace kelvo_ui {
namespace {

// The name counts only if this call makes the application; one that exists already is returned as
// it is.
QGuiApplication& app() { return kelvo_ui::testing::offscreen_app("kelvo_ui_tests"); }

// Creates the Qt application before each test's body, because the fonts, text layouts and quick
// windows used below need a QGuiApplication to exist.
class QtTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }
};

TEST_F(QtTest, TextLayoutWrapsTruncatesAndPlacesCaretsOnCharacterBoundaries) {
  qt::QtTextSystem ts;
  TextStyle::Resolved st;
  st.font_size = 13;
  auto natural = ts.shape("Desktop workspace with a long title", st, std::nullopt);
  ASSERT_EQ(natural->lines.size(), 1u);
  // The later widths are fractions of this measured one, so the test does not depend on which font
  // the machine supplies.
  const float full = natural->size.width;
  ASSERT_GT(full, 60);

  auto wrapped = ts.shape("Desktop workspace with a long title", st, full / 2);
  EXPECT_GE(wrapped->lines.size(), 2u);
  // One pixel of slack is allowed over the wrap width.
  EXPECT_LE(wrapped->size.width, full / 2 + 1);
  EXPECT_FLOAT_EQ(wrapped->size.height, wrapped->line_height * static_cast<float>(wrapped->lines.size()));

  st.truncate = true;
  auto cut = ts.shape("Desktop workspace with a long title", st, full / 2);
  ASSERT_EQ(cut->lines.size(), 1u);
  EXPECT_TRUE(cut->truncated);
  EXPECT_LE(cut->size.width, full / 2 + 1);
  const std::string_view shown = cut->lines[0].display;
  // The ellipsis takes three bytes in UTF-8, so the last three bytes of the line are that one
  // character.
  EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
  EXPECT_EQ(shown.rfind("Desktop", 0), 0u);
  // Truncation is still switched on here, but the width fits the much longer title, so nothing is
  // cut and the flag has to stay false.
  auto fits = ts.shape("Desktop", st, full);
  EXPECT_FALSE(fits->truncated);

  st.truncate = false;
  auto mixed = ts.shape("a\u00e9\U0001F600b", st, std::nullopt);  // bytes 0,1,3,7,8
  std::vector<std::size_t> offsets;
  float last = -1;
  // Each caret pairs a byte offset with its x. The letters take one byte, the accented one two and
  // the emoji four, so an offset such as 2 or 5 would fall inside a character.
  for (const auto& [b, x] : mixed->carets(0)) {
    offsets.push_back(b);
    EXPECT_GE(x, last);
    last = x;
  }
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 7, 8}));
  // Points beyond either end of the line settle on its first and last caret instead of failing.
  EXPECT_EQ(mixed->closest_index_for_point({-10, 0}), 0u);
  EXPECT_EQ(mixed->closest_index_for_point({1000, 0}), 8u);
}

// Shaped texts are kept by frames: the many texts of one frame stay, also
// beyond any budget, while a long conversation's old texts go once no
// recent frame uses them; one shaped again comes out as it was.
TEST_F(QtTest, ShapedTextsOfRecentFramesStayAndOldOnesGo) {
  qt::QtTextSystem ts;
  TextStyle::Resolved st;
  st.font_size = 13;
  // 1500 texts of over 2 KiB each hold about 3 MB, far more than the 128 KiB that ShapeCache keeps
  // for idle texts by default. Their staying can then only come from recent use.
  const std::string long_line(2 * 1024, 'x');
  std::vector<std::shared_ptr<const ShapedText>> frame;
  for (int i = 0; i < 1500; ++i) frame.push_back(ts.shape(std::to_string(i) + long_line, st, 400.0f));
  ts.end_frame();
  for (int i = 0; i < 1500; ++i) {
    // Compares pointers, not contents: the same object coming back shows that the text was found
    // and not shaped again.
    ASSERT_EQ(ts.shape(std::to_string(i) + long_line, st, 400.0f), frame[static_cast<std::size_t>(i)]) << i;
  }
  ts.end_frame();
  // Three frames without the long texts are one more than the two earlier frames whose texts
  // ShapeCache holds on to by default.
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 200; ++i) ts.shape("another frame's text " + std::to_string(i), st, 400.0f);
    ts.end_frame();
  }
  // The vector still owns the first shape, so its address cannot be reused for a new one, and a
  // different pointer proves that the text was shaped again.
  auto again = ts.shape("0" + long_line, st, 400.0f);
  ASSERT_NE(again, frame[0]) << "an old long text stayed beyond the budget";
  ASSERT_EQ(again->lines.size(), frame[0]->lines.size());
  EXPECT_EQ(again->size, frame[0]->size);
  for (std::size_t i = 0; i < again->lines.size(); ++i) {
    EXPECT_EQ(again->lines[i].display, frame[0]->lines[i].display);
    EXPECT_EQ(again->lines[i].width, frame[0]->lines[i].width);
  }
  EXPECT_EQ(again->carets(0), frame[0]->carets(0));
}

// A hard break starts a new line whether the text wraps, keeps to its lines
// (code) or is measured at its natural width; a truncated label stays one line.
TEST_F(QtTest, HardBreaksStartNewLinesUnlessTheTextIsTruncated) {
  qt::QtTextSystem ts;
  TextStyle::Resolved st;
  st.font_size = 13;
  struct Case {
    const char* what;
    WhiteSpace white_space;
    bool truncate;
    std::optional<float> wrap;
    std::size_t lines;
  };
  // 500 px is wider than any of the three lines, so the wrapped case gets its count from the hard
  // breaks alone.
  for (const Case& c : {Case{"wrapped", WhiteSpace::Normal, false, 500.0F, 3},
                        Case{"natural width", WhiteSpace::Normal, false, std::nullopt, 3},
                        Case{"no wrap", WhiteSpace::NoWrap, false, std::nullopt, 3},
                        Case{"truncated", WhiteSpace::NoWrap, true, 500.0F, 1}}) {
    st.white_space = c.white_space;
    st.truncate = c.truncate;
    auto shaped = ts.shape("Pick a colour?\nRed\nBlue", st, c.wrap);
    ASSERT_EQ(shaped->lines.size(), c.lines) << c.what;
    if (c.lines == 3) {
      EXPECT_EQ(shaped->lines[0].display, "Pick a colour?") << c.what;
      EXPECT_EQ(shaped->lines[1].display, "Red") << c.what;
      // The first line is bytes 0 to 14 and its break is byte 14; "Red" is 15 to 18 and its break
      // is byte 18, so "Blue" starts at 19. The breaks belong to no line's display.
      EXPECT_EQ(shaped->lines[2].start, 19u) << c.what;
      EXPECT_FLOAT_EQ(shaped->size.height, shaped->line_height * 3) << c.what;
    }
  }
}

// Long stretches with nowhere to break wrap exactly as Qt's own wrapping of
// the whole text does (laid out line by line from a stretch's start, a reply
// of one 2 MB line froze the window for a minute), and each line's carets
// are those of its place in the text.
TEST_F(QtTest, AStretchWithNowhereToBreakWrapsAsQtWrapsIt) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string letters;
  // 7 and 26 share no factor, so the text steps through the whole alphabet (a, h, o, v, c and so
  // on) without a space or other place to break.
  for (int i = 0; i < 6000; ++i) letters += static_cast<char>('a' + (i * 7) % 26);
  const std::string words = repeat("some words ", 40);
  struct Case {
    const char* what;
    std::string text;
  };
  // The multi-byte cases make byte and UTF-16 offsets drift apart: U+00E9 is two bytes but one
  // unit, U+1D49C four bytes but two units. A mix-up of the two kinds of offset would show in the
  // line starts.
  const Case cases[] = {
      {"one stretch", letters},
      {"between words", words + letters + " " + words + letters.substr(0, 3000) + "-tail " + words},
      {"two- and four-byte characters", repeat("\u00e9", 3000) + repeat("\u0436", 2500) + repeat("\U0001D49C", 2500)},
      {"combining marks", repeat("e\u0301", 3000) + " end"},
      {"invisible joiners that all fit", repeat("\u2060", 5000) + repeat("alphabet betamax gammaray ", 20)},
      {"hard breaks", letters.substr(0, 3000) + "\n" + letters.substr(0, 2500) + "\n\nafter"},
  };
  qt::QtTextSystem ts;
  TextStyle::Resolved st;
  st.font_size = 13;
  for (const Case& c : cases) {
    QString qtext = QString::fromStdString(c.text);
    // QTextLayout breaks a line at U+2028, not at a newline character. One UTF-16 unit replaces
    // another, so the offsets into the text stay the same.
    qtext.replace(QLatin1Char('\n'), QChar(0x2028));
    // The narrowest width is less than a letter needs, which checks that lines still advance when
    // nothing fits; the widest gives long lines.
    for (const float width : {1.0F, 41.0F, 333.5F, 1200.0F}) {
      const std::string what = std::string(c.what) + " at " + std::to_string(width);
      // The reference layout uses the font that the text system picks for the same style, and
      // hands Qt the whole text at once.
      QTextLayout layout(qtext, qt::font_for(st));
      QTextOption option;
      option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      layout.setTextOption(option);
      layout.beginLayout();
      // A line needs its width before the next one is created, since the next starts where this
      // one ends.
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(width);
      layout.endLayout();

      auto shaped = ts.shape(c.text, st, width);
      ASSERT_EQ(shaped->lines.size(), static_cast<std::size_t>(layout.lineCount())) << what;
      for (std::size_t i = 0; i < shaped->lines.size(); ++i) {
        const QTextLine line = layout.lineAt(static_cast<int>(i));
        const auto start = static_cast<std::size_t>(line.textStart());
        // Qt counts in UTF-16 units while the shaped lines count in bytes, so the expected offsets
        // are converted before they are compared.
        ASSERT_EQ(shaped->lines[i].start, utf16_to_byte(c.text, start)) << what << " line " << i;
        ASSERT_EQ(shaped->lines[i].end, utf16_to_byte(c.text, start + static_cast<std::size_t>(line.textLength())))
            << what << " line " << i;
        // Compared exactly, without a tolerance: the line's width must be the very number Qt
        // computes, once narrowed to float.
        ASSERT_EQ(shaped->lines[i].width, static_cast<float>(line.naturalTextWidth())) << what << " line " << i;
      }
      // The last line's carets, asked alone, sit where Qt puts them.
      const std::size_t last = shaped->lines.size() - 1;
      const QTextLine line = layout.lineAt(static_cast<int>(last));
      const auto& carets = shaped->carets(last);
      ASSERT_FALSE(carets.empty()) << what;
      EXPECT_EQ(carets.front().first, shaped->lines[last].start) << what;
      EXPECT_EQ(carets.front().second, static_cast<float>(line.cursorToX(line.textStart()))) << what;
      // The last caret's byte offset is turned back into UTF-16 units, so that Qt is asked about
      // the same place in the text.
      EXPECT_EQ(carets.back().second,
                static_cast<float>(line.cursorToX(static_cast<int>(byte_to_utf16(c.text, carets.back().first)))))
          << what;
    }
  }
}

// Code spans (monospace, with a background) of 12 bytes every 97 bytes.
std::vector<TextHighlight> code_spans_in(const std::string& text) {
  std::vector<TextHighlight> out;
  // Stops before a span could touch the end of the text. A text of 120 bytes gets spans at 3 to 15
  // and at 100 to 112. Offsets are plain bytes, so callers pass ASCII text.
  for (std::size_t at = 3; at + 12 < text.size(); at += 97) {
    TextHighlight h;
    h.start = at;
    h.end = at + 12;
    h.monospace = true;
    h.background = Rgba::hex(0x333333);
    out.push_back(h);
  }
  return out;
}

// The shaped text `b` has the lines of `a`, seen in its own text (not a
// copy per line, nor its pieces'), and the same carets.
void expect_same_lines(const ShapedText& a, const ShapedText& b, const std::string& what) {
  // The loops below index both line lists by a's count, so a mismatch has to stop here. An ASSERT
  // leaves only this helper, not the test that called it. Both shapes need at least one line, or
  // the last index below would wrap around.
  ASSERT_EQ(a.lines.size(), b.lines.size()) << what;
  EXPECT_EQ(a.size, b.size) << what;
  EXPECT_EQ(a.line_height, b.line_height) << what;
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    ASSERT_EQ(a.lines[i].start, b.lines[i].start) << what << " line " << i;
    ASSERT_EQ(a.lines[i].end, b.lines[i].end) << what << " line " << i;
    ASSERT_EQ(a.lines[i].display, b.lines[i].display) << what << " line " << i;
    // Compares addresses: the line's display must point into b's own text at the line's start.
    // This holds only for lines shown as they are, not for one cut with an ellipsis.
    ASSERT_EQ(b.lines[i].display.data(), b.text.data() + b.lines[i].start) << what << " line " << i;
    ASSERT_EQ(a.lines[i].width, b.lines[i].width) << what << " line " << i;
    ASSERT_EQ(a.lines[i].y, b.lines[i].y) << what << " line " << i;
  }
  // Only the first, middle and last lines are asked for their carets. With a single line all three
  // indices are 0.
  for (const std::size_t i : {std::size_t{0}, a.lines.size() / 2, a.lines.size() - 1}) {
    EXPECT_EQ(a.carets(i), b.carets(i)) << what << " line " << i;
  }
}

// The shaped text painted from `top` on, a third to a half of it selected.
QImage painted(const std::shared_ptr<const ShapedText>& shaped, float top) {
  // A negative top moves the text up, so that later lines fall inside the 700 by 200 image.
  QImage img;
  Scene scene;
  // An opaque ground comes first, so that each pixel of the image is defined and two images can be
  // compared whole.
  scene.push(QuadPrimitive{{{0, 0}, {700, 200}}, Rgba::hex(0x000000), kTransparent, {}, {}, Shadow::None, {}, {}});
  // The selection usually spans several pieces of a divided text, so its painting across their
  // ends is compared as well.
  TextSelection sel{shaped->text.size() / 3, shaped->text.size() / 2, Rgba::hex(0x2050a0)};
  scene.push(TextPrimitive{{{4, top}, shaped->size}, shaped, Rgba::hex(0xffffff), sel});
  qt::render_scene(scene, {700, 200}, 1, img);
  return img;
}

// A long paragraph is shaped in pieces; its lines are those of the whole
// text laid out at once, and it paints the same pixels.
TEST_F(QtTest, AParagraphShapedInPiecesBreaksAndPaintsAsTheWholeOne) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string numbered;  // a soft-wrapped reply of short lines
  // Words such as "l7" and "l899" differ in length and content, so a line taken from the wrong
  // place would be noticed.
  for (int i = 0; i < 900; ++i) numbered += "l" + std::to_string(i) + " ";
  std::string letters;
  for (int i = 0; i < 3000; ++i) letters += static_cast<char>('a' + (i * 7) % 26);
  std::string mixed;
  // Word lengths run from 1 to 17 letters. A hard break follows the words whose index is a
  // multiple of 9 and a space follows the others: the first word is "a" and a break, the second 14
  // letters b and a space.
  for (int i = 0; i < 300; ++i) mixed += std::string(1 + (i * 13) % 17, static_cast<char>('a' + i % 26)) + (i % 9 ? " " : "\n");
  struct Case {
    const char* what;
    std::string text;
    std::vector<TextHighlight> highlights;
    bool wraps = true;
  };
  const std::vector<TextHighlight> code_spans = code_spans_in(numbered);
  const std::vector<Case> cases = {
      {"short numbered words", numbered, {}},
      {"words of every length and hard breaks", mixed, {}},
      {"a stretch with nowhere to break", repeat("some words ", 30) + letters + " after", {}},
      {"two-, three- and four-byte characters", repeat("\u00e9t\u00e9 \u0436\u0436 \U0001D49C ", 400), {}},
      {"code spans across the pieces' ends", numbered, code_spans},
      {"right to left, laid out whole", repeat("word \u05e9\u05dc\u05d5\u05dd 12 ", 300), {}},
      {"unwrapped lines", repeat("a line of code();\n", 200), {}, false},
  };
  // With pieces of up to a gigabyte none of these texts is divided, so this system gives the
  // reference. The one below cuts the same texts into pieces of about 700 bytes.
  qt::QtTextSystem whole(std::size_t{1} << 30);
  qt::QtTextSystem pieces(700);
  TextStyle::Resolved st;
  st.font_size = 13;
  st.line_height = 19;
  for (const Case& c : cases) {
    for (const float width : {23.0F, 180.5F, 640.0F}) {
      const std::string what = std::string(c.what) + " at " + std::to_string(width);
      // Code lines are shaped without a wrap width, so the three widths of the loop make no
      // difference to that case.
      const std::optional<float> wrap = c.wraps ? std::optional<float>(width) : std::nullopt;
      const auto a = whole.shape(c.text, st, wrap, c.highlights);
      const auto b = pieces.shape(c.text, st, wrap, c.highlights);
      // The backend pointer carries no type of its own. The cast holds because this shape was made
      // by a QtTextSystem.
      const auto* runs = static_cast<const qt::QtTextLayouts*>(b->backend.get());
      ASSERT_NE(runs, nullptr) << what;
      if (std::string_view(c.what).starts_with("right")) {
        // Text with right-to-left words is expected as a single run, even though it is much longer
        // than 700 bytes.
        EXPECT_EQ(runs->runs.size(), 1u) << what;
      } else {
        // Makes sure the text really was divided; otherwise the comparison below would set one
        // whole layout against another and prove nothing.
        EXPECT_GT(runs->runs.size(), 3u) << what;
      }
      expect_same_lines(*a, *b, what);
      // Painted: the same pixels, the text shown from a later line on too.
      for (const float top : {0.0F, -b->lines[b->lines.size() / 2].y}) {
        // Images are compared by content. The second offset is minus the middle line's y, which
        // puts that line at the top of the image.
        EXPECT_TRUE(painted(a, top) == painted(b, top)) << what << " from " << top;
      }
    }
  }
}

// A paragraph that grows (a reply streaming in) lays out again only its
// last pieces: the others are found as they were, however many frames
// showed it in between.
TEST_F(QtTest, AGrowingParagraphKeepsItsEarlierPieces) {
  qt::QtTextSystem ts(500);
  std::string text;
  for (int i = 0; i < 600; ++i) text += "l" + std::to_string(i) + " ";
  const auto first = ts.shape(text, {}, 200.0F);
  // The loop at the end leaves out the last two pieces, so there must be enough of them for it to
  // compare something.
  ASSERT_GT(first->parts.size(), 4u);
  // Six frames outlast the cache's window of recent frames. Only the whole paragraph is asked for
  // in them, so its pieces stay only if finding it marks them as used too.
  for (int frame = 0; frame < 6; ++frame) {
    EXPECT_EQ(ts.shape(text, {}, 200.0F), first);
    ts.end_frame();
  }
  const auto grown = ts.shape(text + "and more words at the end", {}, 200.0F);
  ASSERT_GE(grown->parts.size(), first->parts.size());
  // The last two pieces may be cut differently once words follow them, so only the ones before are
  // required to be the same objects. The sum on the left avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 2 < first->parts.size(); ++i) EXPECT_EQ(grown->parts[i], first->parts[i]) << i;
}

// A paragraph that grows by appends (a reply streaming in) takes its
// earlier pieces and their lines from the shape it grew from. After random
// appends with code spans among them, an earlier span restyled, a new width
// and an earlier byte changed, it has the lines and pieces of the same text
// shaped afresh, and paints the same.
TEST_F(QtTest, AParagraphGrownByRandomAppendsIsLaidOutAsTheWholeOne) {
  // A fixed seed repeats the same appends on each run with a given standard library, so a failing
  // step can be reproduced.
  std::mt19937 rng(90);
  // Gives a number from 0 to n - 1, so n must not be 0: the subtraction would wrap around.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> words = {"l1",          "word",     "m12345", "\u00e9t\u00e9", "\u0436\u0436",
                                          "\U0001D49C", "a",        "\n",    "to,",          "(x)",
                                          "longerword",  "x-y-z-w"};
  TextStyle::Resolved st;
  st.font_size = 13;
  st.line_height = 19;
  // This one system lives through all the steps, so each call can take up pieces from the shape of
  // the step before.
  qt::QtTextSystem grown(300);
  std::string text;
  std::vector<TextHighlight> spans;
  float width = 200;
  // Each piece: where it starts, its lines in the whole, its highlights.
  auto runs_of = [](const ShapedText& s) {
    // Pieces from two systems are different objects, so they are compared by what they describe
    // and not by address.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::vector<TextHighlight>>> out;
    for (const auto& r : static_cast<const qt::QtTextLayouts*>(s.backend.get())->runs) {
      out.emplace_back(r.byte, r.first, r.count, r.piece->highlights);
    }
    return out;
  };
  for (int step = 0; step < 48; ++step) {
    if (step == 36) width = 333.5F;  // the window resized: every line broken again
    // The spans were added in text order, so the one at a quarter of the list lies well before the
    // end. Pieces from there on cannot simply be taken over, though the text itself only grew.
    if (step == 39 && !spans.empty()) spans[spans.size() / 4].monospace = false;  // an earlier span restyled
    // Swapping one letter for another of one byte leaves the spans' offsets valid. The search
    // starts a third of the way in, so the change falls in text that earlier steps shaped.
    if (const std::size_t w = text.find('w', text.size() / 3); step == 42 && w != std::string::npos) {
      text[w] = 'W';  // an earlier byte changed
    }
    // Adds at least 1 to 1200 bytes. Against pieces of about 300, a step may stay within the last
    // piece or add several new ones.
    const std::size_t grow = 1 + pick(1200);
    for (const std::size_t end = text.size() + grow; text.size() < end;) {
      if (pick(40) == 0) {
        // A run of 300 to 999 letters, so a piece may have to end where no word does.
        text += std::string(300 + pick(700), 'q');  // longer than a piece, nowhere to break
      } else if (pick(6) == 0) {
        const std::size_t at = text.size();
        text += "code_" + std::to_string(step);
        // The offsets are taken as the text stands now. Later steps only append or swap a byte in
        // place, so they stay right.
        spans.push_back({at, text.size(), {}, Rgba::hex(0x333333), {}, false, true});
      } else {
        text += words[pick(words.size())];
      }
      text += ' ';
    }
    const std::string what = "step " + std::to_string(step) + " of " + std::to_string(text.size()) + " bytes";
    const auto b = grown.shape(text, st, width, spans);
    // A new system in each step has nothing kept from before, so its result owes nothing to
    // earlier shapes.
    qt::QtTextSystem whole(300);
    const auto a = whole.shape(text, st, width, spans);
    // Short texts may be a single piece in the first four steps. After that at least three are
    // required, so that there are earlier pieces to take over.
    ASSERT_GT(b->parts.size(), step < 4 ? 0u : 2u) << what;
    expect_same_lines(*a, *b, what);
    // The cuts must not depend on how the text grew: the same bytes give the same pieces whether
    // they came by appends or at once.
    ASSERT_EQ(runs_of(*a), runs_of(*b)) << what;
    // Painting is compared only at the step before the width changes, at the change itself, and at
    // the last step, which also carries the restyled span and the changed byte.
    if (step == 35 || step == 36 || step == 47) {
      // The three offsets show the text's start, its middle, and its end: 150 less the height puts
      // the bottom edge at y = 150, inside the 200 px image.
      for (const float top : {0.0F, -b->lines[b->lines.size() / 2].y, 150 - b->size.height}) {
        EXPECT_TRUE(painted(a, top) == painted(b, top)) << what << " from " << top;
      }
    }
    // Ending the frame ages the cache, so pieces taken over without a look-up have to count as
    // used or they would be let go while still on show.
    grown.end_frame();
  }
}

// Drawing a piece's lines shapes them again. The pieces drawn last keep
// that; those drawn long ago give it back (scrolling through a long reply
// holds a few pieces' glyphs, not all it passed) and, drawn again, show
// the same pixels.
TEST_F(QtTest, PiecesDrawnLongAgoGiveTheirGlyphsBackAndDrawTheSameAgain) {
  qt::QtTextSystem ts(400);
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "l" + std::to_string(i) + " ";
  const std::vector<TextHighlight> spans = code_spans_in(text);
  TextStyle::Resolved st;
  st.font_size = 13;
  st.line_height = 19;
  const auto shaped = ts.shape(text, st, 300.0F, spans);
  const auto& runs = static_cast<const qt::QtTextLayouts*>(shaped->backend.get())->runs;
  // There must be more pieces than the store keeps, with some to spare, so that the scroll below
  // pushes out both the first and the middle one.
  ASSERT_GT(runs.size(), qt::PieceGlyphs::kKept + 2);
  // Puts the given line at the top of a 320 by 120 image. With lines of 19 px about six or seven
  // show, so one call may draw more than one piece.
  auto paint_from = [&](std::size_t line) {
    QImage img;
    Scene scene;
    scene.push(QuadPrimitive{{{0, 0}, {320, 120}}, Rgba::hex(0x000000), kTransparent, {}, {}, Shadow::None, {}, {}});
    TextSelection sel{text.size() / 3, text.size() / 2, Rgba::hex(0x2050a0)};
    scene.push(TextPrimitive{{{4, -shaped->lines[line].y}, shaped->size}, shaped, Rgba::hex(0xffffff), sel});
    qt::render_scene(scene, {320, 120}, 1, img);
    return img;
  };
  auto kept = [&] {
    // The glyph store is shared by the process and may hold pieces of other texts. Only this
    // text's runs are looked up, which gives their indices in ascending order.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (qt::PieceGlyphs::shared().keeps(runs[i].layout.get())) out.push_back(i);
    }
    return out;
  };
  const QImage top = paint_from(0);
  // A run's first field is the index of its first line in the whole text, so this shows the middle
  // piece from its beginning.
  const QImage later = paint_from(runs[runs.size() / 2].first);
  // (A screen also shows a line or two of the pieces around.)
  EXPECT_TRUE(qt::PieceGlyphs::shared().keeps(runs.front().layout.get()));
  EXPECT_TRUE(qt::PieceGlyphs::shared().keeps(runs[runs.size() / 2].layout.get()));
  // Drawing in order from the start makes the final pieces the most recently drawn, which is what
  // the check on the kept pieces relies on.
  for (const auto& run : runs) paint_from(run.first);  // scrolled down the text
  std::vector<std::size_t> last;
  for (std::size_t i = runs.size() - qt::PieceGlyphs::kKept; i < runs.size(); ++i) last.push_back(i);
  // Exactly the last kKept indices remain: with 40 runs and 8 kept, for example, these would be 32
  // to 39.
  EXPECT_EQ(kept(), last);
  // The first piece has lost its glyphs by now, so this draw has to shape them again. Equal images
  // show that doing so changes no pixel.
  EXPECT_TRUE(paint_from(0) == top);
  EXPECT_TRUE(paint_from(runs[runs.size() / 2].first) == later);
  // The middle piece was drawn after the first, and the first is still kept: one later draw does
  // not push it out.
  EXPECT_TRUE(qt::PieceGlyphs::shared().keeps(runs.front().layout.get()));
}

// A selection is painted over the text as shaped: it takes the place of
// the backgrounds it covers, and moving it shapes nothing again.
TEST_F(QtTest, ASelectionIsPaintedOverTheShapedTextInPlaceOfItsBackgrounds) {
  auto ts = std::make_shared<qt::QtTextSystem>();
  // On the fake clock no timer falls due by itself, so the window draws only where the test asks
  // for it.
  Window window(ts, std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  window.set_size({400, 40});
  std::optional<TextSelection> selection;
  // "aaaa bbbb cccc": "bbbb" on a red background.
  window.set_render([&](Window&) {
    TextHighlight code;
    code.start = 5;
    code.end = 9;
    code.background = Rgba::hex(0xff0000);
    Element t = styled_text("aaaa bbbb cccc", {code});
    // The callback captures the selection by reference, so changing the variable and drawing again
    // is enough to show the new one.
    if (selection) t.text_selection(*selection);
    return div().id("root").size_full().bg(Rgba::hex(0x000000)).text_color(Rgba::hex(0xffffff)).text_size(24).child(
        std::move(t));
  });
  // Draws a frame and returns the shape of its first text, or null if the scene has none.
  // Returning the shared pointer lets the checks below tell a kept shape from a new one.
  auto frame = [&] {
    window.refresh();
    window.draw();
    for (const auto& p : window.scene().primitives) {
      if (const auto* t = std::get_if<TextPrimitive>(&p)) return t->text;
    }
    return std::shared_ptr<const ShapedText>{};
  };
  const auto plain = frame();
  ASSERT_TRUE(plain);
  // The places to sample come from the shape itself and not from fixed numbers: byte 5 begins
  // "bbbb", byte 7 is its middle, and byte 12 lies inside "cccc".
  const float x5 = plain->position_for_index(5)->x;
  const float x7 = plain->position_for_index(7)->x;
  const float x12 = plain->position_for_index(12)->x;
  auto pixel = [&](float x) {
    QImage img;
    qt::render_scene(window.scene(), window.size(), 1, img);
    return img.pixelColor(static_cast<int>(x), 2);  // above the glyphs, inside the line's box
  };
  EXPECT_EQ(pixel(x5 + 2), QColor(0xff, 0, 0));
  EXPECT_EQ(pixel(x12), QColor(0, 0, 0));
  selection = TextSelection{7, 13, Rgba::hex(0x0000ff)};
  // The same pointer means that the selection is no part of what identifies a shape.
  EXPECT_EQ(frame(), plain);
  EXPECT_EQ(pixel(x5 + 2), QColor(0xff, 0, 0));  // the background before the selection stays
  EXPECT_EQ(pixel(x7 + 2), QColor(0, 0, 0xff));  // the selection takes the background's place
  // Byte 12 has no background of its own but lies in the selection from 7 to 13, so the
  // selection's blue shows there.
  EXPECT_EQ(pixel(x12), QColor(0, 0, 0xff));
  selection = TextSelection{0, 3, Rgba::hex(0x0000ff)};
  EXPECT_EQ(frame(), plain);
  // The new selection ends at byte 3, before the span, so the red that the earlier selection
  // replaced has to come back.
  EXPECT_EQ(pixel(x7 + 2), QColor(0xff, 0, 0));
  EXPECT_EQ(pixel(x12), QColor(0, 0, 0));
}

TEST_F(QtTest, SceneIsPaintedWithKnownColoursAtKnownPlaces) {
  Scene scene;
  scene.push(QuadPrimitive{{{0, 0}, {100, 50}}, Rgba::hex(0x252422), kTransparent, {}, {}, Shadow::None, {}, {}});
  // The box covers 10 to 40 both ways with a 2 px border, so x = 10 falls on the border and (25,
  // 25) on the fill.
  scene.push(QuadPrimitive{
      {{10, 10}, {30, 30}}, Rgba::hex(0xff0000), Rgba::hex(0x00ff00), Edges::all(2), {}, Shadow::None, {}, {}});
  scene.push(PushClip{{{60, 0}, {10, 10}}, {}});
  // The quad is 40 px wide, but the clip only lets x from 60 to 70 and y from 0 to 10 through. So
  // (65, 5) turns blue and (75, 5) keeps the ground colour.
  scene.push(QuadPrimitive{{{60, 0}, {40, 40}}, Rgba::hex(0x0000ff), kTransparent, {}, {}, Shadow::None, {}, {}});
  // Without the pop the gradient and the icon below would be cut by the same small clip and leave
  // no trace.
  scene.push(PopClip{});
  // A vertical gradient: white at the top, black at the bottom.
  scene.push(QuadPrimitive{{{44, 0}, {10, 50}}, Rgba::hex(0xffffff), kTransparent, {}, {}, Shadow::None,
                           Rgba::hex(0x000000), {}});
  auto icon = std::make_shared<const std::string>(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="0" y="0" width="24" height="24" fill="black"/></svg>)");
  // The drawing is filled with black but expected in yellow: it supplies the shape, and the
  // primitive supplies the colour.
  scene.push(SvgPrimitive{{{80, 30}, {16, 16}}, icon, Rgba::hex(0xffff00)});
  QImage img;
  qt::render_scene(scene, {100, 50}, 1, img);
  EXPECT_EQ(img.pixelColor(5, 5), QColor(0x25, 0x24, 0x22));
  EXPECT_EQ(img.pixelColor(25, 25), QColor(0xff, 0, 0));
  EXPECT_EQ(img.pixelColor(10, 25), QColor(0, 0xff, 0));   // the border, inside the box
  EXPECT_EQ(img.pixelColor(65, 5), QColor(0, 0, 0xff));
  EXPECT_EQ(img.pixelColor(75, 5), QColor(0x25, 0x24, 0x22));  // clipped away
  EXPECT_EQ(img.pixelColor(88, 38), QColor(0xff, 0xff, 0));   // tinted icon
  // The gradient runs over 50 px, so the rows near its ends are close to white and black but not
  // equal to them. Bounds are used instead of exact values.
  EXPECT_GT(img.pixelColor(48, 1).red(), 230);
  EXPECT_LT(img.pixelColor(48, 48).red(), 25);
  EXPECT_NEAR(img.pixelColor(48, 25).red(), 128, 16);
}

// A decoded picture scaled into its bounds, and a left-to-right gradient.
TEST_F(QtTest, PicturesAndLeftToRightGradientsArePaintedInPlace) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < 4 * 4; ++i) pixels->insert(pixels->end(), {0xff, 0x00, 0x00, 0xff});
  auto picture = std::make_shared<RasterImage>();
  picture->width = 4;
  picture->height = 4;
  picture->rgba = pixels->data();
  // The picture holds only a raw pointer to the pixels, so the owner has to keep the vector alive
  // as long as the picture is.
  picture->owner = pixels;
  Scene scene;
  scene.push(QuadPrimitive{{{0, 0}, {100, 50}}, Rgba::hex(0x000000), kTransparent, {}, {}, Shadow::None, {}, {}});
  // Four pixels a side are stretched to 20, covering 10 to 30. The samples at x = 5 and x = 35 lie
  // outside and must stay black.
  scene.push(ImagePrimitive{{{10, 10}, {20, 20}}, picture});
  // The last field gives the colour at the right edge; the field before it, left empty here, gives
  // the one at the bottom.
  scene.push(QuadPrimitive{{{50, 0}, {50, 50}}, Rgba::hex(0xffffff), kTransparent, {}, {}, Shadow::None, {},
                           Rgba::hex(0x000000)});
  QImage img;
  qt::render_scene(scene, {100, 50}, 1, img);
  EXPECT_EQ(img.pixelColor(20, 20), QColor(0xff, 0, 0));
  EXPECT_EQ(img.pixelColor(5, 5), QColor(0, 0, 0));
  EXPECT_EQ(img.pixelColor(35, 20), QColor(0, 0, 0));
  EXPECT_GT(img.pixelColor(51, 25).red(), 230);
  EXPECT_LT(img.pixelColor(98, 25).red(), 25);
  EXPECT_NEAR(img.pixelColor(75, 25).red(), 128, 16);
  EXPECT_EQ(img.pixelColor(75, 2), img.pixelColor(75, 48));  // the same down each column
}

TEST_F(QtTest, HighlightedStretchesAreDrawnInTheirOwnColour) {
  auto ts = std::make_shared<qt::QtTextSystem>();
  Window window(ts, std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  window.set_size({300, 40});
  // "MMMM" in the text's white, "WWWW" highlighted red.
  window.set_render([](Window&) {
    // Byte 5 follows "MMMM" and the space, and the end is exclusive, so the span covers exactly
    // the four letters W.
    TextHighlight red;
    red.start = 5;
    red.end = 9;
    red.color = Rgba::hex(0xff0000);
    return div().id("root").size_full().bg(Rgba::hex(0x000000)).text_color(Rgba::hex(0xffffff)).text_size(24).child(
        styled_text("MMMM WWWW", {red}));
  });
  window.draw();
  QImage img;
  qt::render_scene(window.scene(), window.size(), 1, img);
  // Counts matching pixels over the full height between two columns. Glyph edges blend with the
  // ground, so the tests below ask for a minimum number of clear hits and not for an exact shape.
  auto count = [&](int x0, int x1, auto pred) {
    int n = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = x0; x < x1; ++x) n += pred(img.pixelColor(x, y)) ? 1 : 0;
    return n;
  };
  auto reddish = [](QColor c) { return c.red() > 150 && c.green() < 80 && c.blue() < 80; };
  auto whitish = [](QColor c) { return c.red() > 150 && c.green() > 150 && c.blue() > 150; };
  // The x where the red letters begin. It is 0 if the scene holds no text, which the assertion
  // below catches before the column ranges are used.
  const float split = [&] {
    for (const auto& p : window.scene().primitives) {
      if (const auto* t = std::get_if<TextPrimitive>(&p)) return t->text->position_for_index(5)->x;
    }
    return 0.0f;
  }();
  ASSERT_GT(split, 10);
  // Two pixels on either side of the split are left out, so that glyph edges reaching across it do
  // not count for the wrong half.
  EXPECT_GT(count(0, static_cast<int>(split) - 2, whitish), 20);
  EXPECT_EQ(count(0, static_cast<int>(split) - 2, reddish), 0);
  EXPECT_GT(count(static_cast<int>(split) + 2, 300, reddish), 20);
}

// A frame repainted only where it changed, over the frame before it, holds
// exactly the pixels of the new frame painted whole: text, shadows, rounded
// clips, gradients, icons, pictures, faded groups and layers, at scale 1
// and 2, over an opaque background and over none.
TEST_F(QtTest, RepaintingTheDamageGivesTheFramePaintedWhole) {
  struct Look {
    std::string row2 = "second row";
    float card_x = 40;
    bool inserted = false;
    float scroll = 0;
    float faded = 0.5f;
    bool popup = false;
    bool opaque = true;
  };
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  // The green value rises from 0 to 252 over the 64 pixels, so a picture painted shifted or from
  // the wrong part would differ.
  for (int i = 0; i < 8 * 8; ++i) pixels->insert(pixels->end(), {0x20, static_cast<std::uint8_t>(i * 4), 0xc0, 0xff});
  auto picture = std::make_shared<RasterImage>();
  picture->width = 8;
  picture->height = 8;
  picture->rgba = pixels->data();
  picture->owner = pixels;
  auto icon = std::make_shared<const std::string>(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/></svg>)");
  auto scroll = std::make_shared<ScrollHandle>();
  Look look;
  auto ts = std::make_shared<qt::QtTextSystem>();
  Window window(ts, std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  window.set_size({320, 200});
  // The callback reads the look and the scroll handle by reference. A step therefore only changes
  // a value, and the next draw builds the new tree from it.
  window.set_render([&](Window&) {
    Element list = div().id("list").flex_col().w(px(180)).h(px(120)).overflow_y_scroll(scroll).rounded(10)
                       .bg(Rgba::hex(0x202830));
    const std::vector<std::string> rows = {"first row", look.row2, "third row", "fourth row", "fifth row", "sixth"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (look.inserted && i == 2) {
        // Goes in before the third row, so the rows below it move down and must be repainted at
        // their new places.
        list.child(div().id("new").h(px(24)).flex_none().bg(Rgba::hex(0x803030)).child(text("inserted")));
      }
      list.child(div().id(ElementId("row", i)).h(px(30)).flex_none().p(4).flex_row().gap(4)
                     .child(svg(icon, Rgba::hex(0xe0c040), 14))
                     .child(text(rows[i]).line_height(i == 1 ? 8.0f : 16.0f)));  // glyphs overhang a tight line
    }
    Element root = div().id("root").size_full().text_color(Rgba::hex(0xf0f0f0)).text_size(13).p(8).flex_row().gap(8);
    // Without this background part of the window is left transparent, so a repaint has to clear
    // old pixels before it paints.
    if (look.opaque) root.bg(Rgba::hex(0x101418));
    root.child(std::move(list));
    root.child(div().id("side").flex_col().gap(6)
                   .child(div().id("faded").opacity(look.faded).w(px(90)).h(px(30)).bg(Rgba::hex(0x3060c0))
                              .child(text("faded")))
                   .child(image(picture).size(px(24)))
                   .child(div().h(px(20)).w(px(90)).on_paint([](Bounds b, Scene& scene, Window&) {
                     // The quad is pushed by a paint callback, so the damage also has to account
                     // for content that did not come from an element's own style.
                     QuadPrimitive q;
                     q.bounds = b;
                     q.background = Rgba::hex(0xffffff);
                     q.background_bottom = Rgba::hex(0x000000);
                     scene.push(q);
                   })));
    root.child(div().id("card").absolute().top(px(140)).left(px(look.card_x)).w(px(60)).h(px(30)).rounded(6)
                   .shadow(Shadow::Large).bg(Rgba::hex(0xc0c0c0)).child(text("card")));
    if (look.popup) {
      root.child(div().id("popup").anchored({{200, 100}, Corner::TopLeft, FitMode::SnapToWindow, 0, false})
                     .w(px(100)).h(px(50)).rounded(4).shadow(Shadow::Medium).bg(Rgba::hex(0x404040))
                     .child(text("menu")));
    }
    return root;
  });
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The order matters: the popup has to open before it can close, and the second change of text
  // has to come once the background is gone.
  const std::vector<Step> steps = {
      {"a row's text", [&] { look.row2 = "second row, longer"; }},
      {"a card with a shadow moved", [&] { look.card_x = 150; }},
      {"a row inserted", [&] { look.inserted = true; }},
      {"the list scrolled inside its rounded clip", [&] { scroll->offset = {0, 37}; }},
      {"a faded group's opacity", [&] { look.faded = 0.8f; }},
      {"a popup opened", [&] { look.popup = true; }},
      {"the popup closed", [&] { look.popup = false; }},
      {"no background: cleared where it changed", [&] { look.opaque = false; }},
      {"a row's text without background", [&] { look.row2 = "second"; }},
      {"nothing", [] {}},
  };
  for (float scale : {1.0f, 2.0f}) {
    // Each scale starts again from the initial look and scroll offset, so that the same steps
    // produce the same changes.
    look = Look{};
    scroll->offset = {};
    window.set_scale_factor(scale);
    window.refresh();
    window.draw();
    // This image is painted whole once and afterwards only where a frame was damaged. It carries
    // over from step to step, so each repaint starts from what the earlier ones left.
    QImage kept;
    qt::render_scene(window.scene(), window.size(), scale, kept);
    for (const auto& [name, change] : steps) {
      change();
      window.refresh();
      window.draw();
      // Empty when the new frame looks like the one before, which is expected only of the step
      // that changes nothing.
      const auto damage = window.damage();
      if (damage) {
        // Only the background's going touches every pixel.
        if (name.rfind("no background", 0) != 0) {
          // Three quarters of 320 by 200 is 48000 square pixels. A damage area close to the whole
          // window would still give the right image but would defeat the purpose of repainting a
          // part.
          EXPECT_LT(damage->size.width * damage->size.height, 320 * 200 * 0.75f) << name << " repaints a part";
        }
        qt::repaint_scene(window.scene(), *damage, kept);
      } else {
        EXPECT_EQ(name, "nothing");
      }
      QImage whole;
      qt::render_scene(window.scene(), window.size(), scale, whole);
      ASSERT_EQ(kept.size(), whole.size());
      int wrong = 0;
      for (int y = 0; y < whole.height(); ++y) {
        // Compared pixel by pixel without any tolerance, since both images come from the same
        // painter at the same scale.
        for (int x = 0; x < whole.width(); ++x) wrong += kept.pixel(x, y) != whole.pixel(x, y) ? 1 : 0;
      }
      EXPECT_EQ(wrong, 0) << name << " at scale " << scale;
    }
  }
}

TEST_F(QtTest, KeystrokesTable) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::optional<Keystroke> want;
  };
  // The flags in a keystroke begin with control, alt and shift. Keys are named in lower case even
  // when the typed text is "A", a control character yields no text, and a modifier pressed alone
  // gives no keystroke.
  const Case cases[] = {
      {Qt::Key_A, Qt::NoModifier, "a", Keystroke{"a", {}, "a"}},
      {Qt::Key_A, Qt::ShiftModifier, "A", Keystroke{"a", {false, false, true, false, false}, "A"}},
      {Qt::Key_K, Qt::ControlModifier, QString(QChar(0x0b)), Keystroke{"k", {true, false, false, false, false}, ""}},
      {Qt::Key_Return, Qt::NoModifier, "\r", Keystroke{"enter", {}, ""}},
      {Qt::Key_Backtab, Qt::ShiftModifier, "", Keystroke{"tab", {false, false, true, false, false}, ""}},
      {Qt::Key_F10, Qt::ShiftModifier, "", Keystroke{"f10", {false, false, true, false, false}, ""}},
      {Qt::Key_BracketLeft, Qt::ControlModifier | Qt::AltModifier, "", Keystroke{"[", {true, true, false, false, false}, ""}},
      {Qt::Key_PageDown, Qt::NoModifier, "", Keystroke{"pagedown", {}, ""}},
      {Qt::Key_Space, Qt::NoModifier, " ", Keystroke{"space", {}, " "}},
      {Qt::Key_Eacute, Qt::NoModifier, "\u00e9", Keystroke{"\u00e9", {}, "\u00e9"}},
      {Qt::Key_Shift, Qt::ShiftModifier, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qt::keystroke_from(c.key, c.mods, c.text), c.want) << c.key;
  }
}

TEST_F(QtTest, MimeDataBecomesClipboardEntriesInOrder) {
  QMimeData mime;
  // Only the local file becomes a path. The web address is left out of the path entry, which is
  // why that entry holds a single item.
  mime.setUrls({QUrl::fromLocalFile("/tmp/project"), QUrl("https://example.com/x")});
  mime.setData("image/png", QByteArray("\x89PNG", 4));
  mime.setText("project");
  ClipboardItem item = qt::item_from_mime(mime);
  // Paths come first, then the picture, then the text, although the text was set last and the
  // formats have no such order of their own.
  ASSERT_EQ(item.entries.size(), 3u);
  EXPECT_EQ(std::get<ClipboardPaths>(item.entries[0]).paths, std::vector<std::string>{"/tmp/project"});
  EXPECT_EQ(std::get<ClipboardImage>(item.entries[1]).format, ImageFormat::Png);
  // Four bytes are no complete picture, so this also shows that the data is handed on as it came
  // and not decoded on the way.
  EXPECT_EQ(std::get<ClipboardImage>(item.entries[1]).bytes.size(), 4u);
  EXPECT_EQ(item.text(), "project");
}

TEST_F(QtTest, ADragOutOffersFilesAsUrlsAndPathsWithAFittedPreview) {
  // 400 × 100 of red; the fitted preview keeps the 4 : 1 shape in 96 × 72.
  auto wide = std::make_shared<std::vector<std::uint8_t>>(400 * 100 * 4, 0);
  // Sets the first and fourth byte of each pixel, red and alpha. Green and blue stay 0, which
  // gives opaque red.
  for (std::size_t i = 0; i < wide->size(); i += 4) (*wide)[i] = (*wide)[i + 3] = 255;
  auto pixels = std::make_shared<RasterImage>(RasterImage{400, 100, wide->data(), wide});
  ExternalDrag drag{{"/pics/a b.png", "/pics/c.png"}, pixels, {96, 72}};
  const auto mime = qt::external_drag_mime(drag);
  ASSERT_EQ(mime->urls().size(), 2);
  // The URL list escapes the space as %20 and ends each entry with a carriage return and line
  // feed. The plain text keeps the paths unescaped, with a single newline between them.
  EXPECT_EQ(mime->data("text/uri-list").toStdString(), "file:///pics/a%20b.png\r\nfile:///pics/c.png\r\n");
  EXPECT_EQ(mime->text().toStdString(), "/pics/a b.png\n/pics/c.png");
  const QImage preview = qt::external_drag_preview(drag, 1);
  // The scale is the smaller of 96 / 400 = 0.24 and 72 / 100 = 0.72, so the picture becomes 96 by
  // 24.
  EXPECT_EQ(preview.size(), QSize(96, 24));
  EXPECT_EQ(QColor(preview.pixel(48, 12)), QColor(255, 0, 0));
  // At a device scale of 2 the fitted size doubles in pixels, from 96 by 24 to 192 by 48.
  EXPECT_EQ(qt::external_drag_preview(drag, 2).size(), QSize(192, 48));
  // A small picture is never enlarged; none at all gives no preview.
  drag.preview = std::make_shared<RasterImage>(RasterImage{10, 8, wide->data(), wide});
  // 10 by 8 already fits into 96 by 72, so the size stays.
  EXPECT_EQ(qt::external_drag_preview(drag, 1).size(), QSize(10, 8));
  drag.preview.reset();
  EXPECT_TRUE(qt::external_drag_preview(drag, 1).isNull());
}

TEST_F(QtTest, DriverRunsTasksPostedFromWorkersOnTheQtLoop) {
  // Uses the real clock, because the timer has to fall due while Qt's loop runs and nothing here
  // advances a fake one.
  auto executor = std::make_shared<UiExecutor>(std::make_shared<SteadyClock>());
  qt::QtExecutorDriver driver(executor);
  std::thread::id ran_on;
  bool timer_ran = false;
  std::thread worker([&] { executor->post([&] { ran_on = std::this_thread::get_id(); }); });
  // The worker is done before the loop first runs, so its wake-up has to wait in the event queue
  // and not get lost.
  worker.join();
  TaskHandle timer = executor->post_after(std::chrono::milliseconds(0), [&] { timer_ran = true; });
  // A default thread id stands for "not run yet". The count bounds the wait, so a lost wake-up
  // fails the checks below instead of hanging the test.
  for (int i = 0; i < 200 && (ran_on == std::thread::id() || !timer_ran); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(timer_ran);
}

// Workers that post while the loop runs: each wake-up crosses to the UI
// thread through Qt's event queue, and every task runs there, once.
TEST_F(QtTest, DriverRunsWhatWorkersPostWhileTheLoopRuns) {
  auto executor = std::make_shared<UiExecutor>(std::make_shared<SteadyClock>());
  qt::QtExecutorDriver driver(executor);
  constexpr int kWorkers = 4;
  constexpr int kPosts = 50;
  const std::thread::id ui = std::this_thread::get_id();
  // Plain integers are enough, because the tasks are expected to run on this thread only; the
  // workers merely post them.
  int ran = 0;
  int elsewhere = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        executor->post([&] {
          ++ran;
          if (std::this_thread::get_id() != ui) ++elsewhere;
        });
        // Gives way after each post, so that the workers' posts mix with one another and with the
        // running loop.
        std::this_thread::yield();
      }
    });
  }
  // Ends once the 4 * 50 = 200 tasks have run, or after 2000 rounds if some never arrive.
  for (int i = 0; i < 2000 && ran < kWorkers * kPosts; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Joined only after the loop, since joining first would mean that nothing is posted while events
  // are being processed.
  for (auto& w : workers) w.join();
  // One more pass lets a task that was queued twice run again, which the exact count below would
  // then show.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(ran, kWorkers * kPosts);
  EXPECT_EQ(elsewhere, 0);
}

// Records what the input method does to the document.
struct RecordingHandler : InputHandler {
  // Stands for the document before the cursor. Its two characters are why the selection below sits
  // at 2.
  std::string text = "hi";
  std::vector<std::string> log;
  std::optional<Range> marked;
  std::optional<std::pair<std::string, Range>> text_for_range(Range r) override {
    // Returns the whole text whatever range was asked for, and echoes that range as the one
    // covered.
    return std::pair<std::string, Range>{text, r};
  }
  std::optional<Range> selected_text_range() override { return Range{2, 2}; }
  std::optional<Range> marked_text_range() override { return marked; }
  void unmark_text() override { log.push_back("unmark"); }
  void replace_text_in_range(std::optional<Range> r, std::string_view t) override {
    // The range is logged only when one is given, so "commit x" means that the text went to the
    // current selection.
    log.push_back("commit " + std::string(t) + (r ? " at " + std::to_string(r->start) : ""));
    marked.reset();
  }
  void replace_and_mark_text_in_range(std::optional<Range>, std::string_view t, std::optional<Range> sel) override {
    log.push_back("mark " + std::string(t) + (sel ? " cursor " + std::to_string(sel->start) : ""));
    // The marked range starts at the cursor and is as long as the text in bytes: the letter e with
    // a combining accent is 3 bytes, so it runs from 2 to 5.
    marked = Range{2, 2 + t.size()};
  }
  // A fixed rectangle, so that the test can recognise it when Qt asks the item for the cursor's
  // place.
  std::optional<Bounds> bounds_for_range(Range, Bounds) override { return Bounds{{40, 8}, {1, 16}}; }
  std::optional<std::size_t> character_index_for_point(Point) override { return std::nullopt; }
};

// A table reaches assistive technology as Qt's table and cell interfaces:
// its size, each cell's place and its column's header, found through rows.
TEST_F(QtTest, ATablesCellsCarryTheirPlaceToAssistiveTechnology) {
  auto clock = std::make_shared<FakeClock>();
  auto executor = std::make_shared<UiExecutor>(clock);
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(), executor);
  const std::vector<std::vector<std::string>> rows = {{"name", "value"}, {"first", "1"}};
  window->set_render([&](Window&) {
    // States the grid's size on the table itself; the cells below state their own row and column,
    // counted from 0.
    Element table = div().id("table").role(Role::Table).aria_grid(2, 2).flex_col().size_full();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      Element row = div().role(Role::Row).flex_row();
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        row.child(div().role(r == 0 ? Role::ColumnHeader : Role::Cell).aria_cell(r, c).aria_label(rows[r][c]).child(
            text(rows[r][c])));
      }
      table.child(std::move(row));
    }
    return table;
  });
  // Has to come before the first query, so that Qt can make an interface for the window item.
  qt::install_accessibility();
  QQuickWindow quick;
  quick.resize(320, 200);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(320, 200));
  // The accessible tree is read from a drawn frame, so the window must have drawn once before it
  // is queried.
  window->draw();

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(item);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->childCount(), 1);
  QAccessibleInterface* table = root->child(0);
  EXPECT_EQ(table->role(), QAccessible::Table);
  ASSERT_NE(table->tableInterface(), nullptr);
  EXPECT_EQ(table->tableInterface()->rowCount(), 2);
  EXPECT_EQ(table->tableInterface()->columnCount(), 2);
  // The table's direct children are its rows. The cell look-up below has to go through them, as
  // the cells are one level further down.
  EXPECT_EQ(table->child(0)->role(), QAccessible::Row);
  QAccessibleInterface* cell = table->tableInterface()->cellAt(1, 0);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->role(), QAccessible::Cell);
  EXPECT_EQ(cell->text(QAccessible::Name), "first");
  ASSERT_NE(cell->tableCellInterface(), nullptr);
  EXPECT_EQ(cell->tableCellInterface()->rowIndex(), 1);
  EXPECT_EQ(cell->tableCellInterface()->columnIndex(), 0);
  EXPECT_EQ(cell->tableCellInterface()->table(), table);
  // The cell is in column 0, so its only header is the cell of that column in the header row,
  // "name".
  const auto headers = cell->tableCellInterface()->columnHeaderCells();
  ASSERT_EQ(headers.size(), 1);
  EXPECT_EQ(headers[0]->text(QAccessible::Name), "name");
  EXPECT_EQ(headers[0]->role(), QAccessible::ColumnHeader);
  // Rows are 0 and 1, so asking for row 2 gives null and not a cell.
  EXPECT_EQ(table->tableInterface()->cellAt(2, 0), nullptr);
  // The root stands for the window item and has no table role, so it must not offer the table
  // interface.
  EXPECT_EQ(root->tableInterface(), nullptr);
  delete item;
}

// A menu's entry under the keys reads as selected, and as focused while
// the menu has the keys; only a check mark reads as checked.
TEST_F(QtTest, AMenusLitEntryIsSelectedAndFocusedButNotChecked) {
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(),
                                         std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  FocusHandle menu;
  // The three entries differ only in their marks: one is active, one selected and one has neither,
  // in the order of the expected states below.
  window->set_render([&](Window&) {
    return div().id("menu").role(Role::Menu).size_full().flex_col().track_focus(menu)
        .child(div().id("lit").role(Role::MenuItem).aria_label("Delete").aria_active(true).h(px(20)))
        .child(div().id("mark").role(Role::MenuItem).aria_label("Pinned").aria_selected(true).h(px(20)))
        .child(div().id("plain").role(Role::MenuItem).aria_label("Rename").h(px(20)));
  });
  qt::install_accessibility();
  QQuickWindow quick;
  quick.resize(320, 200);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(320, 200));
  // Focus is set before the draw, so that the frame which the accessible tree is read from already
  // knows that the menu has the keys.
  menu.focus(*window);
  window->draw();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(item);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->childCount(), 1);
  QAccessibleInterface* list = root->child(0);
  ASSERT_EQ(list->childCount(), 3);
  struct Want {
    bool selected, checked, focused;
  };
  // Being active gives selected and focused, being selected gives selected and checked. The two
  // marks overlap in one state only, which lets a reader tell them apart.
  const std::vector<Want> want = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (int i = 0; i < 3; ++i) {
    const QAccessible::State st = list->child(i)->state();
    // Adds the entry's name to a failure message, since the expectations in the loop look the same
    // for each entry.
    SCOPED_TRACE(list->child(i)->text(QAccessible::Name).toStdString());
    EXPECT_EQ(bool(st.selected), want[static_cast<std::size_t>(i)].selected);
    EXPECT_EQ(bool(st.checked), want[static_cast<std::size_t>(i)].checked);
    EXPECT_EQ(bool(st.focused), want[static_cast<std::size_t>(i)].focused);
  }
  delete item;
}

TEST_F(QtTest, WindowItemRoutesKeysInputMethodAndAccessibility) {
  auto clock = std::make_shared<FakeClock>();
  auto executor = std::make_shared<UiExecutor>(clock);
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(), executor);
  auto handler = std::make_shared<RecordingHandler>();
  FocusHandle focus;
  std::vector<std::string> keys;
  window->set_render([&](Window&) {
    return div().id("workspace").size_full().flex_col().track_focus(focus)
        .on_key_down([&](const KeyDownEvent& e, DispatchPhase ph, EventContext& cx) {
          // The listener may be called in more than one dispatch phase; without this check a
          // single key press could be recorded more than once.
          if (ph != DispatchPhase::Bubble) return;
          keys.push_back(e.keystroke.key);
          // Stopping the event marks Enter as used. The "x" goes on, and so ends up as text in the
          // input handler.
          if (e.keystroke.key == "enter") cx.stop_propagation();
        })
        .on_paint([handler](Bounds b, Scene&, Window& w) { w.set_input_handler(handler, b); })
        // The item the focused container's keys act on.
        .child(div().id("send").role(Role::Button).aria_label("Send").aria_shortcut("Control+Enter").aria_active(true)
                   .size(px(30)))
        .child(text("hello from kelvo"));
  });
  qt::install_accessibility();
  QQuickWindow quick;
  quick.resize(320, 200);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(320, 200));
  quick.show();
  focus.focus(*window);
  // The input handler is installed by the paint callback, so a frame has to be drawn before any
  // key or composition can reach it.
  window->draw();
  item->forceActiveFocus();

  // Nothing stops this key, so it is seen twice: by the key listener, and as "commit x" in the
  // handler's log.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
  QCoreApplication::sendEvent(item, &press);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QCoreApplication::sendEvent(item, &enter);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "enter"}));

  QInputMethodEvent compose("e\u0301", {QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, 2, 1)});
  QCoreApplication::sendEvent(item, &compose);
  // The event has a commit string and no preedit text, so it ends the composition by replacing the
  // marked letter with the finished one.
  QInputMethodEvent done;
  done.setCommitString("\u00e9");
  QCoreApplication::sendEvent(item, &done);
  QInputMethodEvent cancel_start("x", {});
  QCoreApplication::sendEvent(item, &cancel_start);
  // An event with neither preedit nor commit text cancels the composition. It is expected as a
  // commit of the empty string, which takes the marked "x" out of the text.
  QInputMethodEvent cancel;
  QCoreApplication::sendEvent(item, &cancel);
  EXPECT_EQ(handler->log, (std::vector<std::string>{"commit x", "mark e\u0301 cursor 2", "commit \u00e9", "mark x",
                                                    "commit "}));
  // This is the handler's fixed rectangle, so it shows that the query went through the item and
  // the window to the handler.
  EXPECT_EQ(item->inputMethodQuery(Qt::ImCursorRectangle).toRectF(), QRectF(40, 8, 1, 16));
  EXPECT_EQ(item->inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(item);
  ASSERT_NE(root, nullptr);
  // The container has no role or label and does not appear. Its button and its text hang directly
  // below the root.
  ASSERT_EQ(root->childCount(), 2);
  QAccessibleInterface* send = root->child(0);
  EXPECT_EQ(send->role(), QAccessible::Button);
  EXPECT_EQ(send->text(QAccessible::Name), "Send");
  EXPECT_EQ(send->text(QAccessible::Accelerator), "Control+Enter");
  EXPECT_EQ(send->parent(), root);
  EXPECT_EQ(root->indexOfChild(send), 0);
  // The focus handle belongs to the container, but the button is marked as active in it, so
  // assistive technology is told that the button has the focus.
  EXPECT_TRUE(send->state().focused);
  EXPECT_TRUE(send->state().focusable);
  EXPECT_FALSE(root->child(1)->state().focused);
  EXPECT_EQ(root->child(1)->text(QAccessible::Name), "hello from kelvo");
  EXPECT_EQ(root->child(1)->role(), QAccessible::StaticText);
  // Reached from the window too, as assistive technology walks it.
  QAccessibleInterface* win = QAccessible::queryAccessibleInterface(&quick);
  // Starts from Qt's own window interface, so that the path down to the item and the one back up
  // are both checked.
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(win->childCount(), 1);
  EXPECT_EQ(win->child(0), root);
  EXPECT_EQ(root->parent(), win);

  // The chrome reaches the hosting window through the platform interface.
  ASSERT_NE(window->platform(), nullptr);
  window->platform()->set_title("Kelvo");
  EXPECT_EQ(quick.title(), "Kelvo");
  // The item provides the platform interface, so deleting it must also clear the pointer in the
  // window, which lives on here.
  delete item;
  EXPECT_EQ(window->platform(), nullptr);
}

TEST_F(QtTest, AnEndlessAnimationLeavesTheEventLoopRunning) {
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(),
                                         std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  int frames = 0;
  window->set_render([&](Window& w) {
    ++frames;
    w.request_animation_frame();  // asks for the next frame from inside the draw
    return div().size_full();
  });
  QQuickWindow quick;
  quick.resize(100, 100);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(100, 100));
  quick.show();
  // A frame asked for during a draw used to polish again at once, spinning
  // without ever returning to the loop: this timer then never fired.
  bool ended = false;
  // The timer needs the event loop to fire. If drawing kept the loop busy, exec below would not
  // return.
  QTimer::singleShot(300, [&] {
    ended = true;
    QCoreApplication::exit(0);
  });
  // Blocks until the timer calls exit, so the frames counted below are those of about 300 ms.
  app().exec();
  EXPECT_TRUE(ended);
  EXPECT_GE(frames, 2) << "the animation was not drawn again";
  // 300 ms at 16 ms a frame is about 19 frames, so 60 leaves ample room for a slow start or uneven
  // timing.
  EXPECT_LE(frames, 60) << "frames came faster than the 16 ms timer";
  delete item;
}

// A polish that finds nothing to draw happens when an input event draws the
// frame an animation's timer was coming back for; the timer's polish then
// has nothing left. The window must go on drawing what comes next.
TEST_F(QtTest, APolishWithNothingToDrawLeavesLaterFramesComing) {
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(),
                                         std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  int frames = 0;
  window->set_render([&](Window&) {
    ++frames;
    return div().size_full();
  });
  QQuickWindow quick;
  quick.resize(100, 100);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(100, 100));
  quick.show();
  (void)quick.grabWindow();  // polishes: the first frame
  ASSERT_EQ(frames, 1);
  // The polish below is only a test of the empty case if the window has nothing left to draw at
  // this point.
  ASSERT_FALSE(window->needs_draw());
  // Only asks for a polish; the grab after it is what carries it out.
  item->polish();  // the late timer's polish: nothing to draw
  (void)quick.grabWindow();
  EXPECT_EQ(frames, 1);
  // A change after it is drawn at the next polish.
  window->refresh();
  (void)quick.grabWindow();
  // Exactly one more frame: the empty polish must neither block the next draw nor leave an extra
  // one behind.
  EXPECT_EQ(frames, 2) << "the window stopped drawing";
  delete item;
}

// The item asks Qt to repaint only what a frame changed: what the window
// shows after each change is still the frame painted whole.
TEST_F(QtTest, TheItemShowsEachFrameWholeWhileRepaintingOnlyItsDamage) {
  // Each step below changes one of the captured values, and the grab then makes the item polish
  // and paint.
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(),
                                         std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  std::string label = "first";
  float x = 10;
  bool popup = false;
  window->set_render([&](Window&) {
    Element root = div().size_full().bg(Rgba::hex(0x101418)).text_color(Rgba::hex(0xf0f0f0)).text_size(13)
                       .child(div().absolute().top(px(10)).left(px(10)).child(text(label)))
                       .child(div().absolute().top(px(60)).left(px(x)).size(px(30)).rounded(6).shadow(Shadow::Medium)
                                  .bg(Rgba::hex(0xc04040)));
    if (popup) {
      root.child(div().anchored({{100, 100}, Corner::TopLeft, FitMode::SnapToWindow, 0, false}).size(px(60))
                     .bg(Rgba::hex(0x4040c0)));
    }
    return root;
  });
  QQuickWindow quick;
  quick.resize(200, 160);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(200, 160));
  quick.show();
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"first frame", [] {}},
      {"text", [&] { label = "second, longer"; }},
      {"moved", [&] { x = 120; }},
      {"popup", [&] { popup = true; }},
      {"popup gone and text", [&] {
         popup = false;
         label = "third";
       }},
  };
  for (const auto& [name, change] : steps) {
    change();
    window->refresh();
    // Brings the grab into a known pixel format before its colours are read.
    const QImage shown = quick.grabWindow().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage whole;
    // The reference is painted from the scene just drawn, so it has to come after the grab, which
    // produces that frame.
    qt::render_scene(window->scene(), window->size(), 1, whole);
    ASSERT_EQ(shown.size(), whole.size()) << name;
    int wrong = 0;
    for (int py = 0; py < whole.height(); ++py) {
      // The trailing underscore keeps the loop variable from hiding the px() length function.
      for (int px_ = 0; px_ < whole.width(); ++px_) {
        const QColor a = shown.pixelColor(px_, py);
        const QColor b = whole.pixelColor(px_, py);
        // Allows each colour channel to differ by one step, as the grabbed image has passed
        // through Qt Quick's own rendering and the reference has not.
        const bool near = std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
                          std::abs(a.blue() - b.blue()) <= 1;
        wrong += near ? 0 : 1;
      }
    }
    EXPECT_EQ(wrong, 0) << name;
  }
  // Qt may then skip what lies behind the item, which is right only as long as the frame covers it
  // with an opaque background.
  EXPECT_TRUE(item->opaquePainting()) << "the background covers the item";
  delete item;
}

// On the software scene graph the item paints into the window's backing
// store itself, only its damage, and what the window shows is still each
// frame whole: after a resize (a new backing store), with a scene that does
// not cover the window, and across grabs.
TEST_F(QtTest, OnTheSoftwareSceneGraphTheItemPaintsItsDamageIntoTheBackingStore) {
  // Chosen before the quick window below is made, as that window is the one that has to use the
  // software renderer.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  auto window = std::make_shared<Window>(std::make_shared<qt::QtTextSystem>(),
                                         std::make_shared<UiExecutor>(std::make_shared<FakeClock>()));
  std::string label = "first";
  float x = 10;
  bool covered = true;
  window->set_render([&](Window&) {
    Element root = div().size_full().text_color(Rgba::hex(0xf0f0f0)).text_size(13);
    if (covered) root.bg(Rgba::hex(0x101418));
    root.child(div().absolute().top(px(10)).left(px(10)).child(text(label)))
        .child(div().absolute().top(px(60)).left(px(x)).size(px(30)).rounded(6).bg(Rgba::hex(0xc04040)));
    return root;
  });
  QQuickWindow quick;
  // A colour unlike those in the scene, so that it shows where the window's own ground is left
  // visible.
  quick.setColor(QColor(0x20, 0x30, 0x40));
  quick.resize(200, 160);
  auto* item = new qt::WindowItem(window, quick.contentItem());
  item->setSize(QSizeF(200, 160));
  quick.show();
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"first frame", [] {}},
      {"text", [&] { label = "second, longer"; }},
      {"moved", [&] { x = 120; }},
      {"resized", [&] {
         // Window and item are resized together, since the item's size is set by hand and does not
         // follow. The square moves to x = 200, which lay outside the old window of 200 px.
         quick.resize(260, 190);
         item->setSize(QSizeF(260, 190));
         x = 200;
       }},
      {"uncovered", [&] {
         // From here the window's colour shows between the texts and the square, so the item has
         // to restore that ground where old content goes away.
         covered = false;
         label = "third";
       }},
      {"covered again", [&] {
         covered = true;
         x = 40;
       }},
  };
  for (const auto& [name, change] : steps) {
    change();
    window->refresh();
    const QImage shown = quick.grabWindow().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Makes sure that the direct path is the one being tested. Through another path the images
    // could match without it having run.
    ASSERT_TRUE(item->painted_directly()) << name;
    QImage whole(shown.size(), QImage::Format_ARGB32_Premultiplied);
    // The scene does not cover the window in one of the steps, so the reference starts from the
    // window's own colour, as the backing store does.
    whole.fill(quick.color());
    {
      // The inner scope ends the painter before the image is read below.
      QPainter p(&whole);
      qt::paint_scene(p, window->scene());
    }
    int wrong = 0;
    for (int py = 0; py < whole.height(); ++py) {
      for (int px_ = 0; px_ < whole.width(); ++px_) {
        const QColor a = shown.pixelColor(px_, py);
        const QColor b = whole.pixelColor(px_, py);
        // Accepts one step of difference per colour channel, so rounding in the blending of edges
        // does not count as a wrong pixel.
        const bool near = std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
                          std::abs(a.blue() - b.blue()) <= 1;
        wrong += near ? 0 : 1;
      }
    }
    EXPECT_EQ(wrong, 0) << name;
  }
  delete item;
  // Takes the choice of renderer back, so that windows made later in the same process are not left
  // on the software one.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Unknown);
}

}  // namespace
}  // namespace kelvo_ui
