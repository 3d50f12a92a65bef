// The palette overlay drawn headless into a cell buffer: where its box
// goes, its title, its rows and the window of rows around the selection.
#include <gtest/gtest.h>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/frame/palette.hpp"

namespace {

namespace frame = kelvo_tui::app::frame;
namespace palette = kelvo_tui::app::palette;
using kelvo_term::Rect;

// Joins the symbols of width neighbouring cells. The width counts cells, not bytes, so a
// box-drawing glyph adds several bytes to the result. The caller must keep the range inside the
// buffer.
std::string row_text(const kelvo_term::Buffer& buf, std::uint16_t y, std::uint16_t x, std::uint16_t width) {
  std::string out;
  for (std::uint16_t cx = x; cx < x + width; ++cx) out += buf.at(cx, y).symbol;
  return out;
}

std::vector<palette::PaletteEntry> entries(std::size_t n) {
  std::vector<palette::PaletteEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    palette::PaletteEntry e;
    e.source = "commands";
    e.source_title = "Commands";
    e.item.title = "row" + std::to_string(i);
    e.item.icon = U'/';
    e.action = palette::palette_action::RunCommand{e.item.title};
    out.push_back(std::move(e));
  }
  return out;
}

// Each match points at an element of the given list, so the list must outlive the matches and must
// not grow or move while they are in use.
std::vector<palette::PaletteMatch> matches_of(const std::vector<palette::PaletteEntry>& list) {
  std::vector<palette::PaletteMatch> out;
  for (const auto& e : list) out.push_back({&e, 0});
  return out;
}

TEST(PaletteFrame, BoxIsCentredAndCutToTheArea) {
  // The spare space is halved: (100 - 86) / 2 = 7 and (40 - 18) / 2 = 11.
  EXPECT_EQ(frame::centred_rect(Rect{0, 0, 100, 40}, 86, 18), (Rect{7, 11, 86, 18}));
  EXPECT_EQ(frame::centred_rect(Rect{0, 0, 60, 10}, 86, 18), (Rect{0, 0, 60, 10}));
  // One spare column and one spare row halve to 0 in integer division, so the box stays at the
  // area's own origin, 3,2.
  EXPECT_EQ(frame::centred_rect(Rect{3, 2, 87, 19}, 86, 18), (Rect{3, 2, 86, 18}));

  const auto list = entries(2);
  kelvo_term::Buffer buf(Rect{0, 0, 100, 40});
  kelvo_term::ListState state;
  state.selected = 1;
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  frame::render_palette(buf, buf.area(), matches_of(list), "", std::nullopt, state, theme);
  // The box starts at 7,11, so its last cell is at 7 + 86 - 1 = 92 and 11 + 18 - 1 = 28.
  EXPECT_EQ(buf.at(7, 11).symbol, "╭");
  EXPECT_EQ(buf.at(92, 28).symbol, "╯");
  EXPECT_EQ(row_text(buf, 11, 8, 17), " Command palette ");
  // Column 8 holds the title's leading space; column 9 is its first visible letter.
  EXPECT_EQ(buf.at(9, 11).fg, theme.accent);
  // A row is a two-cell marker, the icon, a space, the title, two spaces and the source title in
  // brackets. Unselected rows keep the marker's width blank so that titles line up.
  EXPECT_EQ(row_text(buf, 12, 8, 24), "  / row0  [Commands]    ");
  EXPECT_EQ(row_text(buf, 13, 8, 24), "> / row1  [Commands]    ");
  EXPECT_EQ(buf.at(8, 13).bg, theme.selection_bg);
}

TEST(PaletteFrame, TitleNamesFilterAndQuery) {
  EXPECT_EQ(frame::palette_title("", std::nullopt), " Command palette ");
  EXPECT_EQ(frame::palette_title("", std::string("themes")), " Command palette [themes] ");
  EXPECT_EQ(frame::palette_title("du", std::nullopt), " Command palette /du ");
  EXPECT_EQ(frame::palette_title("du", std::string("themes")), " Command palette [themes] /du ");
}

TEST(PaletteFrame, TwelveRowsFollowTheSelectionAndNoMatchesSaysSo) {
  const auto list = entries(40);
  kelvo_term::Buffer buf(Rect{0, 0, 100, 40});
  kelvo_term::ListState state;
  state.selected = 30;
  frame::render_palette(buf, buf.area(), matches_of(list), "", std::nullopt, state,
                        kelvo_tui::app::Theme::builtin(true, true));
  EXPECT_EQ(state.offset, 19u);
  EXPECT_EQ(state.selected, 30u);
  EXPECT_EQ(row_text(buf, 12, 8, 9), "  / row19");
  EXPECT_EQ(row_text(buf, 23, 8, 9), "> / row30");
  // The box still has free lines here and row31 onwards remain, so the blank comes from the row
  // limit and not from lack of space.
  EXPECT_EQ(row_text(buf, 24, 8, 9), "         ");  // never more than 12 rows

  kelvo_term::Buffer empty(Rect{0, 0, 100, 40});
  kelvo_term::ListState none;
  frame::render_palette(empty, empty.area(), {}, "zz", std::string("themes"), none,
                        kelvo_tui::app::Theme::builtin(true, true));
  EXPECT_EQ(row_text(empty, 12, 8, 10), "No matches");
  EXPECT_EQ(row_text(empty, 11, 8, 30), " Command palette [themes] /zz ");
}

TEST(PaletteFrame, RowTextsNeverCarryControls) {
  auto list = entries(1);
  // The escape byte starts a clear-screen sequence. Just that byte is removed; the printable "[2J"
  // after it stays as plain text.
  list[0].item.title = "evil\x1b[2Jtitle";
  // Longer than the limit for details: 70 characters are cut to 64 and "..." is appended.
  list[0].item.detail = std::string(70, 'd');
  kelvo_term::Buffer buf(Rect{0, 0, 100, 40});
  kelvo_term::ListState state;
  frame::render_palette(buf, buf.area(), matches_of(list), "", std::nullopt, state,
                        kelvo_tui::app::Theme::builtin(true, true));
  // 84 is the box width of 86 less its two border columns.
  const std::string row = row_text(buf, 12, 8, 84);
  EXPECT_EQ(row.find('\x1b'), std::string::npos);
  EXPECT_NE(row.find("evil[2Jtitle  " + std::string(64, 'd') + "..."), std::string::npos) << row;
}

}  // namespace
