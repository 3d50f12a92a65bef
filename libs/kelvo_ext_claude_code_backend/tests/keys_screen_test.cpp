// Named keys, text checks and screen reading: pure functions over bytes and
// rendered rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_claude_code_backend/pane.hpp"
#include "kelvo_ext_claude_code_backend/screen.hpp"

namespace kelvo_ext_claude_code_backend {
namespace {

using kelvo_api::backend::terminal::BackendTerminalFrame;
using kelvo_base::testing::error_of;

TEST(KeyBytes, NamesGiveTheBytesATerminalSends) {
  struct Case {
    const char* name;
    bool application;
    // Empty means that the name is refused.
    std::optional<std::string> bytes;
  };
  // Application mode changes the arrows, from "\x1b[A" to "\x1bOA", but leaves Home alone. C-
  // keeps the low five bits of a letter in either case: 'c' is 0x63 and gives 0x03, 'A' is 0x41
  // and gives 0x01. M- puts an escape before the character.
  const Case cases[] = {
      {"Enter", false, "\r"},          {"Escape", false, "\x1b"},     {"Tab", false, "\t"},
      {"BTab", false, "\x1b[Z"},       {"BSpace", false, "\x7f"},     {"Space", false, " "},
      {"Up", false, "\x1b[A"},         {"Up", true, "\x1bOA"},        {"Left", true, "\x1bOD"},
      {"Home", true, "\x1b[H"},        {"Delete", false, "\x1b[3~"},  {"NPage", false, "\x1b[6~"},
      {"F1", false, "\x1bOP"},         {"F5", false, "\x1b[15~"},     {"F12", false, "\x1b[24~"},
      {"C-c", false, "\x03"},          {"C-A", false, "\x01"},        {"M-x", false, "\x1bx"},
      {"x", false, "x"},               {"~", false, "~"},
      // Unknown: a single space, a lone prefix, a non-letter after C-, a
      // space after M-, non-ASCII, wrong case.
      {" ", false, std::nullopt},      {"C-", false, std::nullopt},   {"M-", false, std::nullopt},
      {"C-1", false, std::nullopt},    {"M- ", false, std::nullopt},  {"C- ", false, std::nullopt},
      {"\xc3\xa9", false, std::nullopt}, {"enter", false, std::nullopt}, {"F13", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_bytes(c.name, c.application), c.bytes) << c.name;
}

TEST(ValidateText, RefusesOversizeAndControlCharacters) {
  // Exactly the limit passes. validate_text reports by throwing, so a bare call is the check for
  // accepted text.
  validate_text(std::string(kMaxTerminalText, 'a'), false);
  EXPECT_EQ(error_of([] { validate_text(std::string(kMaxTerminalText + 1, 'a'), true); }),
            "terminal input exceeds 262144 bytes");
  const std::string control = "terminal text contains control characters; use terminal keys for controls";
  // With false, tab and newline are refused like other controls; true admits these two, yet still
  // refuses carriage return and escape.
  EXPECT_EQ(error_of([] { validate_text("a\tb", false); }), control);
  EXPECT_EQ(error_of([] { validate_text("a\nb", false); }), control);
  validate_text("a\tb\nc", true);
  EXPECT_EQ(error_of([] { validate_text("a\rb", true); }), control);
  EXPECT_EQ(error_of([] { validate_text("a\x1b[A", true); }), control);
  // This control character takes two bytes in UTF-8, neither below 0x20, so the check has to look
  // at characters and not only at low bytes.
  EXPECT_EQ(error_of([] { validate_text("a\xc2\x85", true); }), control);  // U+0085
  validate_text("", false);
  // The last sign contains the byte 0x9d, which read alone would look like a control from the same
  // range as U+0085.
  validate_text("caf\xc3\xa9 \xe2\x9d\xaf", false);
}

// 2147483647 is the largest 32-bit signed value; one more no longer fits and becomes -1 instead of
// wrapping.
TEST(ExitCode, AboveTheSignedRangeIsMinusOne) {
  EXPECT_EQ(exit_code_from(0), 0);
  EXPECT_EQ(exit_code_from(2147483647u), 2147483647);
  EXPECT_EQ(exit_code_from(2147483648u), -1);
}

BackendTerminalFrame frame_of(std::vector<std::string> lines, bool closed = false) {
  BackendTerminalFrame frame;
  // The row count is taken before the lines are moved away; afterwards it could be 0.
  frame.rows = static_cast<std::uint16_t>(lines.size());
  frame.columns = 100;
  frame.lines = std::move(lines);
  frame.closed = closed;
  return frame;
}

const std::string kRule = "\u2500\u2500\u2500\u2500\u2500\u2500";
const std::string kSign = "\u276f";

TEST(Composer, ReadsTheLowestBoxAndTheBusyHint) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool closed;
    bool ready, empty, busy;
    std::optional<std::string> status;
  };
  // A box is a rule, a line with the sign, and a rule. The busy hint counts two lines below the
  // box but not five, and the upper box with "top" is ignored for the empty one beneath it. A
  // closed frame is never ready, though its box still reads as empty.
  const Case cases[] = {
      {"empty", {"hello", kRule, kSign + "   ", kRule}, false, true, true, false, std::nullopt},
      {"typed", {kRule, kSign + " draft", kRule}, false, true, false, false, std::nullopt},
      {"busy two below",
       {"\u273b Thinking\u2026 (esc to interrupt)", kRule, kSign + " ", kRule, "", "  esc to interrupt"},
       false, false, true, true, "Thinking\u2026"},
      {"hint five below", {kRule, kSign + " ", kRule, "", "", "", "", "esc to interrupt"}, false, true, true, false,
       std::nullopt},
      {"lowest box counts", {kRule, kSign + " top", kRule, "x", kRule, kSign + " ", kRule}, false, true, true, false,
       std::nullopt},
      {"closed", {kRule, kSign + " ", kRule}, true, false, true, false, std::nullopt},
      {"sign alone", {kRule, kSign, kRule}, false, true, true, false, std::nullopt},
      {"no sign", {kRule, "> ", kRule}, false, false, false, false, std::nullopt},
      {"two lines", {kRule, kSign + " "}, false, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const screen::Composer composer = screen::Composer::from_frame(frame_of(c.lines, c.closed));
    EXPECT_EQ(composer.ready, c.ready) << c.what;
    EXPECT_EQ(composer.empty, c.empty) << c.what;
    EXPECT_EQ(composer.busy, c.busy) << c.what;
    EXPECT_EQ(composer.status, c.status) << c.what;
  }
}

// A caption needs a glyph, a space, at least one letter and an ellipsis in either spelling. The
// ellipsis is kept and what follows is dropped, so "* Working... 3s" gives "Working...".
TEST(SpinnerCaption, TakesTheTextUpToTheEllipsis) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"\u273b Pondering\u2026 (esc to interrupt)", "Pondering\u2026"},
      {"  * Working... 3s", "Working..."},
      {"\u00b7 Reading files\u2026", "Reading files\u2026"},
      {"\u273bPondering\u2026", std::nullopt},  // no space after the glyph
      {"\u273b \u2026", std::nullopt},          // no letter
      {"\u273b 123...", std::nullopt},
      {"\u273b Pondering", std::nullopt},  // no ellipsis
      {"x Pondering\u2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, caption] : cases) EXPECT_EQ(screen::spinner_caption(line), caption) << line;
  // The ellipsis takes three bytes: 160 letters make 163 bytes and are refused, while the 157
  // letters below make exactly 160 and pass.
  EXPECT_EQ(screen::spinner_caption("\u273b " + std::string(160, 'a') + "\u2026"), std::nullopt);
  EXPECT_EQ(screen::spinner_caption("\u273b " + std::string(157, 'a') + "\u2026"), std::string(157, 'a') + "\u2026");
}

TEST(TrustSelection, FollowsTheSelectionMark) {
  // Numbered options, as newer Claude Code shows them.
  EXPECT_EQ(screen::trust_selection(frame_of({"Trust?", kSign + " 1. Yes, I trust this folder", "  2. No, exit"})),
            true);
  // A number may end in "." or ")". The bare "12" in the next case is not taken as numbering, so
  // that line is no option and the result is empty.
  EXPECT_EQ(screen::trust_selection(frame_of({"  1. Yes, I trust this folder", kSign + " 2) No, exit"})), false);
  EXPECT_EQ(screen::trust_selection(frame_of({"Yes, I trust this folder", kSign + " 12 No, exit"})), std::nullopt);
  EXPECT_EQ(screen::trust_selection(frame_of({"Trust?", "  " + kSign + " Yes, I trust this folder", "  No, exit"})),
            true);
  EXPECT_EQ(screen::trust_selection(frame_of({"Yes, I trust this folder", kSign + " No, exit"})), false);
  // Without a mark there is no answer, and the same holds below when "Yes" is not on the screen:
  // both options must be seen before either counts as selected.
  EXPECT_EQ(screen::trust_selection(frame_of({"Yes, I trust this folder", "No, exit"})), std::nullopt);
  EXPECT_EQ(screen::trust_selection(frame_of({kSign + " No, exit"})), std::nullopt);
}

}  // namespace
}  // namespace kelvo_ext_claude_code_backend
