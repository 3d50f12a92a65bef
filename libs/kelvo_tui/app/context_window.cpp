/*
 * Counts tokens per turn by kind and draws them as a one-line counter and a popup. The record
 * methods take events as they come: one whose turn id hashes differently from the stored turn
 * first clears the per-turn counts, then adds its own. The popup combines those counts with the
 * usage totals and the counter's numbers, and gives what the counts do not explain to
 * Conversation. Token sums and products stop at the 64-bit maximum instead of wrapping, and a
 * window of zero shows as 0% instead of dividing by zero.
 */
#include "kelvo_tui/app/context_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kelvo_api/events/core_events_context.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::uint64_t kMax = UINT64_MAX;

// Both helpers test against the limit before calculating, because unsigned arithmetic would wrap
// to a small, plausible number.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Terminal cells: the popup's columns and the counter's hit area are cells.
std::size_t cell_width(std::string_view text) { return kelvo_term::text_width(text); }

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double percent(std::uint64_t used, std::uint64_t window) {
  return window == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(window) * 100.0;
}

// Both the hovered drawing and hit_test use this text, so the hover zone is as wide as what
// hovering shows.
std::string hovered_text(std::uint64_t used, std::uint64_t window) {
  return "\u2502 " + compact_token_count(used) + " / " + compact_token_count(window) + " \u2502";
}

std::string repeat(std::string_view piece, std::uint64_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::uint64_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

std::uint64_t context_turn_hash(std::string_view turn_id) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : turn_id) {
    hash *= 1099511628211ull;
    // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper bits
    // of the hash where char is signed.
    hash ^= static_cast<unsigned char>(c);
  }
  return hash;
}

void ContextWindowBreakdown::start_context_turn(std::string_view turn_id) {
  turn_hash = context_turn_hash(turn_id);
  // The input, cached and output totals are left alone: they come from usage reports, not from the
  // turn's context events.
  system_tokens = skill_tokens = retrieved_tokens = other_tokens = assembled_tokens = 0;
}

void ContextWindowBreakdown::record_context_block(const kelvo_api::events::core_events::ContextBlockAdded& event) {
  // An empty turn_hash is unequal to any hash, so the first event starts a turn too.
  if (turn_hash != context_turn_hash(event.turn_id)) start_context_turn(event.turn_id);
  const std::string_view kind = event.block_type;
  std::uint64_t* counter = &other_tokens;
  if (kind == "Instruction" || kind == "SafetyPolicy" || kind == "TaskMetadata" || kind == "PriorSummary" ||
      kind == "EntrypointHint") {
    counter = &system_tokens;
  } else if (kind == "Memory" || kind == "RetrievalHint" || kind == "RepositoryFact" || kind == "RetrievedDocument") {
    // Kinds named above must match exactly, case included. This one is a case-insensitive
    // substring test, and whatever fails all three stays in other_tokens.
    counter = &retrieved_tokens;
  } else if (kelvo_base::to_ascii_lower(kind).find("skill") != std::string::npos) {
    counter = &skill_tokens;
  }
  *counter = add_sat(*counter, event.estimated_tokens);
  assembled_tokens = add_sat(assembled_tokens, event.estimated_tokens);
}

void ContextWindowBreakdown::record_skill_index(const kelvo_api::skills::SkillIndexRendered& event) {
  if (turn_hash != context_turn_hash(event.turn_id)) start_context_turn(event.turn_id);
  skill_tokens = add_sat(skill_tokens, event.estimated_tokens);
  assembled_tokens = add_sat(assembled_tokens, event.estimated_tokens);
}

void ContextWindowBreakdown::record_context_completed(const kelvo_api::events::core_events::ContextAssemblyCompleted& event) {
  if (turn_hash != context_turn_hash(event.turn_id)) start_context_turn(event.turn_id);
  // Replaces the running sum with the reported total. The counts by kind stay as they are, so the
  // two may differ; the popup takes the larger.
  assembled_tokens = event.estimated_tokens;
}

std::string compact_token_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return std::to_string(n / 1000) + "K";
  return std::to_string(n / 1000000) + "." + std::to_string(n % 1000000 / 100000) + "M";
}

std::vector<Span> ContextWindowCounter::spans(const Theme& theme) const {
  const Style muted = Style{}.with_fg(theme.muted);
  if (hovered) return {Span(hovered_text(used, window), muted)};
  const double pct = percent(used, window);
  std::uint64_t cells = 0;
  if (used != 0) {
    const double raw = std::ceil(pct / 100.0 * 5.0);
    // Clamped before the cast: use above the window would give more than 5 cells and make 5 -
    // cells wrap. Any use shows at least one cell, even with a window of 0. At 45% the raw value
    // is 2.25, rounded up to 3.
    cells = raw < 1.0 ? 1 : raw > 5.0 ? 5 : static_cast<std::uint64_t>(raw);
  }
  return {Span("\u2502 ", muted), Span(repeat("\u25b0", cells), Style{}.with_fg(theme.subtle)),
          Span(repeat("\u25b1", 5 - cells), muted), Span(" " + fixed(pct, 2) + "% \u2502", muted)};
}

bool ContextWindowCounter::hit_test(std::uint16_t right_edge, std::uint16_t row, std::uint16_t column) const {
  if (row != 0) return false;
  // Measured on the hovered text even while the bar is shown, so the zone does not change size
  // when hovering swaps one for the other. With 45K / 200K the text is 14 cells wide, and a right
  // edge of 80 starts the zone at column 66.
  const std::size_t width = cell_width(hovered_text(used, window));
  const std::size_t start = right_edge < width ? 0 : right_edge - width;
  return column >= start;
}

Line context_popup_row(std::string_view label, std::uint64_t tokens, Color colour, std::uint16_t width,
                       const Theme& theme) {
  const std::string count = compact_token_count(tokens);
  const std::size_t room = width < 2 ? 0 : width - 2;
  const std::size_t used = cell_width(label) + cell_width(count);
  // The marker and its space take 2 cells, and the blanks push the count to the right edge. For
  // width 52, Skills and 12K leave 50 - 9 = 41 blanks. When there is no room one blank still parts
  // label from count, and the row is wider than asked.
  const std::size_t blanks = std::max<std::size_t>(room > used ? room - used : 0, 1);
  return Line(std::vector<Span>{Span("\u25a0 ", Style{}.with_fg(colour)),
                                Span(std::string(label), Style{}.with_fg(theme.text)),
                                Span(std::string(blanks, ' '), Style{}.with_fg(theme.text)),
                                Span(count, Style{}.with_fg(theme.muted))});
}

void render_context_window_popup(kelvo_term::Buffer& buf, kelvo_term::Rect area, const ContextWindowCounter& counter,
                                 const ContextWindowBreakdown& breakdown, const Theme& theme) {
  if (area.width < 24 || area.height < 6) return;
  const std::uint16_t width = std::min<std::uint16_t>(area.width, 54);
  // Fourteen rows leave 12 inside the border, enough for the longest content: three heading lines,
  // six kinds, cached input and available.
  const std::uint16_t height = std::min<std::uint16_t>(area.height, 14);
  const auto left = static_cast<std::uint16_t>(std::min<std::uint32_t>(area.x + area.width - width, 0xFFFF));
  const kelvo_term::Rect box =
      kelvo_term::Rect{left, area.y, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 0xFFFFu - left)),
                       static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 0xFFFFu - area.y))}
          .intersection(buf.area());

  struct Row {
    std::string_view label;
    std::uint64_t tokens;
    Color colour;
  };
  std::vector<Row> rows;
  const auto add = [&](std::string_view label, std::uint64_t tokens, Color colour) {
    if (tokens != 0) rows.push_back({label, tokens, colour});
  };
  add("System / context", breakdown.system_tokens, theme.subtle);
  add("Skills", breakdown.skill_tokens, theme.accent_soft);
  add("Retrieved context", breakdown.retrieved_tokens, theme.tool);
  add("Other context", breakdown.other_tokens, theme.commentary);
  const std::uint64_t categorised =
      add_sat(add_sat(add_sat(breakdown.system_tokens, breakdown.skill_tokens), breakdown.retrieved_tokens),
              breakdown.other_tokens);
  // The larger of the two is taken as known context, so that Conversation gets only what neither
  // accounts for. With 8000 categorised, 10000 assembled and a prompt of 30000, it gets 20000.
  const std::uint64_t base = std::max(categorised, breakdown.assembled_tokens);
  const std::uint64_t prompt =
      breakdown.input_tokens != 0
          ? breakdown.input_tokens
          : (counter.used > breakdown.output_tokens ? counter.used - breakdown.output_tokens : 0);
  if (prompt > base) rows.push_back({"Conversation", prompt - base, theme.diff_removed});
  if (breakdown.output_tokens != 0) {
    rows.push_back({"Output", breakdown.output_tokens, theme.diff_added});
  } else if (counter.used != 0 && rows.empty()) {
    rows.push_back({"Conversation", counter.used, theme.diff_removed});
  }

  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }
  const Style body = Style{}.with_fg(theme.text).with_bg(theme.dialog_bg);
  kelvo_term::Block block;
  block.borders(kelvo_term::borders::kAll)
      .border_type(kelvo_term::BorderType::Rounded)
      .border_style(Style{}.with_fg(theme.dialog))
      .style(body)
      .title(Line(Span(" Context ", Style{}.with_fg(theme.accent).add(Modifier::Bold))));
  // Must come before inner is built: width - 2 or height - 2 would wrap to a huge 16-bit size.
  if (box.width < 2 || box.height < 2) return;
  const kelvo_term::Rect inner{static_cast<std::uint16_t>(box.x + 1), static_cast<std::uint16_t>(box.y + 1),
                               static_cast<std::uint16_t>(box.width - 2), static_cast<std::uint16_t>(box.height - 2)};
  block.render(box, buf);
  if (inner.width == 0 || inner.height == 0) return;
  const std::uint16_t w = inner.width;

  std::vector<Line> lines;
  const double shown = std::min(percent(counter.used, counter.window), 999.0);
  const std::string a = fixed(shown, 0) + "% Full";
  const std::string b = compact_token_count(counter.used) + " / " + compact_token_count(counter.window) + " tokens";
  // Worked out in signed numbers, since in a narrow popup the two texts can be wider than the line
  // and an unsigned difference would wrap.
  const std::size_t gap = std::max<std::ptrdiff_t>(
      static_cast<std::ptrdiff_t>(w) - static_cast<std::ptrdiff_t>(cell_width(a)) -
          static_cast<std::ptrdiff_t>(cell_width(b)),
      1);
  lines.emplace_back(std::vector<Span>{Span(a, Style{}.with_fg(theme.text).add(Modifier::Bold)),
                                       Span(std::string(gap, ' '), Style{}.with_fg(theme.text)),
                                       Span(b, Style{}.with_fg(theme.muted))});

  const std::uint64_t cells = std::max<std::uint64_t>(w < 2 ? 0 : w - 2, 1);
  // Truncated and capped at the bar's length. In a 54-column popup the bar has 50 cells, so 50000
  // used of 200000 fills 12.
  const std::uint64_t filled =
      counter.window == 0 ? 0 : std::min(mul_sat(counter.used, cells) / counter.window, cells);
  std::vector<Span> bar;
  std::uint64_t total = 0;
  for (const Row& row : rows) total = add_sat(total, row.tokens);
  total = std::max<std::uint64_t>(total, 1);
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t t = rows[i].tokens;
    const std::uint64_t left_over = filled > given ? filled - given : 0;
    std::uint64_t share;
    if (i + 1 == rows.size()) {
      // The last row takes what rounding left, so the shares add up to filled. With 12 cells and
      // rows of 30000, 100 and 19900, the first gets 7, the second is raised from 0 to 1, and the
      // last gets 4.
      share = left_over;
    } else {
      const std::uint64_t product = mul_sat(t, filled);
      share = product / total;
      if (given < filled && product < total && t != 0) share = 1;
      // Raising small rows to one cell can use up the cells early, so a share never exceeds what
      // is left.
      share = std::min(share, left_over);
    }
    if (share != 0) bar.emplace_back(repeat("\u2500", share), Style{}.with_fg(rows[i].colour));
    given += share;
  }
  if (given < filled) bar.emplace_back(repeat("\u2500", filled - given), Style{}.with_fg(theme.diff_removed));
  if (filled < cells) bar.emplace_back(repeat("\u2500", cells - filled), Style{}.with_fg(theme.muted));
  lines.emplace_back(std::move(bar));
  lines.emplace_back("");
  for (const Row& row : rows) lines.push_back(context_popup_row(row.label, row.tokens, row.colour, w, theme));
  // Added after the bar is built, so cached input gets a line but no share of the bar.
  if (breakdown.cached_input_tokens != 0) {
    lines.push_back(context_popup_row("Cached input", breakdown.cached_input_tokens, theme.subtle, w, theme));
  }
  lines.push_back(context_popup_row(
      "Available", counter.window > counter.used ? counter.window - counter.used : 0, theme.muted, w, theme));
  kelvo_term::Text text;
  text.lines = std::move(lines);
  kelvo_term::Paragraph(std::move(text)).style(body).render(inner, buf);
}

std::optional<std::uint32_t> context_window_from_options(const std::vector<pickers::ProviderOption>& options,
                                                         std::string_view provider, std::string_view model) {
  for (const auto& option : options) {
    // The search ends at the first match even if its window is absent, so an empty result means
    // either no such pair or a pair without a window.
    if (option.provider_id == provider && option.model_id == model) return option.context_window;
  }
  return std::nullopt;
}

}  // namespace kelvo_tui::app
