/*
 * Checks prompt rows laid out on demand against the same block laid out whole, first on the row
 * builder alone and then through a scrolled timeline. The first test cuts overlapping runs from
 * many short texts and compares their spans with the matching slice of the full block. The second
 * draws a window from the timeline, rebuilds that window from the render cache with the prompt
 * expanded, and compares the cells. The expanded drawing reads the cache that the normal drawing
 * leaves behind, so the normal one has to run first for the same area.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/prompt_rows.hpp"
#include "kelvo_tui/app/timeline/render.hpp"
#include "kelvo_tui/clock.hpp"
#include "timeline_support.hpp"

namespace {

using namespace kelvo_tui::app::timeline;
using kelvo_term::Line;
using kelvo_tui::testing::kTheme;

using Row = std::vector<std::pair<std::string, kelvo_term::Style>>;

// Keeps span boundaries, so equal text split into different spans counts as a mismatch. Only
// content and style are compared; anything else a Line holds is dropped.
std::vector<Row> spans_of(const std::vector<Line>& lines) {
  std::vector<Row> out;
  for (const Line& line : lines) {
    Row& row = out.emplace_back();
    for (const auto& span : line.spans) row.emplace_back(span.content, span.style);
  }
  return out;
}

std::string numbered_lines(std::size_t count) {
  std::string text = "summarise this:\n";
  for (std::size_t i = 0; i < count; ++i) {
    text += "pasted line " + std::to_string(i) + ": some text that a user pasted into the prompt\n";
  }
  // Drops the final newline so that the text has exactly count + 1 lines, with no empty one at the
  // end.
  text.pop_back();
  return text;
}

// Rows laid out on demand are the rows the block is drawn with whole, from
// any row on.
TEST(PromptRows, AnyRunOfRowsIsTheWholeBlocksRows) {
  // Covers empty and blank lines, CRLF, tabs, wide characters and words longer than a row. The
  // malformed entry has two bytes that never occur in UTF-8 and a three-byte sequence cut off by
  // the newline.
  const std::vector<std::string> texts = {
      "",
      "go",
      "\n",
      "first\n\n   \nlast\n",
      "a\r\nb\r\n",
      "   leading  and   inner    spaces\tand\ttabs   ",
      "\u3000\u3000\nafter an ideographic-space line",
      "a-word-wider-than-any-row-of-the-block-at-all and short ones after it",
      "宽字符的文字一行又一行宽字符的文字 mixed with ascii words 宽 字 符",
      std::string("bad \xff\xfe bytes \xe2\x82\nand a cut sequence"),
      numbered_lines(100),
      std::string(3000, 'x') + " " + std::string(50, 'y'),
  };
  for (const std::uint16_t width : {0, 1, 3, 4, 5, 12, 40}) {
    for (const bool selected : {false, true}) {
      for (const std::string& text : texts) {
        std::vector<Line> whole;
        render::blocks::push_user_block_lines(whole, text, selected, kTheme, width);
        const auto expected = spans_of(whole);
        const render::PromptRows rows(text, render::prompt_styles(selected, kTheme), width);
        ASSERT_EQ(rows.rows(), whole.size()) << text << " at " << width;
        std::vector<Line> all;
        // Asking for five rows past the end must yield just the rows that exist.
        rows.append_rows(text, 0, rows.rows() + 5, all);
        ASSERT_EQ(spans_of(all), expected) << text << " at " << width;
        // Steps of 7 with runs of 9 overlap by two rows. As 7 shares no factor with the stride of
        // 32, runs in long blocks begin at varying distances from a kept start.
        for (std::size_t first = 0; first < whole.size(); first += 7) {
          std::vector<Line> part;
          rows.append_rows(text, first, first + 9, part);
          // The end is exclusive and clamped: for a block of 12 rows, the run from 7 asks for rows
          // up to 16 and must return rows 7 to 11.
          const std::size_t last = std::min(first + 9, whole.size());
          ASSERT_EQ(spans_of(part), std::vector<Row>(expected.begin() + static_cast<std::ptrdiff_t>(first),
                                                     expected.begin() + static_cast<std::ptrdiff_t>(last)))
              << text << " at " << width << " from " << first;
        }
      }
    }
  }
}

struct LongPrompt : ::testing::Test {
  // Declared before the timeline, which is constructed from it; members are initialised in
  // declaration order.
  kelvo_tui::FakeClock clock;
  TimelineState timeline{true, false, 3.0F, clock};
  std::string text = numbered_lines(10'000);
  // The prompt's block laid out whole at `block_width`.
  std::vector<Line> block;
  // Zero means nothing is laid out yet. The block is rebuilt only when the width changes, which
  // spares a long layout at each scroll position.
  std::uint16_t block_width = 0;

  // The cells the frame draws in `area`.
  kelvo_term::Buffer drawn(kelvo_term::Rect area) {
    const TimelineFrame frame = timeline.render_with_links(area, kTheme, 0);
    kelvo_term::Buffer buf(area);
    kelvo_tui::app::frame::draw_wrapped_rows(frame.text, area, frame.window_scroll, buf);
    return buf;
  }
  // The same window drawn from the cache's lines with the prompt's block
  // laid out whole, one line a row, as it was before it was laid out on
  // demand.
  kelvo_term::Buffer drawn_whole(kelvo_term::Rect area) {
    const TimelineRenderCache& cache = *timeline.render_cache();
    std::vector<Line> lines;
    std::vector<std::size_t> ends;
    std::size_t rows = 0;
    for (std::size_t l = 0; l < cache.lines.size(); ++l) {
      if (!cache.prompts.empty() && cache.prompts.front().line == l) {
        if (block_width != area.width) {
          block.clear();
          render::blocks::push_user_block_lines(block, text, false, kTheme, area.width);
          block_width = area.width;
        }
        for (const Line& line : block) {
          lines.push_back(line);
          ends.push_back(++rows);
        }
      } else {
        lines.push_back(cache.lines[l]);
        rows += cache.line_row_ends[l] - (l == 0 ? 0 : cache.line_row_ends[l - 1]);
        ends.push_back(rows);
      }
    }
    const auto window = layout::render_window_lines(lines, ends, timeline.scroll_top(), area.height);
    kelvo_term::Buffer buf(area);
    kelvo_tui::app::frame::draw_wrapped_rows(window.lines, area, window.window_scroll, buf);
    return buf;
  }
};

// A pasted prompt of ten thousand lines is held as its item's text: the
// layout keeps one line for its block and a start for every 32nd row.
TEST_F(LongPrompt, IsHeldOnceAndDrawsTheSameRowsWhereverScrolled) {
  timeline.push_notice("before");
  timeline.push_prompt(text);
  timeline.push_notice("after");
  kelvo_term::Rect area{0, 0, 160, 45};
  drawn(area);
  const TimelineRenderCache& cache = *timeline.render_cache();
  ASSERT_EQ(cache.prompts.size(), 1u);
  const PromptBlock& prompt = cache.prompts.front();
  // The text has 10,001 lines, each fitting in one row at width 160, and the block adds two rows
  // of its own.
  EXPECT_EQ(prompt.rows.rows(), 10'003u);
  EXPECT_LE(prompt.rows.kept_starts(), 10'001u / render::PromptRows::kStride + 1);
  std::size_t held = 0;
  for (const Line& line : cache.lines) {
    for (const auto& span : line.spans) held += span.content.size();
  }
  // The prompt alone is over 600,000 bytes, so this bound fails if the cached lines hold a copy of
  // it.
  EXPECT_LT(held, 2'000u);
  EXPECT_TRUE(cache.lines[prompt.line].spans.empty());
  // Clicks find the prompt's rows from one run, not from an entry a row.
  EXPECT_LE(cache.hit_rows.size(), 4u);

  for (const std::uint16_t width : {160, 100, 37}) {
    area.width = width;
    // Wrapping changes the row count, so the total is read after a draw at the new width.
    const std::size_t total = [&] {
      drawn(area);
      return timeline.render_cache()->total_rows;
    }();
    for (const std::size_t top : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                  std::size_t{33}, std::size_t{64}, std::size_t{5'001}, total - 50, total - 45}) {
      // Scrolling up by the full height stops at row 0, which makes the next call land on an
      // absolute position. The largest one tried, total - 45, is where the last row sits at the
      // bottom of the 45-row area.
      timeline.scroll_rows(-static_cast<std::ptrdiff_t>(total));
      timeline.scroll_rows(static_cast<std::ptrdiff_t>(top));
      const kelvo_term::Buffer buf = drawn(area);
      ASSERT_EQ(timeline.scroll_top(), top);
      ASSERT_EQ(buf.cells(), drawn_whole(area).cells()) << "width " << width << ", top " << top;
      if (top == 5'001) {
        // Each row on screen is the prompt's.
        ASSERT_EQ(timeline.visible_hit_rows().size(), area.height);
        for (std::uint16_t row = 0; row < area.height; ++row) {
          // The 1 is the prompt's index among the pushed items, after the "before" notice at 0.
          EXPECT_EQ(timeline.visible_hit_rows()[row], (std::pair<std::uint16_t, std::size_t>{row, 1}));
        }
      }
    }
  }
}

}  // namespace
