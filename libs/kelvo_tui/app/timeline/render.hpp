// Drawing of timeline items as styled lines (the item kinds' looks, block
// rows, tool-call rows, program output with its colours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app::timeline {

namespace render {

// "  … N more lines" below a folded body; nothing when nothing is hidden or
// folding is off.
void push_fold_notice(std::vector<kelvo_term::Line>& lines, std::size_t hidden_lines, const Theme& theme,
                      bool message_folding);

// The style an assistant message's text is drawn in.
kelvo_term::Style assistant_base(const AssistantMessage& message, bool selected, const Theme& theme);

// The lines of an assistant message shown whole (not folded) as
// TimelineItem::render draws them, laid out from one of `points` on: the
// latest that the text drawn reaches and that leaves the reveal's fading
// tail within the lines laid out now. `points` (ascending, the first the
// message's start) come from earlier calls for this message at this width
// and style: its text only grows. Appends the lines after the point used to
// `out`, cuts `links` back to that point's count first, and leaves in
// `points` the points up to the one used followed by those found now (at
// most kKeptPoints, the first always kept). Returns the point used.
inline constexpr std::size_t kKeptPoints = 64;
markdown::SettledPoint assistant_lines_from(const AssistantMessage& message, bool selected, const Theme& theme,
                                            std::uint16_t width, std::vector<markdown::SettledPoint>& points,
                                            LinkTargets& links, std::vector<kelvo_term::Line>& out);

// The lines of an assistant message or reasoning item folded (message
// folding on, not expanded) as TimelineItem::render draws them, its lines
// counted on from `tally` (kept from earlier calls for this item: its text
// only grows).
void folded_item_lines(const TimelineItem& item, bool selected, const Theme& theme, std::uint16_t width,
                       LineTally& tally, std::vector<kelvo_term::Line>& lines, LinkTargets& links);

// A place in a reasoning body after a line feed: its byte offset and the
// rows the text before it wraps to (rows never cross a line feed).
struct ReasoningPoint {
  std::size_t bytes = 0;
  std::size_t rows = 0;
};
// What the layout of a reasoning item shown whole keeps for the next call:
// whether it drew anything, where its body began in its text, and points
// (ascending, the first the body's start) whose rows are settled.
struct ReasoningRows {
  bool drawn = false;
  std::size_t body_offset = 0;
  std::vector<ReasoningPoint> points;
};

// The lines of a reasoning item shown whole (not folded) as
// TimelineItem::render draws them, going on from what `kept` holds from
// earlier calls for this item at this width and style (its text only
// grows): returns how many of the item's lines drawn before stay, and
// appends the lines after them to `out`. A body that starts elsewhere than
// before keeps none. At most kKeptPoints points stay.
std::size_t reasoning_lines_from(const Reasoning& reasoning, bool selected, const Theme& theme, std::uint16_t width,
                                 ReasoningRows& kept, std::vector<kelvo_term::Line>& out);

namespace blocks {

struct EntrypointHintRow {
  std::string rank;
  std::string path;
  std::string reason;
};

// One line per piece of `text`: the prefix on the first, four spaces (or
// nothing for an empty prefix) on the others.
void push_body_lines(std::vector<kelvo_term::Line>& lines, std::string_view prefix, std::string_view text,
                     kelvo_term::Style prefix_style, kelvo_term::Style text_style);
void push_rendered_body_lines(std::vector<kelvo_term::Line>& lines, std::string_view prefix,
                              std::vector<kelvo_term::Line> rendered, kelvo_term::Style prefix_style);
// "▌", the spans, then fill to `width` characters.
void push_timeline_block_row(std::vector<kelvo_term::Line>& lines, std::vector<kelvo_term::Span> spans,
                             kelvo_term::Style fill_style, kelvo_term::Style bar_style, std::uint16_t width);
void push_user_block_lines(std::vector<kelvo_term::Line>& lines, std::string_view text, bool selected,
                           const Theme& theme, std::uint16_t width);
void push_reasoning_body_lines(std::vector<kelvo_term::Line>& lines, std::string_view text,
                               kelvo_term::Style text_style, bool selected, const Theme& theme, std::uint16_t width);
void push_reasoning_rendered_lines(std::vector<kelvo_term::Line>& lines, const std::vector<kelvo_term::Line>& rendered,
                                   bool selected, const Theme& theme, std::uint16_t width);
// The block rows of `rendered` alone, after an empty edge row with `edge`
// (the rows above and below the body).
void push_reasoning_rendered_rows(std::vector<kelvo_term::Line>& lines, const std::vector<kelvo_term::Line>& rendered,
                                  bool selected, const Theme& theme, std::uint16_t width, bool edge = false);
// A "Likely entry points:" text as a small table; false for any other text.
bool push_entrypoint_hint_lines(std::vector<kelvo_term::Line>& lines, std::string_view text, bool selected,
                                const Theme& theme, std::uint16_t width);
std::optional<EntrypointHintRow> parse_entrypoint_hint_row(std::string_view line);

}  // namespace blocks

namespace tools {

bool is_read_search_tool(std::string_view name);
std::pair<std::string_view, kelvo_term::Style> tool_status_symbol_and_style(std::string_view name, ToolStatus status,
                                                                           std::uint64_t tick, const Theme& theme);
// One line of program output: its SGR colours and bold/italic kept, every
// other escape sequence dropped.
kelvo_term::Line terminal_output_line(std::string_view text, kelvo_term::Style base);

}  // namespace tools

}  // namespace render

namespace stream_animation {
// Recolours the last `count` characters of `lines` with the streaming
// gradient: mode 0 assistant text, 1 commentary, any other reasoning.
void apply_gradient_to_tail(std::vector<kelvo_term::Line>& lines, std::size_t count, const Theme& theme,
                            std::uint8_t mode);
// Appends one span per character of `text`, the i-th (from `first_index`)
// coloured by its distance from the newest character.
void push_gradient_chars(std::vector<kelvo_term::Span>& spans, std::string_view text, kelvo_term::Style style,
                         std::size_t first_index, const Theme& theme, std::uint8_t mode);
// The text cut at every line feed into lines of one span each.
std::vector<kelvo_term::Line> animated_plain_lines(std::string_view text, kelvo_term::Style style);
}  // namespace stream_animation

}  // namespace kelvo_tui::app::timeline
