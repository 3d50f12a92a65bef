/*
 * Sizes, styles and draws the prompt box, and works out where the small controls around it sit.
 * composer_height and render_composer use the same chrome constants, so text is measured at the
 * width it is later drawn in. apply_composer_style has to run before render_composer for a change
 * of mode to reach the text area, which is drawn with whatever style it holds. The button
 * functions return rectangles paired with the index of the prompt or attachment they act on.
 * Nothing is remembered between calls.
 */
#include "kelvo_tui/app/frame/composer_render.hpp"

#include <algorithm>

#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app::frame {

namespace {

using kelvo_api::policy_mode::PolicyMode;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

// The minimum is one text row plus the three chrome rows; the maximum leaves room for six text
// rows.
constexpr std::uint16_t kMinRows = 4;
constexpr std::uint16_t kMaxRows = 9;
// The left bar and one blank on each side; one row above, two below (the
// last of them is the status row).
constexpr std::uint16_t kLeftChrome = 2;
constexpr std::uint16_t kRightChrome = 1;
constexpr std::uint16_t kTopChrome = 1;
constexpr std::uint16_t kBottomChrome = 2;

// These helpers stop at 0 and 65535 instead of wrapping, so a tiny area gives an empty rectangle
// and not a huge one: sat_sub(2, 3) is 0. The 32-bit parameters hold the full sum of two 16-bit
// values before it is capped.
std::uint16_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
std::uint16_t sat_add(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 0xFFFF));
}

// An area of 80 by 5 at (0, 20) gives a text area of 77 by 2 at (2, 21). Row 23 stays blank and
// row 24 is the status row.
Rect composer_inner(Rect area) {
  return Rect{sat_add(area.x, kLeftChrome), sat_add(area.y, kTopChrome),
              sat_sub(area.width, kLeftChrome + kRightChrome), sat_sub(area.height, kTopChrome + kBottomChrome)};
}

kelvo_term::Color mode_color(PolicyMode mode, const Theme& theme) {
  switch (mode) {
    case PolicyMode::Default: return theme.mode_default;
    case PolicyMode::AcceptAll: return theme.mode_accept_all;
    case PolicyMode::Plan: return theme.mode_plan;
    case PolicyMode::Bypass: return theme.mode_bypass;
  }
  return theme.mode_default;
}

}  // namespace

std::string composer_mode_label(PolicyMode mode, const std::optional<std::string>& name) {
  const char* base = nullptr;
  switch (mode) {
    case PolicyMode::Default: base = "Approve"; break;
    case PolicyMode::AcceptAll: base = "Accept All"; break;
    case PolicyMode::Plan: base = "Plan"; break;
    // Returns before base is used, as it is still null for this mode.
    case PolicyMode::Bypass: return name.value_or(std::string());
  }
  std::string label = base;
  if (name) label += " - " + *name;
  return label;
}

kelvo_term::Color composer_border_color(const ComposerStyle& style) {
  if (style.shell_mode) return style.theme.shell;
  // The bar shows bypass in accent, while the status label in render_composer takes its colour
  // from mode_color and so uses mode_bypass.
  if (style.policy_mode == PolicyMode::Bypass) return style.theme.accent;
  return mode_color(style.policy_mode, style.theme);
}

void apply_composer_style(kelvo_term::TextArea& composer, const ComposerStyle& style) {
  const Theme& t = style.theme;
  // The bar and padding are drawn by render_composer: the text area's own
  // block has no padding and no custom border glyphs.
  composer.block(std::nullopt);
  composer.style(Style{}.with_fg(t.text).with_bg(t.user_message_bg));
  composer.selection_style(Style{}.with_fg(t.selection_fg).with_bg(t.selection_bg));
  if (style.shell_mode) {
    composer.placeholder("Run a shell command");
    composer.placeholder_style(
        Style{}.with_fg(t.shell).with_bg(t.user_message_bg).add(Modifier::Bold | Modifier::Italic));
  } else {
    composer.placeholder("Ask Kelvo to work on this repo");
    composer.placeholder_style(Style{}.with_fg(t.muted).with_bg(t.user_message_bg).add(Modifier::Italic));
  }
}

std::uint16_t composer_height(const kelvo_term::TextArea& composer, std::uint16_t width) {
  const std::uint16_t inner = sat_sub(width, kLeftChrome + kRightChrome);
  std::size_t rows = 0;
  // An empty composer, or one too narrow to hold any text, counts as one row.
  if (inner == 0 || composer.is_empty()) {
    rows = 1;
  } else {
    std::vector<kelvo_term::detail::GraphemeInfo> graphemes;
    std::vector<kelvo_term::detail::WrappedRow> wrapped;
    const auto [cursor_row, cursor_col] = composer.cursor();
    const auto& lines = composer.lines();
    // Counting stops once the rows exceed the maximum, since the clamp below would give the same
    // result. A very long prompt is therefore not wrapped to its end for each call.
    for (std::size_t i = 0; i < lines.size() && rows <= kMaxRows; ++i) {
      graphemes.clear();
      kelvo_term::detail::collect_graphemes(lines[i], 0, graphemes);
      kelvo_term::detail::word_wrap(graphemes, inner, false, wrapped);
      // An empty line wraps to no rows but still takes one on screen.
      rows += std::max<std::size_t>(wrapped.size(), 1);
      // The cursor after a line that fills its last row stands on a row of
      // its own, as the text area draws it.
      if (i == cursor_row && cursor_col >= graphemes.size() && !wrapped.empty() && wrapped.back().width >= inner) {
        // At an inner width of 77, a line of exactly 77 columns with the cursor at its end counts
        // as two rows, which makes the composer five rows high.
        ++rows;
      }
    }
  }
  const std::size_t total = rows + kTopChrome + kBottomChrome;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(total, kMinRows, kMaxRows));
}

void render_composer(kelvo_term::Frame& frame, Rect area, kelvo_term::TextArea& composer, const ComposerStyle& style,
                     const std::vector<std::string>& hints, bool show_cursor) {
  kelvo_term::Buffer& buf = frame.buffer();
  // Clipping to the buffer first keeps the bar and the status row, both derived from this area,
  // inside it.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  const Theme& t = style.theme;
  const Style bg = Style{}.with_bg(t.user_message_bg);
  // The background goes down first, so the padding, which nothing below writes to, has the
  // composer's colour too.
  buf.set_style(area, bg);
  const Style bar = Style{}.with_fg(composer_border_color(style)).with_bg(t.user_message_bg).add(Modifier::Bold);
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) buf.set_stringn(area.x, y, "▌", 1, bar);

  const Rect inner = composer_inner(area);
  if (!inner.empty()) {
    auto cursor = composer.render(inner, buf);
    if (cursor && show_cursor) frame.set_cursor(cursor->first, cursor->second);
  }

  const std::uint16_t status_row = sat_sub(area.bottom(), 1);
  // In an area one row high the inner rectangle starts below the status row, so the status text is
  // left out and just the bar remains.
  if (inner.width == 0 || inner.bottom() > status_row) return;
  const std::string label = composer_mode_label(style.policy_mode, style.mode_label);
  std::vector<Span> spans;
  if (style.shell_mode) {
    // The label is empty in bypass mode without a name, and then "shell" stands alone without the
    // dot.
    spans.emplace_back(label.empty() ? std::string("shell") : "shell · " + label,
                       Style{}.with_fg(t.shell).with_bg(t.user_message_bg).add(Modifier::Bold));
    spans.emplace_back("  ", bg);
  } else if (!label.empty()) {
    spans.emplace_back(
        label, Style{}.with_fg(mode_color(style.policy_mode, t)).with_bg(t.user_message_bg).add(Modifier::Bold));
    spans.emplace_back("  ", bg);
  }
  const Style muted = Style{}.with_fg(t.muted).with_bg(t.user_message_bg);
  spans.emplace_back(style.composer_label, muted);
  std::size_t used = 0;
  for (const auto& s : spans) used += s.width();
  for (const std::string& hint : hints) {
    Span span("  " + hint, muted);
    const std::size_t w = span.width();
    // A hint that does not fit is passed over, not the end of the loop, so a shorter one after it
    // may still be shown. With 77 columns and 60 used, a 20-column hint is skipped and a 10-column
    // one then fits.
    if (used + w > inner.width) continue;
    used += w;
    spans.push_back(std::move(span));
  }
  kelvo_term::detail::draw_line(Line(std::move(spans)), Rect{inner.x, status_row, inner.width, 1},
                                kelvo_term::Alignment::Left, buf);
}

std::uint16_t event_log_height(bool shown, std::uint16_t lines) {
  if (!shown) return 0;
  // No lines give 3 rows, 4 lines give 6 and 20 give 8. The 32-bit sum cannot wrap before it is
  // clamped.
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(std::uint32_t{lines} + 2, 3, 8));
}

Line queued_prompt_line(std::size_t index, std::string_view text, const Theme& theme) {
  std::vector<Span> spans;
  spans.emplace_back("↳ ", Style{}.with_fg(theme.subtle));
  spans.emplace_back(truncate(display_safe(text), 72), Style{}.with_fg(theme.muted));
  spans.emplace_back("  #" + std::to_string(index + 1), Style{}.with_fg(theme.subtle));
  return Line(std::move(spans));
}

std::string_view queued_button_label(QueuedPromptButton::Kind kind) {
  switch (kind) {
    case QueuedPromptButton::Kind::Edit: return "edit";
    case QueuedPromptButton::Kind::Steer: return "steer";
    case QueuedPromptButton::Kind::Delete: return "del";
  }
  return "";
}

std::vector<QueuedPromptButton> queued_prompt_buttons(Rect band, std::size_t prompts) {
  std::vector<QueuedPromptButton> out;
  // This is the column where "del" starts, four from the band's right edge; the other buttons are
  // placed to its left. In a band 80 wide at column 0, edit covers 63 to 67, steer 69 to 74 and
  // del 76 to 79, with one free column between them.
  const std::uint16_t right = sat_add(band.x, sat_sub(band.width, 4));
  const std::uint32_t bottom = band.bottom();
  for (std::size_t r = 0; r < 3 && r < prompts; ++r) {
    // The band's first row holds no buttons, so prompt 0 sits one row down. Prompts past the
    // third, or below the band's bottom, get none.
    const std::uint32_t y = std::uint32_t{band.y} + 1 + r;
    if (y >= bottom) break;
    const auto row = static_cast<std::uint16_t>(y);
    out.push_back({r, Rect{sat_sub(right, 13), row, 5, 1}, QueuedPromptButton::Kind::Edit});
    out.push_back({r, Rect{sat_sub(right, 7), row, 6, 1}, QueuedPromptButton::Kind::Steer});
    // The width is cut where the column nears 65535, so that x plus width stays within 16 bits.
    out.push_back({r, Rect{right, row, static_cast<std::uint16_t>(std::min<std::uint32_t>(4, 0xFFFFu - right)), 1},
                   QueuedPromptButton::Kind::Delete});
  }
  return out;
}

std::uint16_t image_attachment_height(std::size_t attachments) {
  // Two attachments give 3 rows, and five give 3 + 1 + 1 = 5.
  if (attachments == 0) return 0;
  // The rule, up to three rows, and the "+N more images" row beyond them.
  return static_cast<std::uint16_t>(std::min<std::size_t>(attachments, 3) + 1 + (attachments > 3 ? 1 : 0));
}

std::vector<ImageRemoveButton> image_attachment_remove_buttons(Rect bar, std::size_t attachments) {
  std::vector<ImageRemoveButton> out;
  if (bar.width <= 2 || bar.height < 2 || attachments == 0) return out;
  // One row of the bar belongs to the rule at its top, so a bar squeezed to three rows gets two
  // buttons at most.
  const std::size_t n = std::min<std::size_t>({attachments, std::size_t{bar.height} - 1, 3});
  // The bar shows the last three attachments.
  const std::size_t first = attachments > 3 ? attachments - 3 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto y = sat_add(bar.y, static_cast<std::uint32_t>(1 + i));
    // The button takes the last three columns. The width test at the top ensures that this
    // subtraction cannot go below zero.
    const std::uint16_t x = sat_add(bar.x, bar.width - 3u);
    // The index counts within the whole attachment list, not the rows shown: with five attachments
    // and room for three rows, the buttons carry 2, 3 and 4.
    out.push_back({first + i, Rect{x, y, static_cast<std::uint16_t>(std::min<std::uint32_t>(3, 0xFFFFu - x)), 1}});
  }
  return out;
}

std::optional<Rect> copied_helper_area(Rect composer) {
  // A composer at the very top of the screen has no row above it, so there is no place for the
  // notice.
  if (composer.y == 0 || composer.width == 0) return std::nullopt;
  // The notice is 21 columns wide: two for the tick and its blank, and 19 for the words. In a
  // composer 80 wide it starts 57 columns in and leaves two free at the right; a narrower composer
  // cuts it to its own width.
  const std::uint16_t w = std::min<std::uint16_t>(21, composer.width);
  return Rect{sat_add(composer.x, sat_sub(composer.width, w + 2u)), static_cast<std::uint16_t>(composer.y - 1), w, 1};
}

kelvo_term::Paragraph copied_helper_widget(const Theme& theme) {
  return kelvo_term::Paragraph(Line(std::vector<Span>{Span("✓ ", Style{}.with_fg(theme.accent).add(Modifier::Bold)),
                                                      Span("Copied to clipboard", Style{}.with_fg(theme.muted))}));
}

// The spinner's frame follows from the tick passed in and no state is kept here, so the caller has
// to advance the tick for the spinner to move.
kelvo_term::Paragraph voice_transcribing_widget(const Theme& theme, WorkingSpinner spinner, std::uint64_t tick) {
  return kelvo_term::Paragraph(Line(std::vector<Span>{
      Span(" " + padded_spinner_frame(spinner, tick) + " ", Style{}.with_fg(theme.tool_secondary).add(Modifier::Bold)),
      Span("transcribing...", Style{}.with_fg(theme.muted))}));
}

}  // namespace kelvo_tui::app::frame
