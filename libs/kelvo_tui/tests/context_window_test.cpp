// The context-window counter, its hover zone, the per-turn breakdown and
// the popup that draws it.
#include <gtest/gtest.h>

#include "kelvo_api/events/core_events_context.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_tui/app/context_settings.hpp"
#include "kelvo_tui/app/context_window.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace {

using kelvo_tui::app::compact_token_count;
using kelvo_tui::app::ContextWindowBreakdown;
using kelvo_tui::app::ContextWindowCounter;
using kelvo_tui::app::Theme;
namespace core = kelvo_api::events::core_events;

// Styles are dropped here, so the counter checks compare text and say nothing about colour.
std::string joined(const std::vector<kelvo_term::Span>& spans) {
  std::string out;
  for (const auto& span : spans) out += span.content;
  return out;
}

// Takes a row in the buffer's own coordinates. Symbols are appended as UTF-8, so a byte offset in
// the result is not a column: search the result for text, and use buf.at where the column matters.
std::string row(const kelvo_term::Buffer& buf, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = buf.area().x; x < buf.area().right(); ++x) out += buf.at(x, y).symbol;
  return out;
}

core::ContextBlockAdded block(std::string turn, std::string type, std::uint32_t tokens) {
  core::ContextBlockAdded e;
  e.turn_id = std::move(turn);
  e.block_type = std::move(type);
  e.estimated_tokens = tokens;
  return e;
}

TEST(ContextWindow, CompactCounts) {
  // Thousands are cut, not rounded: 999999 gives "999K" rather than "1000K". From a million up one
  // decimal appears, so 12345678 reads "12.3M".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},       {1000, "1K"},         {999999, "999K"},
      {1000000, "1.0M"}, {1950000, "1.9M"}, {12345678, "12.3M"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(compact_token_count(n), text) << n;
}

TEST(ContextWindow, CounterCellsPercentAndHoverZone) {
  const Theme theme = Theme::builtin(std::nullopt, false);
  // Text and bar follow different rules. One token of 200000 is 0.0005%, which prints as 0.00% yet
  // still fills a cell, so slight use can be told from none. At 300000 of 200000 the text goes on
  // to 150.00% while the bar stops at its five cells.
  struct Case {
    std::uint64_t used, window;
    const char* text;
  } cases[] = {
      {0, 200000, "\u2502 \u25b1\u25b1\u25b1\u25b1\u25b1 0.00% \u2502"},
      {1, 200000, "\u2502 \u25b0\u25b1\u25b1\u25b1\u25b1 0.00% \u2502"},
      {200000, 200000, "\u2502 \u25b0\u25b0\u25b0\u25b0\u25b0 100.00% \u2502"},
      {300000, 200000, "\u2502 \u25b0\u25b0\u25b0\u25b0\u25b0 150.00% \u2502"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(ContextWindowCounter{c.used, c.window, false}.spans(theme)), c.text);
  // With the third field true the counts take the place of bar and percentage, in the compact
  // form: 12345 shows as 12K.
  const ContextWindowCounter hovered{12345, 200000, true};
  EXPECT_EQ(joined(hovered.spans(theme)), "\u2502 12K / 200K \u2502");
  // 14 characters: the last 14 columns of row 0, and whatever lies right of them.
  EXPECT_FALSE(hovered.hit_test(100, 0, 85));
  // The arguments are width, row and column, and 100 - 14 = 86 is the first column that hits.
  EXPECT_TRUE(hovered.hit_test(100, 0, 86));
  EXPECT_TRUE(hovered.hit_test(100, 0, 120));
  EXPECT_FALSE(hovered.hit_test(100, 1, 99));
  // Five columns cannot hold the 14 characters, so the zone has to start at column 0 instead of at
  // a negative 5 - 14.
  EXPECT_TRUE(hovered.hit_test(5, 0, 0));
}

TEST(ContextWindow, BreakdownFollowsTheTurn) {
  EXPECT_EQ(kelvo_tui::app::context_turn_hash(""), 14695981039346656037ull);
  // FNV-1, not FNV-1a: "a" multiplies first.
  EXPECT_EQ(kelvo_tui::app::context_turn_hash("a"), 0xaf63bd4c8601b7beull);
  ContextWindowBreakdown b;
  // Set before the first block arrives, so the checks below also show that starting a turn leaves
  // usage figures alone.
  b.output_tokens = 7;
  b.record_context_block(block("t1", "Instruction", 10));
  // Case matters: lowercase "instruction" is not counted as system text. It lands in other_tokens,
  // where Knowledge joins it for 1 + 40 = 41.
  b.record_context_block(block("t1", "instruction", 1));
  b.record_context_block(block("t1", "RepositoryFact", 20));
  b.record_context_block(block("t1", "MY_SKILLS_INDEX", 30));
  b.record_context_block(block("t1", "Knowledge", 40));
  kelvo_api::skills::SkillIndexRendered skills;
  skills.turn_id = "t1";
  skills.estimated_tokens = 5;
  // The index report adds to the same count as the MY_SKILLS_INDEX block, 30 + 5 = 35, and to the
  // assembled sum, 10 + 1 + 20 + 30 + 40 + 5 = 106.
  b.record_skill_index(skills);
  EXPECT_EQ(b.system_tokens, 10u);
  EXPECT_EQ(b.retrieved_tokens, 20u);
  EXPECT_EQ(b.skill_tokens, 35u);
  EXPECT_EQ(b.other_tokens, 41u);
  EXPECT_EQ(b.assembled_tokens, 106u);
  core::ContextAssemblyCompleted done;
  done.turn_id = "t1";
  done.estimated_tokens = 50;
  b.record_context_completed(done);
  EXPECT_EQ(b.assembled_tokens, 50u);  // replaced, even when smaller
  // Another turn's block starts afresh; usage figures stay.
  b.record_context_block(block("t2", "Other", 3));
  EXPECT_EQ(b.system_tokens, 0u);
  EXPECT_EQ(b.other_tokens, 3u);
  EXPECT_EQ(b.assembled_tokens, 3u);
  EXPECT_EQ(b.output_tokens, 7u);
  // Saturation instead of wrapping.
  b.other_tokens = UINT64_MAX - 1;
  // Plain 64-bit addition would turn UINT64_MAX - 1 plus 9 into 7, so a huge count would suddenly
  // look tiny.
  b.record_context_block(block("t2", "Other", 9));
  EXPECT_EQ(b.other_tokens, UINT64_MAX);
}

TEST(ContextWindow, PopupRowsAndBar) {
  const Theme theme = Theme::builtin(std::nullopt, false);
  ContextWindowBreakdown b;
  b.system_tokens = 10000;
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 80, 20});
  // Inner width 52 in a 54-wide popup at the top-right corner.
  kelvo_tui::app::render_context_window_popup(buf, buf.area(), ContextWindowCounter{100000, 200000, true}, b, theme);
  EXPECT_NE(row(buf, 0).find(" Context "), std::string::npos);
  // The popup begins at 80 - 54 = 26, which makes column 26 its left border and leaves 27 to 78 as
  // the inside.
  EXPECT_EQ(buf.at(25, 1).symbol, " ");  // left of the popup
  EXPECT_EQ(buf.at(26, 1).symbol, "\u2502");
  EXPECT_NE(row(buf, 1).find("50% Full"), std::string::npos);
  EXPECT_NE(row(buf, 1).find("100K / 200K tokens"), std::string::npos);
  // 50 cells, 25 filled: 2 for the system row, 23 for the conversation.
  const kelvo_term::Color subtle = theme.subtle;
  // Bar cells are told apart by colour. The system share is 10000 / 200000 * 50 = 2.5, cut to 2,
  // and the conversation takes the rest of the 25 filled cells. The comparisons run in order, so a
  // theme giving two of these parts one colour would count both under the first.
  std::size_t system_cells = 0;
  std::size_t conversation_cells = 0;
  std::size_t free_cells = 0;
  for (std::uint16_t x = 27; x < 79; ++x) {
    const auto& cell = buf.at(x, 2);
    if (cell.symbol != "\u2500") continue;
    if (cell.fg == subtle) ++system_cells;
    else if (cell.fg == theme.diff_removed) ++conversation_cells;
    else if (cell.fg == theme.muted) ++free_cells;
  }
  EXPECT_EQ(system_cells, 2u);
  EXPECT_EQ(conversation_cells, 23u);
  EXPECT_EQ(free_cells, 25u);
  EXPECT_NE(row(buf, 4).find("System / context"), std::string::npos);
  EXPECT_NE(row(buf, 4).find("10K"), std::string::npos);
  // Conversation is derived, 100000 used - 10000 system = 90000. It follows the system row
  // directly because categories with no tokens get no row.
  EXPECT_NE(row(buf, 5).find("Conversation"), std::string::npos);
  EXPECT_NE(row(buf, 5).find("90K"), std::string::npos);
  EXPECT_NE(row(buf, 6).find("Available"), std::string::npos);

  // At 23 columns the popup is left out altogether, so even the title row stays blank.
  kelvo_term::Buffer small(kelvo_term::Rect{0, 0, 23, 10});
  kelvo_tui::app::render_context_window_popup(small, small.area(), ContextWindowCounter{1, 2, true}, b, theme);
  EXPECT_EQ(row(small, 0), std::string(23, ' '));
}

TEST(ContextWindowSetting, Grammar) {
  using Parsed = kelvo_tui::app::ContextSettings::Parsed;
  const std::string bad(kelvo_tui::app::kContextWindowGrammarError);
  // Blank input means no setting and is not an error; the ideographic space U+3000 is trimmed too.
  // A plus sign and leading zeros are accepted. The value must lie between 1 and 4294967295, the
  // 32-bit maximum, and be written in ASCII digits without separators, suffixes or exponents.
  const std::pair<const char*, Parsed> cases[] = {
      {"", std::monostate{}},      {" \u3000 ", std::monostate{}}, {"272000", 272000u},
      {"+0042", 42u},               {" 1 ", 1u},                    {"4294967295", 4294967295u},
      {"4294967296", bad},          {"0", bad},                     {"+", bad},
      {"-5", bad},                  {"1 000", bad},                 {"1,000", bad},
      {"128k", bad},                {"1e5", bad},                   {"\uff11", bad},
  };
  for (const auto& [input, expected] : cases) {
    kelvo_tui::app::ContextSettings settings;
    settings.input = input;
    EXPECT_EQ(settings.parse(), expected) << input;
  }
  kelvo_tui::app::ContextSettings settings;
  // Editing starts from the stored window as plain digits, and the error of an earlier attempt
  // must not stay beside the new input.
  settings.configured_window = 300000;
  settings.error = "old";
  settings.begin_edit();
  EXPECT_EQ(settings.input, "300000");
  EXPECT_FALSE(settings.error);
  settings.input.clear();
  // Pasted text loses its outer whitespace, including the newline that often comes along with a
  // copied line.
  settings.paste("  12\n");
  EXPECT_EQ(settings.input, "12");
  // Unknown models fall back; the setting only caps native GPT models.
  EXPECT_EQ(settings.effective_window("local", "nothing-known", 777u), 777u);
}

}  // namespace
