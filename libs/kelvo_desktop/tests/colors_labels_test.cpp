/*
 * Pins down the colour arithmetic and the colour marks that projects and threads carry. The colour
 * tests are pure: theme slots go in, a palette, an accent or a readable ink comes out, and most
 * results are compared as packed RGB. The label tests run against a real JSON file in a temporary
 * directory. There a change starts from what the file holds at that moment, and memory and file
 * are then checked against each other, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/color_labels.hpp"

namespace kelvo_desktop::model {
namespace {

TEST(Colors, TerminalColoursToRgb) {
  struct Case {
    TermColor color;
    std::uint32_t rgb;
  };
  // Indexed colours from 16 up follow the xterm layout. 196 is 16 + 36 * 5, full red with no green
  // or blue, and 231 is the last cube entry, white. From 232 on it is a grey ramp of 8 + 10 * (n -
  // 232), so 255 gives 238, which is 0xEE.
  const Case cases[] = {
      {term_color::Reset{}, 0x123456},          {term_color::Named{1}, 0xD96C78},
      {term_color::Rgb{0xABCDEF}, 0xABCDEF},    {term_color::Indexed{3}, 0xE6BD78},
      {term_color::Indexed{16}, 0x000000},      {term_color::Indexed{196}, 0xFF0000},
      {term_color::Indexed{231}, 0xFFFFFF},     {term_color::Indexed{232}, 0x080808},
      {term_color::Indexed{255}, 0xEEEEEE},
  };
  // The second argument is the colour to use for Reset. The other kinds must ignore it, which is
  // why it is a value none of them expects.
  for (const Case& c : cases) EXPECT_EQ(term_color_rgb(c.color, 0x123456), c.rgb);
}

TEST(Colors, ChromePaletteFromTheTheme) {
  const ChromeColors fixed = chrome_colors(std::nullopt);
  EXPECT_EQ(to_hex(fixed.background), 0x252422U);
  EXPECT_EQ(to_hex(fixed.muted), 0xAAA8A2U);
  ThemeSlots slots;
  slots.text = term_color::Rgb{0x112233};
  EXPECT_EQ(chrome_colors(slots), fixed);  // no theme id
  slots.theme_id = "default";
  // The id "default" counts as no theme, so the text slot set above still has no effect.
  EXPECT_EQ(chrome_colors(slots), fixed);

  ThemeSlots reset;
  reset.theme_id = "night";
  // With a real id but no slot filled in, the palette is neither empty nor the fixed one: these
  // are separate fallback colours.
  const ChromeColors all_reset = chrome_colors(reset);
  EXPECT_EQ(to_hex(all_reset.background), 0x20242BU);
  EXPECT_EQ(to_hex(all_reset.border), 0x363D45U);
  EXPECT_EQ(to_hex(all_reset.selection), 0x303842U);
  EXPECT_EQ(to_hex(all_reset.selection_text), 0xFFFFFFU);
  EXPECT_EQ(to_hex(all_reset.text), 0xDDE2E8U);
  EXPECT_EQ(to_hex(all_reset.muted), 0xB3BAC5U);
  reset.selection_bg = term_color::Rgb{0xEEEEEE};  // a light selection takes dark text
  EXPECT_EQ(to_hex(chrome_colors(reset).selection_text), 0x101116U);
}

TEST(Colors, TheAccentIsTheThemesOrTheTextWithoutOne) {
  const ChromeColors fixed = chrome_colors(std::nullopt);
  EXPECT_EQ(accent_color(std::nullopt, fixed), fixed.text);
  ThemeSlots slots;
  slots.accent = term_color::Rgb{0xFF5555};
  slots.theme_id = "default";
  // The accent slot is filled, but under the id "default" it is passed over and the text colour is
  // used.
  EXPECT_EQ(accent_color(slots, fixed), fixed.text);
  slots.theme_id = "dracula";
  EXPECT_EQ(to_hex(accent_color(slots, chrome_colors(slots))), 0xFF5555U);
  slots.accent = term_color::Reset{};  // a theme without one
  // Under a real theme id a Reset accent falls back to a colour of its own, not to the text colour
  // as above.
  EXPECT_EQ(to_hex(accent_color(slots, chrome_colors(slots))), 0xF38ACEU);
}

TEST(Colors, ReadableInkMixesTowardsBlackOrWhiteUntilItReads) {
  const Rgba white{1, 1, 1, 1};
  const Rgba black{0, 0, 0, 1};
  const Rgba blue = rgb_hex(0x409CFF);
  const Rgba deep_blue = rgb_hex(0x007AFF);
  // On white: starts from the light-background ink and darkens it.
  const Rgba on_white = readable_ink(white, blue, deep_blue);
  // White has luminance 1.0. By the WCAG formula 007AFF on white reaches only about 4.0, so the
  // ink has to move before it passes 4.5.
  EXPECT_GE(contrast(relative_luminance(on_white), 1.0), 4.5);
  EXPECT_NE(on_white, deep_blue);
  EXPECT_LT(on_white.b, deep_blue.b);
  // On black the dark-background ink already reads: unchanged.
  EXPECT_EQ(readable_ink(black, blue, deep_blue), blue);
  // Grey on grey never reaches 4.5 within 90 %: the pure target.
  const Rgba mid = rgb_hex(0x767676);
  // Pure black on this grey gives about 4.6, but a 90 % mix still leaves a grey of 0.046 at about
  // 4.3, so the search has to end at the target itself. The inks have alpha 0.5 while the result
  // is opaque.
  EXPECT_EQ(readable_ink(mid, Rgba{0.46F, 0.46F, 0.46F, 0.5F}, Rgba{0.46F, 0.46F, 0.46F, 0.5F}), black);
  const Rgba half = over(white, 0.17F, black);
  EXPECT_FLOAT_EQ(half.r, 0.17F);
  EXPECT_EQ(half.a, 1.0F);
}

TEST(Labels, MarkerColumnsByTheSurface) {
  EXPECT_EQ(to_hex(marker_colors(Label::Red, Rgba{1, 1, 1, 1}).bottom), 0xED4245U);
  EXPECT_EQ(to_hex(marker_colors(Label::Red, rgb_hex(0x252422)).bottom), 0xFF6961U);
  // The top of the marker is its bottom colour with 18 % white laid over it. Both sides go through
  // to_hex, so the comparison is made on rounded channels.
  EXPECT_EQ(to_hex(marker_colors(Label::Gray, Rgba{0, 0, 0, 1}).top), to_hex(over({1, 1, 1, 1}, 0.18F, rgb_hex(0xAFAEB4))));
  // Luminance exactly at 0.45 counts as dark; find a grey just below and just above.
  float lo = 0;
  float hi = 1;
  // Bisection that keeps lo at or below the 0.45 limit and hi above it. Sixty halvings are more
  // than a float can resolve, so the two end as neighbouring values and the checks below sit right
  // at the switch.
  for (int i = 0; i < 60; ++i) {
    const float m = (lo + hi) / 2;
    (relative_luminance({m, m, m, 1}) > 0.45 ? hi : lo) = m;
  }
  EXPECT_EQ(to_hex(marker_colors(Label::Blue, {lo, lo, lo, 1}).bottom), 0x53ADFFU);
  EXPECT_EQ(to_hex(marker_colors(Label::Blue, {hi, hi, hi, 1}).bottom), 0x1788F0U);
  EXPECT_EQ(label_name(Label::Purple), "Purple");
}

class LabelsFile : public ::testing::Test {
 protected:
  // The raw text is compared, so key order, spacing and the spelling of paths are part of what
  // these tests fix.
  std::string file() const { return kelvo_base::read_file(dir.path() / "color-labels.json"); }
  kelvo_base::testing::TempDir dir;
  Labels labels;
  const Target app = target::Local{"/srv/app"};
  const ThreadKey t1{"kelvo", "t1"};
};

TEST_F(LabelsFile, SetClearAndCoexist) {
  labels.set(dir.path(), app, std::nullopt, Label::Green);
  // The trailing slash names the same project: the lookup by "/srv/app" below finds this mark,
  // though the file keeps the path as it was given here.
  labels.set(dir.path(), target::Local{"/srv/app/"}, t1, Label::Red);
  labels.set(dir.path(), app, std::nullopt, Label::Green);  // again: one entry, moved to the end
  EXPECT_EQ(file(), R"([{"project":{"Local":"/srv/app/"},"thread":{"backend":"kelvo","thread":"t1"},"color":"red"},)"
                    R"({"project":{"Local":"/srv/app"},"thread":null,"color":"green"}])");
  EXPECT_EQ(labels.color(app, std::nullopt), Label::Green);
  EXPECT_EQ(labels.color(app, t1), Label::Red);
  EXPECT_EQ(labels.color(app, ThreadKey{"kelvo", "t2"}), std::nullopt);  // no fallback to the project's
  // Passing no colour removes the entry. It matches across the slash spelling too, and leaves the
  // project's own mark in place.
  labels.set(dir.path(), app, t1, std::nullopt);
  EXPECT_EQ(labels.color(app, std::nullopt), Label::Green);
  EXPECT_EQ(labels.color(app, t1), std::nullopt);
}

TEST_F(LabelsFile, SetReadsTheFileAfreshAndNeverOverwritesABadOne) {
  labels.set(dir.path(), app, std::nullopt, Label::Blue);
  // Another window marks a thread meanwhile.
  std::ofstream(dir.path() / "color-labels.json", std::ios::trunc)
      << R"([{"project":{"Ssh":"ssh://h/x"},"thread":null,"color":"gray"}])";
  labels.set(dir.path(), app, t1, Label::Yellow);
  // Two entries: the gray one written from outside and the new yellow one. The blue mark was no
  // longer in the file, so it is not brought back from memory.
  EXPECT_EQ(labels.assignments().size(), 2U);
  EXPECT_EQ(labels.color(target::Ssh{"ssh://h/x"}, std::nullopt), Label::Gray);

  // Three ways to be unreadable: a colour name in the wrong case, an unknown colour, and a
  // repeated key within one object.
  for (const char* bad : {R"([{"project":{"Local":"/a"},"thread":null,"color":"Red"}])",
                          R"([{"project":{"Local":"/a"},"thread":null,"color":"teal"}])",
                          R"([{"project":{"Local":"/a"},"project":{"Local":"/b"},"thread":null,"color":"red"}])"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before set
    // reads it.
    std::ofstream(dir.path() / "color-labels.json", std::ios::trunc) << bad;
    EXPECT_THROW(labels.set(dir.path(), app, std::nullopt, Label::Red), kelvo_base::Error) << bad;
    EXPECT_EQ(file(), bad);
    // The failed set leaves memory alone as well: still the two entries from before the loop.
    EXPECT_EQ(labels.assignments().size(), 2U);
    std::ostringstream err;
    Labels fresh;
    // Unlike set, reload does not throw on a bad file. It reports to the stream and leaves the
    // labels empty.
    fresh.reload(dir.path(), err);
    EXPECT_EQ(err.str().rfind("Read Zinto color labels: ", 0), 0U);
    EXPECT_TRUE(fresh.assignments().empty());
  }
}

TEST_F(LabelsFile, RetireMovesTheMarkWithTheThreadOrWritesNothing) {
  const Target dest = target::Local{"/srv/other"};
  labels.retire(dir.path(), app, t1, dest);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "color-labels.json"));  // no mark: nothing written
  labels.set(dir.path(), app, t1, Label::Orange);
  labels.set(dir.path(), dest, t1, Label::Blue);
  // The destination already has a blue mark for this thread. The moved orange one replaces it,
  // leaving one entry and not two.
  labels.retire(dir.path(), app, t1, dest);
  EXPECT_EQ(labels.color(app, t1), std::nullopt);
  EXPECT_EQ(labels.color(dest, t1), Label::Orange);
  EXPECT_EQ(labels.assignments().size(), 1U);
  // With no destination the mark is dropped. The file stays behind as an empty list and is not
  // deleted.
  labels.retire(dir.path(), dest, t1, std::nullopt);
  EXPECT_TRUE(labels.assignments().empty());
  EXPECT_EQ(file(), "[]");
}

}  // namespace
}  // namespace kelvo_desktop::model
