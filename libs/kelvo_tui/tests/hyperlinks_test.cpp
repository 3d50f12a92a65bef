/*
 * Follows a link from its URL to a clickable hyperlink by way of the cell buffer. LinkTargets
 * stores each accepted URL and returns a style whose underline colour encodes the link's number,
 * so drawn text carries that number in its cells. After drawing, extract turns the tagged cells
 * into LinkHits and clears their tags; the hits then answer mouse clicks and write OSC 8 sequences
 * into the buffer. The order is tag, draw, extract, encode: a tag still in the buffer would go out
 * as a real underline colour.
 */
#include "kelvo_tui/app/timeline/hyperlinks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"

namespace kelvo_tui::app::timeline {
namespace {

using kelvo_term::Buffer;
using kelvo_term::Color;
using kelvo_term::MouseButton;
using kelvo_term::MouseEvent;
using kelvo_term::Rect;
using kelvo_term::Style;

// A hit with its URL copied out, so hits compare by value. The end column is exclusive: "abc"
// drawn at column 2 spans 2 to 5. The index counts from 0, while the tag for the same link counts
// from 1.
struct HitView {
  std::string url;
  std::size_t index;
  std::uint16_t start, end, row;
  friend bool operator==(const HitView&, const HitView&) = default;
};

// Reads through each hit's url pointer, so every hit must hold one; call it only after extract has
// filled the list.
std::vector<HitView> view(const LinkHits& hits) {
  std::vector<HitView> out;
  for (const LinkHit& h : hits.hits) out.push_back({*h.url, h.index, h.start, h.end, h.row});
  return out;
}

std::string describe(const std::vector<HitView>& hits) {
  std::string out;
  for (const HitView& h : hits) {
    out += h.url + "#" + std::to_string(h.index) + "@" + std::to_string(h.row) + ":" + std::to_string(h.start) +
           "-" + std::to_string(h.end) + " ";
  }
  return out;
}

TEST(LinkTargets, TagsOnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool tagged;
  };
  // A scheme needs something after it and is matched in lower case. Spaces, control characters and
  // malformed UTF-8 are refused, since a URL is later placed inside an escape sequence that such
  // bytes could end early; other non-ASCII letters are accepted.
  const Case cases[] = {
      {"https://example.com/a?b=1", true},
      {"http://x", true},
      {"mailto:me@example.com", true},
      {"https://", false},
      {"mailto:", false},
      {"ftp://example.com", false},
      {"src/main.rs:3", false},
      {"HTTPS://example.com", false},
      {"https://a b", false},
      {"https://a\u00a0b", false},  // no-break space
      {"https://a\u3000b", false},  // ideographic space
      {"https://a\tb", false},
      {"https://a\x1b]8;;evil", false},
      {"https://a\x7f", false},
      {"https://a\u0085", false},  // C1 control
      {"https://a\xff", false},    // malformed UTF-8
      {"https://例え.jp/パス", true},
  };
  for (const Case& c : cases) {
    // New targets for each case, so an accepted URL gets number 1 and a refused one leaves the
    // list empty.
    LinkTargets links;
    // The foreground colour shows that tagging changes the underline colour alone and that a
    // refused URL returns the style untouched.
    const Style base = Style{}.with_fg(Color::indexed(3));
    Style got = links.tag_url(c.url, base);
    if (c.tagged) {
      EXPECT_EQ(got, base.with_underline_color(link_tag(1))) << c.url;
      ASSERT_EQ(links.size(), 1u) << c.url;
      EXPECT_EQ(*links[0], c.url);
    } else {
      EXPECT_EQ(got, base) << c.url;
      EXPECT_TRUE(links.empty()) << c.url;
    }
  }
}

TEST(LinkTargets, NumbersTagsAndTruncates) {
  LinkTargets links;
  EXPECT_EQ(links.tag_url("https://a", {}).underline_color, link_tag(1));
  EXPECT_EQ(links.tag_url("https://a", {}).underline_color, link_tag(2));  // every call is a new link
  // The number is spread over the three colour bytes, highest first. Black would be number 0,
  // which means no link, and colours that are not RGB carry no number.
  EXPECT_EQ(link_tag(0x123456), Color::rgb(0x12, 0x34, 0x56));
  EXPECT_EQ(link_number(Color::rgb(0x12, 0x34, 0x56)), 0x123456u);
  EXPECT_EQ(link_number(Color::rgb(0, 0, 0)), std::nullopt);
  EXPECT_EQ(link_number(Color::indexed(1)), std::nullopt);
  EXPECT_EQ(link_number(Color::reset()), std::nullopt);

  // Cutting to more than the current size changes nothing.
  links.truncate(5);
  EXPECT_EQ(links.size(), 2u);
  links.truncate(1);
  EXPECT_EQ(links.size(), 1u);
  // Number 2 is given out again after the cut, so text still tagged 2 from before would now point
  // to this URL.
  EXPECT_EQ(links.tag_url("https://b", {}).underline_color, link_tag(2));
  links.truncate(0);
  EXPECT_TRUE(links.empty());
}

// Draws each row's text with the tag of the given link number (0: none).
struct Piece {
  std::uint16_t x, y;
  const char* text;
  std::size_t link;
};

// Coordinates are absolute cells of the buffer, and link numbers start at 1 as in tag_url. A
// number without a target may be drawn too, which the cases below use.
Buffer draw(Rect area, const std::vector<Piece>& pieces) {
  Buffer buf(area);
  for (const Piece& p : pieces) {
    Style s;
    if (p.link != 0) s = s.with_underline_color(link_tag(p.link));
    buf.set_string(p.x, p.y, p.text, s);
  }
  return buf;
}

TEST(LinkTargets, ExtractFindsTaggedCells) {
  LinkTargets links;
  links.tag_url("https://one.test", {});
  links.tag_url("https://two.test", {});
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    Rect area;
    std::vector<HitView> hits;
  };
  // Each case is drawn on this full buffer, even when only a smaller area is extracted.
  const Rect all{0, 0, 12, 3};
  // A hit covers one run of cells in one row: a new row, a gap or another number starts a new hit.
  // A wide grapheme takes two cells, so "a中b" spans 0 to 4. The area clips hits, so columns 2 and
  // 3 of "abcdef" give 2 to 4, and an area larger than the buffer is limited to it.
  const Case cases[] = {
      {"one link", {{2, 0, "abc", 1}}, all, {{"https://one.test", 0, 2, 5, 0}}},
      {"wrapped over two rows", {{8, 0, "abcd", 1}, {0, 1, "ef", 1}}, all,
       {{"https://one.test", 0, 8, 12, 0}, {"https://one.test", 0, 0, 2, 1}}},
      {"two links that touch", {{0, 0, "ab", 1}, {2, 0, "cd", 2}}, all,
       {{"https://one.test", 0, 0, 2, 0}, {"https://two.test", 1, 2, 4, 0}}},
      {"same link apart", {{0, 0, "ab", 1}, {3, 0, "cd", 1}}, all,
       {{"https://one.test", 0, 0, 2, 0}, {"https://one.test", 0, 3, 5, 0}}},
      {"wide grapheme counted once", {{0, 0, "a中b", 1}}, all, {{"https://one.test", 0, 0, 4, 0}}},
      {"number past the targets", {{0, 0, "ab", 3}}, all, {}},
      {"only inside the area", {{0, 0, "abcdef", 1}, {0, 2, "zz", 2}}, Rect{2, 0, 2, 2},
       {{"https://one.test", 0, 2, 4, 0}}},
      {"area beyond the buffer", {{10, 2, "ab", 2}}, Rect{0, 0, 60000, 60000}, {{"https://two.test", 1, 10, 12, 2}}},
  };
  for (const Case& c : cases) {
    Buffer buf = draw(all, c.pieces);
    LinkHits hits;
    // Shows that extract replaces the list instead of adding to it, so one LinkHits can serve
    // frame after frame.
    hits.hits.push_back({});  // stale entry from the last frame
    links.extract(buf, c.area, hits);
    EXPECT_EQ(describe(view(hits)), describe(c.hits)) << c.name;
  }
}

TEST(LinkTargets, ExtractRestoresUnderlineColour) {
  LinkTargets links;
  links.tag_url("https://one.test", {});
  // Number 9 has no target here, so its cell must come out unchanged next to the cells of link 1.
  Buffer buf = draw(Rect{0, 0, 6, 1}, {{0, 0, "a中", 1}, {3, 0, "x", 9}});
  LinkHits hits;
  links.extract(buf, buf.area(), hits);
  EXPECT_EQ(buf.at(0, 0).underline_color, Color::reset());
  EXPECT_EQ(buf.at(1, 0).underline_color, Color::reset());
  EXPECT_EQ(buf.at(2, 0).underline_color, Color::reset());  // the wide grapheme's covered half
  EXPECT_EQ(buf.at(3, 0).underline_color, link_tag(9));     // not a target: left as drawn

  // With no targets nothing is read or changed.
  LinkTargets none;
  Buffer tagged = draw(Rect{0, 0, 3, 1}, {{0, 0, "ab", 1}});
  none.extract(tagged, tagged.area(), hits);
  // The list still held the link extracted above, so it is emptied even when there are no targets;
  // old hits do not stay clickable.
  EXPECT_TRUE(hits.hits.empty());
  EXPECT_EQ(tagged.at(0, 0).underline_color, link_tag(1));
}

TEST(LinkHits, ClickedNeedsControlOrSuperAndTheLeftButton) {
  LinkTargets links;
  links.tag_url("https://one.test", {});
  links.tag_url("https://two.test", {});
  // Link 1 covers columns 0 and 1 of the first row and column 0 of the second; link 2 covers
  // columns 2 and 3 of the first row.
  Buffer buf = draw(Rect{0, 0, 10, 2}, {{0, 0, "ab", 1}, {2, 0, "cd", 2}, {0, 1, "e", 1}});
  LinkHits hits;
  links.extract(buf, buf.area(), hits);
  struct Case {
    MouseEvent event;
    const char* url;  // nullptr: none
  };
  using K = MouseEvent::Kind;
  // Extra modifiers such as Shift do no harm, but Alt alone is not enough. Only the press counts,
  // not the release or a move. Column 4 misses because the end of "cd" is exclusive.
  const Case cases[] = {
      {{K::Down, MouseButton::Left, 1, 0, kelvo_term::kControl}, "https://one.test"},
      {{K::Down, MouseButton::Left, 2, 0, kelvo_term::kSuper}, "https://two.test"},
      {{K::Down, MouseButton::Left, 0, 1, kelvo_term::kControl | kelvo_term::kShift}, "https://one.test"},
      {{K::Down, MouseButton::Left, 4, 0, kelvo_term::kControl}, nullptr},  // just past the link
      {{K::Down, MouseButton::Left, 1, 0, kelvo_term::kNone}, nullptr},
      {{K::Down, MouseButton::Left, 1, 0, kelvo_term::kAlt}, nullptr},
      {{K::Down, MouseButton::Right, 1, 0, kelvo_term::kControl}, nullptr},
      {{K::Up, MouseButton::Left, 1, 0, kelvo_term::kControl}, nullptr},
      {{K::Moved, MouseButton::Left, 1, 0, kelvo_term::kControl}, nullptr},
  };
  for (const Case& c : cases) {
    SharedUrl got = hits.clicked(c.event);
    if (c.url == nullptr) {
      EXPECT_EQ(got, nullptr) << c.event.column << "," << c.event.row;
    } else {
      ASSERT_NE(got, nullptr) << c.url;
      EXPECT_EQ(*got, c.url);
      // Compares addresses, not text: a copied string would differ from links[0], select links[1]
      // and fail here.
      EXPECT_EQ(got.get(), links[got == links[0] ? 0 : 1].get());  // the targets' own string
    }
  }
}

// What the terminal receives for one frame drawn from scratch.
std::string frame_bytes(const std::function<void(Buffer&)>& fill, std::uint16_t cols, std::uint16_t rows) {
  kelvo_term::TestBackend backend(cols, rows);
  kelvo_term::Terminal terminal(backend);
  // The callback fills the buffer before the frame's bytes are written, so extracting and encoding
  // must happen inside it to show in the output.
  terminal.draw([&](kelvo_term::Frame& f) { fill(f.buffer()); });
  return backend.written();
}

// The bytes without their SGR sequences (colours and modifiers).
std::string without_sgr(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.substr(i, 2) == "\x1b[") {
      // The first of these final bytes decides: "m" marks a colour sequence, which is skipped,
      // while cursor moves and clears are kept.
      std::size_t end = bytes.find_first_of("mHJl", i + 2);
      if (end != std::string_view::npos && bytes[end] == 'm') {
        // Stops on the "m" itself; the loop's own increment then steps past it.
        i = end;
        continue;
      }
    }
    // For a kept sequence only the escape byte is copied here; the rest follows as ordinary bytes
    // in later rounds.
    out.push_back(bytes[i]);
  }
  return out;
}

TEST(LinkHits, EncodeOsc8WrapsEachHitInAHyperlink) {
  LinkTargets links;
  links.tag_url("https://one.test/a", {});
  links.tag_url("https://two.test", {});
  const std::string bytes = frame_bytes(
      [&](Buffer& buf) {
        buf.set_string(0, 0, "x", {});
        // Takes columns 1 to 4, with the wide grapheme filling two, so the second link at column 5
        // touches it.
        buf.set_string(1, 0, "a中b", Style{}.with_underline_color(link_tag(1)));
        buf.set_string(5, 0, "cd", Style{}.with_underline_color(link_tag(2)));
        LinkHits hits;
        links.extract(buf, buf.area(), hits);
        hits.encode_osc8(buf);
      },
      8, 1);
  // No closing sequence is expected after the first link, because opening the next one replaces
  // it; only the last link is closed. The number in the id is the link's zero-based index.
  const std::string one = "\x1b]8;id=kelvo-0;https://one.test/a\x1b\\a中b";
  const std::string two = "\x1b]8;id=kelvo-1;https://two.test\x1b\\cd\x1b]8;;\x1b\\";
  const std::size_t at = bytes.find(one);
  ASSERT_NE(at, std::string::npos) << kelvo_base::debug_quote(bytes);
  EXPECT_EQ(bytes.find(two), at + one.size()) << kelvo_base::debug_quote(bytes);
  EXPECT_EQ(bytes.find("\x1b]8;"), at);  // nothing before the first link is linked
  // The tags never reach the terminal as an underline colour.
  EXPECT_EQ(bytes.find("58:"), std::string::npos);
}

TEST(LinkHits, MarkdownLinkBecomesAClickableHyperlinkAfterWrapping) {
  Theme theme;
  theme.accent = Color::indexed(39);
  LinkTargets links;
  // The label is tagged before the paragraph wraps it, so both halves keep the same number and
  // lead to the same URL.
  auto lines = markdown::markdown_with_links("see [the docs](https://d.test/x) now", {}, theme, 20, links);
  ASSERT_EQ(links.size(), 1u);
  // Declared outside the callback because the click below needs the hits after the frame is drawn.
  LinkHits hits;
  const std::string bytes = frame_bytes(
      [&](Buffer& buf) {
        kelvo_term::Paragraph(kelvo_term::Text(lines)).wrap(kelvo_term::Wrap{true}).render(buf.area(), buf);
        links.extract(buf, buf.area(), hits);
        hits.encode_osc8(buf);
      },
      10, 3);
  // "see the" / "docs now": the label is cut by the wrap into two hits.
  EXPECT_EQ(describe(view(hits)),
            describe({{"https://d.test/x", 0, 4, 7, 0}, {"https://d.test/x", 0, 0, 4, 1}}));
  // Each row's part of the label is linked, and only it.
  const std::string text = without_sgr(bytes);
  // The link closes before the three blanks that fill the row to 10 columns. Both rows use the
  // same id, which lets a terminal treat the two parts as one link.
  EXPECT_NE(text.find("see \x1b]8;id=kelvo-0;https://d.test/x\x1b\\the\x1b]8;;\x1b\\   "), std::string::npos)
      << kelvo_base::debug_quote(text);
  EXPECT_NE(text.find("\x1b]8;id=kelvo-0;https://d.test/x\x1b\\docs\x1b]8;;\x1b\\ now"), std::string::npos)
      << kelvo_base::debug_quote(text);
  // Column 2 of row 1 lies in "docs", so the second half of the label alone yields the whole URL.
  kelvo_term::MouseEvent click{kelvo_term::MouseEvent::Kind::Down, MouseButton::Left, 2, 1, kelvo_term::kControl};
  ASSERT_NE(hits.clicked(click), nullptr);
  EXPECT_EQ(*hits.clicked(click), "https://d.test/x");
}

}  // namespace
}  // namespace kelvo_tui::app::timeline
