/*
 * Builds the panels in two steps: some functions return a Paragraph with a panel's text, others
 * paint small buttons over it and return their rectangles for the mouse. Buttons have to be drawn
 * after the text, because they clear the cells they cover. Long lists are cut to a fixed number of
 * rows: events and attachments keep their newest end, queued prompts their first ones. Where a
 * button stands is decided by the placement functions called here; the drawing adds the colours
 * and, for the queue, turns rows into queue positions.
 */
#include "kelvo_tui/app/frame/panels.hpp"

#include <algorithm>

#include "kelvo_term/widgets/block.hpp"
#include "kelvo_tui/app/frame/composer_render.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app::frame {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::size_t kLoggedEvents = 6;
constexpr std::size_t kShownAttachments = 3;
constexpr std::size_t kShownQueued = 3;


// Only the top border is set, so a panel gives one row to its title and no columns.
kelvo_term::Block rule(std::string title, const Theme& t) {
  kelvo_term::Block block;
  block.borders(kelvo_term::borders::kTop)
      .border_type(kelvo_term::BorderType::Plain)
      .border_style(fg(t.border))
      .title(Line(Span(std::move(title), fg(t.muted))));
  return block;
}

// Cut to the buffer first, so a rectangle that reaches past it does not index cells that are not
// there.
void clear_panel_cells(kelvo_term::Buffer& buf, Rect area) {
  area = area.intersection(buf.area());
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y).reset();
  }
}

// `word` brings its own leading blank: 2 and " more image" give "2 more images". Zero would stay
// singular, but the callers here pass at least 1.
std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + std::string(word) + (n > 1 ? "s" : "");
}

}  // namespace

kelvo_term::Paragraph event_log_panel(const std::deque<std::string>& recent_events, const Theme& t) {
  std::vector<Line> lines;
  // With 9 events this starts at 3 and shows 3 to 8. The comparison comes before the subtraction
  // because the sizes are unsigned and 4 - 6 would wrap to a huge index.
  const std::size_t first = recent_events.size() > kLoggedEvents ? recent_events.size() - kLoggedEvents : 0;
  for (std::size_t i = first; i < recent_events.size(); ++i) {
    lines.emplace_back(
        std::vector<Span>{Span("• ", fg(t.subtle)), Span(display_safe(recent_events[i]), fg(t.muted))});
  }
  if (lines.empty()) lines.emplace_back(Span("No events yet.", fg(t.muted).add(Modifier::Italic)));
  kelvo_term::Paragraph paragraph{kelvo_term::Text(std::move(lines))};
  paragraph.block(rule(" events ", t));
  return paragraph;
}

kelvo_term::Paragraph attachments_panel(const std::vector<AttachmentRow>& attachments, const Theme& t) {
  std::vector<Line> lines;
  const std::size_t n = attachments.size();
  // With 5 attachments, indices 2 to 4 are shown; the line after the loop counts the 2 earlier
  // ones.
  for (std::size_t i = n > kShownAttachments ? n - kShownAttachments : 0; i < n; ++i) {
    const bool marked = attachments[i].marked;
    // Replaces both colours of a marked row but keeps modifiers, so the bold "image " stays bold.
    auto style = [&](Style base) { return marked ? base.with_fg(t.selection_fg).with_bg(t.selection_bg) : base; };
    std::vector<Span> spans{Span("image ", style(fg(t.accent_soft).add(Modifier::Bold))),
                            Span(display_safe(attachments[i].label), style(fg(t.text)))};
    if (attachments[i].path) spans.emplace_back("  " + display_safe(*attachments[i].path), style(fg(t.muted)));
    // Not passed through `style`, so the highlight ends with the attachment's own text and the
    // hint stands apart from it.
    if (marked) spans.emplace_back("  Backspace again removes it", fg(t.muted).add(Modifier::Italic));
    lines.emplace_back(std::move(spans));
  }
  if (n > kShownAttachments) lines.emplace_back(Span("+" + plural(n - kShownAttachments, " more image"), fg(t.muted)));
  kelvo_term::Paragraph paragraph{kelvo_term::Text(std::move(lines))};
  paragraph.block(rule(" attached images ", t));
  return paragraph;
}

std::vector<ImageRemoveButton> draw_attachment_buttons(kelvo_term::Buffer& buf, Rect band, std::size_t attachments,
                                                       const Theme& t) {
  // Placement depends on the band and the count alone, not on how long the labels are.
  std::vector<ImageRemoveButton> buttons = image_attachment_remove_buttons(band, attachments);
  for (const ImageRemoveButton& button : buttons) {
    // Reset first, so that nothing of the label or of a marked row's highlight stays under "[x]".
    clear_panel_cells(buf, button.area);
    buf.set_stringn(button.area.x, button.area.y, "[x]", button.area.width, fg(t.error).add(Modifier::Bold));
  }
  return buttons;
}

// The heading is there even without prompts, so the panel has at least one line.
kelvo_term::Paragraph queued_inputs_panel(const std::vector<std::string>& prompts, const Theme& t) {
  std::vector<Line> lines;
  lines.emplace_back(std::vector<Span>{Span("Queued follow-up inputs", fg(t.text_strong).add(Modifier::Bold)),
                                       Span("  enter queues while running", fg(t.subtle))});
  // The index given to each line counts within `prompts`, not within the whole queue. Five prompts
  // give three lines and then "↳ ... 2 more queued inputs".
  for (std::size_t i = 0; i < prompts.size() && i < kShownQueued; ++i) {
    lines.push_back(queued_prompt_line(i, prompts[i], t));
  }
  if (prompts.size() > kShownQueued) {
    lines.emplace_back(Span("↳ ... " + plural(prompts.size() - kShownQueued, " more queued input"), fg(t.muted)));
  }
  kelvo_term::Paragraph paragraph{kelvo_term::Text(std::move(lines))};
  paragraph.style(fg(t.text)).wrap({false});
  return paragraph;
}

std::vector<QueuedPromptButton> draw_queued_buttons(kelvo_term::Buffer& buf, Rect band,
                                                    const std::vector<std::size_t>& positions,
                                                    const std::optional<HoveredQueuedButton>& hovered,
                                                    const Theme& t) {
  // The rows returned here index `positions` unchecked below, so they must stay under the size
  // passed in.
  std::vector<QueuedPromptButton> buttons = queued_prompt_buttons(band, positions.size());
  // Taken by reference because `row` is rewritten in the returned buttons: with positions {0, 2,
  // 5}, a button on row 1 leaves with row 2, the prompt's place in the queue.
  for (QueuedPromptButton& button : buttons) {
    // The placement counts rows of the band; the mouse needs the prompt.
    button.row = positions[button.row];
    Style style;
    switch (button.kind) {
      case QueuedPromptButton::Kind::Edit: style = fg(t.subtle); break;
      case QueuedPromptButton::Kind::Steer: style = fg(t.accent_soft).add(Modifier::Bold); break;
      case QueuedPromptButton::Kind::Delete: style = fg(t.error).add(Modifier::Bold); break;
    }
    // Compared after `row` was rewritten, since the hovered pair holds a queue position too.
    // Against the band's row, the highlight would land on another prompt as soon as the shown ones
    // are not the first of the queue.
    if (hovered && hovered->first == button.row && hovered->second == button.kind) style = style.with_bg(t.dialog_key_bg);
    clear_panel_cells(buf, button.area);
    buf.set_stringn(button.area.x, button.area.y, queued_button_label(button.kind), button.area.width, style);
  }
  return buttons;
}

}  // namespace kelvo_tui::app::frame
