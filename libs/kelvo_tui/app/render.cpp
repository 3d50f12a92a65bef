// One frame of the terminal UI: the bands top to bottom (header, timeline,
// panels above the composer, composer, footer), then the modal overlays.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/composer_render.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/frame/layout.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"

namespace kelvo_tui::app {

namespace {

using frame::Band;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

Style fg(kelvo_term::Color c) { return Style{}.with_fg(c); }

// Draws timeline lines into `area`, each line cut into rows of exactly the
// area's width (the row count the timeline layout assumes), skipping the
// first `skip` rows.
void draw_timeline_lines(const std::vector<Line>& lines, Rect area, std::size_t skip, kelvo_term::Buffer& buf) {
  std::vector<kelvo_term::detail::GraphemeInfo> graphemes;
  std::size_t row = 0;
  const std::size_t width = std::max<std::uint16_t>(area.width, 1);
  for (const auto& line : lines) {
    graphemes.clear();
    kelvo_term::detail::collect_graphemes(line, graphemes);
    std::uint32_t begin = 0;
    do {
      std::uint32_t end = begin;
      std::size_t used = 0;
      while (end < graphemes.size() && used + graphemes[end].width <= width) used += graphemes[end++].width;
      if (end == begin && end < graphemes.size()) ++end;  // a grapheme wider than the area
      if (row >= skip) {
        const std::size_t y = area.y + (row - skip);
        if (y >= area.bottom()) return;
        kelvo_term::detail::draw_graphemes(line, graphemes, begin, end, area.x, static_cast<std::uint16_t>(y),
                                           area.width, buf);
      }
      ++row;
      begin = end;
    } while (begin < graphemes.size());
  }
}

void draw_line(Line line, Rect area, kelvo_term::Buffer& buf) {
  if (area.empty()) return;
  kelvo_term::detail::draw_line(line, Rect{area.x, area.y, area.width, 1}, kelvo_term::Alignment::Left, buf);
}

std::string trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// "12s", "3m 04s", "1h 02m 03s".
std::string format_working_elapsed(std::chrono::seconds elapsed) {
  const auto total = std::max<std::int64_t>(elapsed.count(), 0);
  const std::int64_t h = total / 3600;
  const std::int64_t m = total / 60 % 60;
  const std::int64_t s = total % 60;
  auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (h > 0) return std::to_string(h) + "h " + two(m) + "m " + two(s) + "s";
  if (m > 0) return std::to_string(m) + "m " + two(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace

void TuiApp::render(kelvo_term::Frame& f) {
  kelvo_term::Buffer& buf = f.buffer();
  const Rect area = f.area().intersection(buf.area());
  link_hits.clear();
  frame_width = area.width;
  last_render_width = area.width;
  if (area.empty()) return;
  if (theme.background) buf.set_style(area, Style{}.with_bg(*theme.background));

  // Composer inputs.
  frame::ComposerStyle style;
  style.policy_mode = policy_mode;
  style.theme = theme;
  style.shell_mode = !composer.lines().empty() && composer.lines().front().starts_with('!');
  style.composer_label = model_id;
  if (std::string reasoning = trimmed(reasoning_effort); !reasoning.empty()) {
    reasoning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reasoning[0])));
    style.composer_label += " — " + reasoning;
  }
  std::vector<std::string> hints{"? shortcuts"};
  if (timeline.focused()) {
    hints.emplace_back("j/k navigate");
    hints.emplace_back("enter expand");
  } else if (active_turn_id) {
    hints.emplace_back("tab queue");
  }
  frame::apply_composer_style(composer, style);

  // Band heights.
  const std::string& target = focused_thread_id();
  std::vector<const PendingPrompt*> queued;
  for (const PendingPrompt& p : prompt_queue.prompts) {
    if (visible_for(p, target)) queued.push_back(&p);
  }
  frame::BandHeights heights;
  heights.event_log = frame::event_log_height(
      event_log_shown, static_cast<std::uint16_t>(std::min<std::size_t>(recent_events.size(), 0xFFFF)));
  heights.images = frame::image_attachment_height(attachments);
  heights.queued = frame::queued_band_height(queued.size());
  heights.composer = frame::composer_height(composer, area.width);
  const frame::FrameLayout layout = frame::layout_frame(area, heights);

  // Band 1: header.
  if (const auto& r = layout[Band::Header]; r && !r->empty()) {
    std::vector<Span> left{
        Span(" kelvo", fg(theme.accent).add(Modifier::Bold)),
        Span("  " + model_ref_label(agent_backend_id(agent_backend), provider_id, model_id), fg(theme.text)),
        Span("  reasoning " + reasoning_effort, fg(theme.muted)),
        Span("  thread " + short_id(thread_id), fg(theme.muted))};
    if (auto label = team.focused_label()) {
      left.emplace_back("  " + frame::display_safe(*label), fg(theme.accent_soft).add(Modifier::Bold));
    }
    std::vector<Span> right;
    if (active_turn_id) {
      right.emplace_back(short_id(*active_turn_id), fg(theme.tool_secondary).add(Modifier::Bold));
    } else {
      right.emplace_back("idle", fg(theme.muted));
    }
    draw_line(frame::line_with_gap(std::move(left), std::move(right), r->width, fg(theme.text)), *r, buf);
  }

  // Band 2: timeline, or the welcome screen over it.
  const bool modal = palette_open || provider_menu_open || shortcuts_open || context_popup_open || claude_view_open ||
                     agent_activity.visible || confirm_dialog || user_input_dialog;
  if (const auto& body = layout[Band::Timeline]; body && !body->empty()) {
    if (show_welcome()) {
      const std::optional<std::filesystem::path> local = project_root.local_dir();
      const std::string lines[] = {
          "Welcome to Kelvo",
          local ? "Project: " + local->string() : std::string(),
          "Type a prompt below. Ctrl+C on an empty prompt or Ctrl+D leaves.",
      };
      std::uint16_t row = static_cast<std::uint16_t>(body->y + std::min<std::uint16_t>(1, body->height - 1));
      for (const std::string& line : lines) {
        if (row >= body->bottom()) break;
        const Style s = &line == &lines[0] ? fg(theme.accent).add(Modifier::Bold) : fg(theme.text);
        buf.set_stringn(static_cast<std::uint16_t>(body->x + 2), row, line, body->width > 2 ? body->width - 2 : 0, s);
        ++row;
      }
    } else {
      timeline::TimelineFrame drawn = timeline.render_with_links(*body, theme, status_frame);
      draw_timeline_lines(drawn.text, *body, drawn.window_scroll, buf);
      if (drawn.links) drawn.links->extract(buf, *body, link_hits);
    }
    // No click may reach a link hidden under a pop-up.
    if (modal) link_hits.clear();
  }

  // Band 3: the recent status messages.
  if (const auto& r = layout[Band::EventLog]; r && !r->empty()) {
    kelvo_term::Block block;
    block.borders(kelvo_term::borders::kTop | kelvo_term::borders::kBottom)
        .border_style(fg(theme.border))
        .title(Line(Span(" events ", fg(theme.muted))));
    block.render(*r, buf);
    const Rect inner = block.inner(*r);
    const std::size_t shown = std::min<std::size_t>(recent_events.size(), inner.height);
    for (std::size_t i = 0; i < shown; ++i) {
      const std::string& line = recent_events[recent_events.size() - shown + i];
      buf.set_stringn(inner.x, static_cast<std::uint16_t>(inner.y + i), " " + frame::display_safe(line), inner.width,
                      fg(theme.muted));
    }
  }

  // Band 4: the attached images and their remove buttons.
  image_remove_buttons.clear();
  if (const auto& r = layout[Band::Images]; r && !r->empty()) {
    buf.set_stringn(r->x, r->y, " attached images: " + std::to_string(attachments), r->width, fg(theme.muted));
    image_remove_buttons = frame::image_attachment_remove_buttons(*r, attachments);
    for (const auto& b : image_remove_buttons) {
      buf.set_stringn(static_cast<std::uint16_t>(r->x + 1), b.area.y, "image " + std::to_string(b.attachment + 1),
                      r->width > 1 ? r->width - 1u : 0u, fg(theme.text));
      buf.set_stringn(b.area.x, b.area.y, "[x]", b.area.width, fg(theme.muted));
    }
  }

  // Band 5: the follow-up prompts queued for the targeted thread.
  queued_prompt_hits.clear();
  if (const auto& r = layout[Band::Queued]; r && !r->empty()) {
    buf.set_stringn(r->x, r->y, " " + queue_status(queued.size()), r->width, fg(theme.subtle));
    for (std::size_t i = 0; i < 3 && i < queued.size() && r->y + 1 + i < r->bottom(); ++i) {
      draw_line(frame::queued_prompt_line(i, queued[i]->display, theme),
                Rect{static_cast<std::uint16_t>(r->x + 1), static_cast<std::uint16_t>(r->y + 1 + i),
                     static_cast<std::uint16_t>(r->width > 1 ? r->width - 1 : 0), 1},
                buf);
    }
    if (queued.size() > 3 && r->height >= 5) {
      buf.set_stringn(static_cast<std::uint16_t>(r->x + 1), static_cast<std::uint16_t>(r->y + 4),
                      "… " + std::to_string(queued.size() - 3) + " more", r->width > 1 ? r->width - 1u : 0u,
                      fg(theme.subtle));
    }
    queued_prompt_hits = frame::queued_prompt_buttons(*r, queued.size());
    for (const auto& b : queued_prompt_hits) {
      buf.set_stringn(b.area.x, b.area.y, frame::queued_button_label(b.kind), b.area.width, fg(theme.accent));
    }
  }

  // Band 11: the composer; the terminal cursor stays hidden under a dialog.
  plan_counter_hit_area.reset();
  if (const auto& r = layout[Band::Composer]; r) {
    frame::render_composer(f, *r, composer, style, hints, !modal);
    if (voice.transcribing && r->width >= 1) {
      const std::uint16_t w = std::min<std::uint16_t>(r->width, 20);
      const std::uint16_t x = static_cast<std::uint16_t>(r->x + (r->width > w + 2 ? r->width - w - 2 : 0));
      const Rect v = Rect{x, r->y, w, 1}.intersection(buf.area());
      for (std::uint16_t cx = v.x; cx < v.right(); ++cx) buf.at(cx, v.y).reset();
      frame::voice_transcribing_widget(theme, working_spinner_from_config(spinner_name), status_frame).render(v, buf);
    }
  }

  // Band 16: footer.
  if (const auto& r = layout[Band::Footer]; r && !r->empty()) {
    std::vector<Span> spans;
    std::string tail;
    if (!active_turn_id) {
      spans.emplace_back(queued.empty() ? std::string(" ready") : " " + queue_status(queued.size()), fg(theme.subtle));
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(turn_timer.elapsed(clock->now()));
      std::string activity = working_status.recovery_note       ? *working_status.recovery_note
                             : working_status.reasoning_summary ? *working_status.reasoning_summary
                             : working_status.reasoning_heading ? *working_status.reasoning_heading
                             : compaction_note_open             ? std::string("Compacting context")
                                                                : std::string("Working");
      spans.emplace_back(" " + padded_spinner_frame(working_spinner_from_config(spinner_name), status_frame) + " ",
                         fg(theme.tool_secondary).add(Modifier::Bold));
      spans.emplace_back(frame::display_safe(activity), fg(theme.working));
      spans.emplace_back(" (" + format_working_elapsed(elapsed) + " - esc to interrupt)", fg(theme.muted));
      if (!queued.empty()) tail = "  " + queue_status(queued.size());
    }
    if (!tail.empty()) spans.emplace_back(std::move(tail), fg(theme.subtle));
    draw_line(Line(std::move(spans)), *r, buf);
  }

  render_overlays(f, area);
  link_hits.encode_osc8(buf);
}

void TuiApp::render_overlays(kelvo_term::Frame& f, kelvo_term::Rect area) {
  kelvo_term::Buffer& buf = f.buffer();
  if (confirm_dialog) frame::render_confirm_dialog(buf, area, *confirm_dialog, theme);
  if (user_input_dialog) frame::render_user_input_dialog(buf, area, *user_input_dialog, theme);
  if (shortcuts_open) frame::render_shortcuts_dialog(buf, area, theme);
}

}  // namespace kelvo_tui::app
