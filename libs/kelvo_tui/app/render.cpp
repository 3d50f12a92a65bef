// One frame of the terminal UI: the bands top to bottom (header, timeline,
// panels above the composer, composer, footer), then the modal overlays.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/completion_menus.hpp"
#include "kelvo_tui/app/frame/composer_render.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/layout.hpp"
#include "kelvo_tui/app/frame/panels.hpp"
#include "kelvo_tui/app/frame/welcome.hpp"
#include "kelvo_tui/app/goal_footer.hpp"
#include "kelvo_tui/app/shortcuts.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/panels/remote_actions.hpp"
#include "kelvo_tui/app/roadmap/workspace.hpp"
#include "kelvo_tui/app/workflows/views.hpp"

namespace kelvo_tui::app {

namespace {

using frame::Band;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;


// Paints on the first row of the area only, left-aligned, whatever height the area has; an empty
// area draws nothing.
void draw_line(Line line, Rect area, kelvo_term::Buffer& buf) {
  if (area.empty()) return;
  kelvo_term::detail::draw_line(line, Rect{area.x, area.y, area.width, 1}, kelvo_term::Alignment::Left, buf);
}

// The footer's last fallback for a plan-exit question that carries neither a summary nor any next
// step.
const std::string kPlanExitSubject = "plan exit";

// "Ultra · Agent Swarm", either one alone, or none.
std::optional<std::string> swarm_mode_label(bool ultra, bool swarm) {
  if (ultra && swarm) return "Ultra · Agent Swarm";
  if (ultra) return "Ultra";
  if (swarm) return "Agent Swarm";
  return std::nullopt;
}

// The picker's own label for the model when it has a real one, else the
// catalogue's name, else the id.
std::string model_display_name(const std::vector<pickers::ProviderOption>& options, std::string_view provider,
                               std::string_view model) {
  // Only the first option matching both provider and model counts. If its label is blank or merely
  // repeats the model id, the search stops there and the catalogue is asked, even if a later
  // duplicate has a better label.
  for (const pickers::ProviderOption& option : options) {
    if (option.provider_id != provider || option.model_id != model) continue;
    if (!kelvo_base::trim(option.label).empty() && option.label != model) return option.label;
    break;
  }
  // A null entry means the catalogue does not know the pair, and the bare id is returned, so the
  // caller always has a text to show.
  if (const kelvo_api::catalog::ModelCatalogEntry* entry = kelvo_api::catalog::lookup_provider_model(provider, model)) {
    return std::string(entry->display_name);
  }
  return std::string(model);
}

// Strips spaces, tabs, CR and LF from both ends. For "  high \n" the first kept index is 2 and the
// last is 5, so 4 characters from index 2 are copied. Text made only of such characters gives an
// empty string, which callers use as their test for blank.
std::string trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// The preview pictures over the rows just drawn; an item ends on the row
// its layout recorded.
void draw_image_previews(timeline::TimelineState& timeline, Rect body, std::size_t top, std::string& graphics) {
  const timeline::TimelineRenderCache* cache = timeline.render_cache();
  // Without a render cache, or with one that has no lines, there are no recorded rows to place
  // pictures against.
  if (cache == nullptr || cache->lines.empty()) return;
  timeline.image_previews_mut().draw(body, top,
                                     [cache](std::size_t item) -> std::optional<std::size_t> {
                                       // An item index past the recorded items gets no row instead
                                       // of reading beyond the end of the records.
                                       if (item >= cache->item_records.size()) return std::nullopt;
                                       return cache->item_records[item].last_row;
                                     },
                                     graphics);
}

}  // namespace

// Draws one frame in a fixed order: reset the hit lists, style the composer, measure the bands,
// lay them out, paint each band that got a rectangle, then the overlays. The rectangles saved on
// the way (links, remove buttons, queue buttons, plan counter) describe this frame, so each must
// be refilled or emptied together with the drawing it belongs to.
void TuiApp::render(kelvo_term::Frame& f) {
  kelvo_term::Buffer& buf = f.buffer();
  // The frame's area is cut to the buffer, so the bands laid out from it start from a rectangle
  // the buffer really has.
  const Rect area = f.area().intersection(buf.area());
  // Emptied before the early returns below, so an empty frame or the roadmap view does not keep
  // the previous frame's links and selectable rows.
  link_hits.clear();
  selectable_lines.clear();
  frame_width = area.width;
  last_render_width = area.width;
  if (area.empty()) return;
  // The background goes on first, over the whole area; applied after the bands it would replace
  // the backgrounds they set.
  if (theme.background) buf.set_style(area, Style{}.with_bg(*theme.background));
  // Roadmap mode takes the frame over completely: none of the band code below runs, and the
  // overlays are drawn from its own function.
  if (roadmap) {
    render_roadmap_frame(f, area);
    return;
  }

  // Composer inputs.
  frame::ComposerStyle style;
  style.policy_mode = policy_mode;
  style.theme = theme;
  // Only the very first character counts: "!ls" switches the composer to shell mode, " !ls" with a
  // leading space does not.
  style.shell_mode = !composer.lines().empty() && composer.lines().front().starts_with('!');
  style.mode_label = swarm_mode_label(ultra_mode, agent_swarm_mode);
  style.composer_label = model_display_name(provider_options, provider_id, model_id);
  if (std::string reasoning = trimmed(reasoning_effort); !reasoning.empty()) {
    // Raises the first byte only, so "high" is shown as " — High" after the model name. The cast
    // to unsigned char is needed because toupper is undefined for negative char values.
    reasoning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reasoning[0])));
    style.composer_label += " — " + reasoning;
  }
  std::vector<std::string> hints;
  if (const std::size_t agents = agent_activity.agents.size(); agents != 0) {
    // One agent gives "left: 1 agent", three give "left: 3 agents"; with none the hint is left
    // out. It is pushed before the shortcut hints, so it leads the list.
    hints.push_back("left: " + std::to_string(agents) + (agents == 1 ? " agent" : " agents"));
  }
  // A focused timeline decides the hints even while a turn is running; the running and idle sets
  // apply only when focus is elsewhere.
  for (std::string& hint : shortcuts::composer_hints(
           timeline.focused() ? shortcuts::HintMode::Timeline
                              : (active_turn_id ? shortcuts::HintMode::Running : shortcuts::HintMode::Idle),
           !plan_panel.items.empty())) {
    hints.push_back(std::move(hint));
  }
  // The style is applied before composer_height measures the composer further down, so the
  // measured and the drawn composer are in the same state.
  frame::apply_composer_style(composer, style);

  // Band heights.
  const std::string& target = focused_thread_id();
  // Only prompts visible for the focused thread are counted. The same test picks the rows of the
  // queued band below, so the band's height and its contents agree; the footer's count uses this
  // list too. The pointers stay valid because the queue is not changed while the frame is drawn.
  std::vector<const PendingPrompt*> queued;
  for (const PendingPrompt& p : prompt_queue.prompts) {
    if (visible_for(p, target)) queued.push_back(&p);
  }
  frame::BandHeights heights;
  // The count is capped at 65535 before it is narrowed to 16 bits; without the cap 65536 events
  // would wrap round to a height for 0.
  heights.event_log = frame::event_log_height(
      event_log_shown, static_cast<std::uint16_t>(std::min<std::size_t>(recent_events.size(), 0xFFFF)));
  heights.images = frame::image_attachment_height(attachments.size());
  heights.queued = frame::queued_band_height(queued.size());
  // A hidden plan gets no rows even when it has items.
  heights.plan = plan_panel.visible ? frame::plan_band_height(plan_panel.items.size()) : 0;
  heights.composer = frame::composer_height(composer, area.width);
  heights.workflow_trigger = workflows.trigger_height(composer.text());
  heights.workflow_progress = workflows.progress_height(area.width, area.height);
  using kelvo_api::backend::ui::BackendWidgetPlacement;
  // One budget, taken from the frame height, serves both the height measured here and the widgets
  // rendered later; using different values would let a widget disagree with its band.
  const std::uint16_t widget_budget = frame::backend_widget_limit(area.height);
  heights.backend_above = backend_ui.widget_height(BackendWidgetPlacement::AboveEditor, widget_budget);
  heights.backend_below = backend_ui.widget_height(BackendWidgetPlacement::BelowEditor, widget_budget);
  // The menus are read once and the same object is used for the heights here and for the drawing
  // near the end of the frame.
  const frame::CompletionMenus menus = frame::CompletionMenus::read(*this);
  // Has to come before layout_frame, which turns the finished heights into rectangles; a height
  // set after it would have no effect on this frame.
  menus.set_heights(heights);
  const frame::FrameLayout layout = frame::layout_frame(area, heights);

  // Band 1: header.
  if (const auto& r = layout[Band::Header]; r && !r->empty()) {
    std::vector<Span> left{
        Span(" kelvo", fg(theme.accent).add(Modifier::Bold)),
        Span("  " + model_ref_label(agent_backend_id(agent_backend), provider_id, model_id), fg(theme.text)),
        Span("  reasoning " + reasoning_effort, fg(theme.muted)),
        Span("  thread " + short_id(thread_id), fg(theme.muted))};
    // The label passes through display_safe before it reaches the cells, as the other free text in
    // the header and footer does not come from fixed strings here.
    if (auto label = team.focused_label()) {
      left.emplace_back("  " + frame::display_safe(*label), fg(theme.accent_soft).add(Modifier::Bold));
    }
    std::vector<Span> right;
    if (active_turn_id) {
      right.emplace_back(short_id(*active_turn_id), fg(theme.tool_secondary).add(Modifier::Bold));
    } else {
      right.emplace_back("idle", fg(theme.muted));
    }
    // The context counter ends the line: the mouse looks for it there.
    if (model_context_window && *model_context_window != 0) {
      right.emplace_back(" ", fg(theme.text));
      for (Span& span : context_counter().spans(theme)) right.push_back(std::move(span));
    }
    draw_line(frame::line_with_gap(std::move(left), std::move(right), r->width, fg(theme.text)), *r, buf);
  }

  // Band 2: timeline, or the welcome screen over it.
  const bool modal = palette_open || provider_menu_open || shortcuts_open || context_popup_open || claude_view_open() ||
                     agent_activity.visible || confirm_dialog || user_input_dialog || tool_detail ||
                     timeline.tool_detail() || workflows::overlay_shown(workflows) || chrome_panel ||
                     plugin_browser || review_panel;
  // Emptied outside the test for the timeline band, so a frame without that band does not resend
  // the last frame's pictures.
  frame_graphics.clear();
  // Pictures float over the cells: anything covering the timeline hides them.
  timeline.set_image_previews_visible(!modal && !show_welcome());
  if (const auto& body = layout[Band::Timeline]; body && !body->empty()) {
    // Start-up notices before the first prompt go below the logo; where
    // there is no room for both, the notices win.
    bool logo = show_welcome();
    // Starts as the whole band and shrinks to the rows below the logo only when both logo and
    // notices are shown.
    kelvo_term::Rect text_area = *body;
    if (logo && !timeline.items().empty()) {
      if (const std::optional<kelvo_term::Rect> below = frame::rows_below_welcome(*body)) {
        text_area = *below;
      } else {
        logo = false;
      }
    }
    {
      // The order matters: the timeline is laid out for text_area, its rows are painted, and only
      // then are pictures placed, links extracted and rows recorded, since the last two take the
      // painted buffer. All of them must get the same text_area, or hits would land on the wrong
      // cells.
      timeline::TimelineFrame drawn = timeline.render_with_links(text_area, theme, status_frame);
      frame::draw_wrapped_rows(drawn.text, text_area, drawn.window_scroll, buf);
      draw_image_previews(timeline, text_area, drawn.top, frame_graphics);
      if (drawn.links) drawn.links->extract(buf, text_area, link_hits);
      record_selectable_rows(buf, text_area);
    }
    // Drawn after the selectable rows are recorded and given the full band, since it works out its
    // own place there; text_area was already kept clear of it.
    if (logo) frame::render_welcome(welcome, buf, *body, theme, status_frame);
    // No click may reach a link hidden under a pop-up.
    if (modal) link_hits.clear();
  }

  // Band 3: the recent status messages.
  if (const auto& r = layout[Band::EventLog]; r && !r->empty()) frame::event_log_panel(recent_events, theme).render(*r, buf);

  // Band 4: the attachments and their remove buttons.
  image_remove_buttons.clear();
  if (const auto& r = layout[Band::Images]; r && !r->empty()) {
    std::vector<frame::AttachmentRow> rows;
    for (const PromptAttachment& a : attachments) {
      // Only a file attachment passes its path to the row; the other kinds show their label alone.
      rows.push_back({a.label(), a.kind == PromptAttachment::Kind::File ? std::optional(a.path.string()) : std::nullopt});
    }
    // The mark always belongs to the last attachment, which is the last row because rows follow
    // the attachments' order.
    if (attachment_mark_holds()) rows.back().marked = true;
    frame::attachments_panel(rows, theme).render(*r, buf);
    image_remove_buttons = frame::draw_attachment_buttons(buf, *r, attachments.size(), theme);
  }

  // Band 5: the follow-up prompts queued for the targeted thread.
  queued_prompt_hits.clear();
  if (const auto& r = layout[Band::Queued]; r && !r->empty()) {
    std::vector<std::string> texts;
    std::vector<std::size_t> positions;
    // The buttons act on queue positions, which count every thread's prompts.
    for (std::size_t i = 0; i < prompt_queue.prompts.size(); ++i) {
      // Texts and positions grow together, so row n's buttons act on positions[n]. With a queue
      // holding another thread's prompt followed by two of this one, the rows are 0 and 1 but the
      // positions are 1 and 2.
      if (!visible_for(prompt_queue.prompts[i], target)) continue;
      texts.push_back(prompt_queue.prompts[i].display);
      positions.push_back(i);
    }
    frame::queued_inputs_panel(texts, theme).render(*r, buf);
    queued_prompt_hits = frame::draw_queued_buttons(buf, *r, positions, hovered_queued_button, theme);
  } else {
    // With no queued band there is no button under the mouse, so an old hover must not light one
    // up when the band returns.
    hovered_queued_button.reset();
  }

  // Band 6: the model's plan.
  if (const auto& r = layout[Band::Plan]; r && !r->empty()) render_plan_panel(plan_panel.items, theme).render(*r, buf);

  // Band 7: the suggestion to plan the composer text as a workflow.
  if (const auto& r = layout[Band::WorkflowTrigger]; r && !r->empty()) workflows::trigger_line(theme).render(*r, buf);

  // Band 11: the composer; the terminal cursor stays hidden under a dialog.
  plan_counter_hit_area.reset();
  if (const auto& r = layout[Band::Composer]; r) {
    // The last argument is false while a pop-up is open.
    frame::render_composer(f, *r, composer, style, hints, !modal);
    render_copied_indicator(buf, *r);
    if (voice.transcribing && r->width >= 1) {
      const std::uint16_t w = std::min<std::uint16_t>(r->width, 20);
      // Leaves two cells free at the right edge when there is room. At width 80 the label is 20
      // wide and starts 58 cells in, ending before the last two; at width 22 or less it starts at
      // the left edge, because the unsigned subtraction is done only when the width exceeds w + 2.
      const std::uint16_t x = static_cast<std::uint16_t>(r->x + (r->width > w + 2 ? r->width - w - 2 : 0));
      const Rect v = Rect{x, r->y, w, 1}.intersection(buf.area());
      // The composer has already painted this row, so its cells are cleared first; otherwise old
      // characters could show through wherever the label leaves a cell untouched.
      for (std::uint16_t cx = v.x; cx < v.right(); ++cx) buf.at(cx, v.y).reset();
      frame::voice_transcribing_widget(theme, working_spinner_from_config(spinner_name), status_frame).render(v, buf);
    }
    if (const std::optional<Rect> counter = plan_counter_area(*r, plan_panel.items)) {
      plan_counter_hit_area = counter;
      // The counter's line is one cell wider than its hit area; drawn cut,
      // it would lose its closing bar.
      const Rect drawn = Rect{counter->x, counter->y, static_cast<std::uint16_t>(counter->width + 1), 1}.intersection(buf.area());
      render_plan_counter(plan_panel.items, theme).render(drawn, buf);
    }
  }

  // Bands 10 and 12: the backend's widgets around the composer.
  for (const auto& [band, placement] : {std::pair{Band::BackendAbove, BackendWidgetPlacement::AboveEditor},
                                        std::pair{Band::BackendBelow, BackendWidgetPlacement::BelowEditor}}) {
    if (const auto& r = layout[band]; r && !r->empty()) {
      backend_ui.widget(placement, theme, widget_budget).first.render(*r, buf);
    }
  }

  // Band 13: the live progress of a workflow run.
  if (const auto& r = layout[Band::WorkflowProgress]; r && !r->empty()) {
    workflows::progress_panel(workflows, *r, theme).render(*r, buf);
  }

  // Bands 8, 9, 14 and 15: the completion menus and the mention popup.
  menus.render(layout, buf, theme);

  // Band 16: footer.
  if (const auto& r = layout[Band::Footer]; r && !r->empty()) {
    std::vector<Span> spans;
    std::string tail;
    if (!active_turn_id) {
      // Without a running turn the footer says "ready", or gives the queue's status if prompts are
      // waiting for this thread.
      spans.emplace_back(queued.empty() ? std::string(" ready") : " " + queue_status(queued.size()), fg(theme.subtle));
    } else if (progress.current == TerminalProgress::Approval || progress.current == TerminalProgress::Question) {
      // The turn waits on the user: no spinner, and the clock stands still.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(turn_timer.elapsed(clock->now()));
      const bool approval = progress.current == TerminalProgress::Approval;
      spans.emplace_back(approval ? " • Awaiting approval" : " • Awaiting answer",
                         fg(theme.accent).add(Modifier::Bold));
      spans.emplace_back(" (" + format_working_elapsed(elapsed) + " - answer the prompt above)", fg(theme.muted));
      if (!queued.empty()) tail = "  " + queue_status(queued.size());
    } else {
      // One clock reading serves both the turn's elapsed time and the time since the answer. The
      // activity is the first that applies: a recovery note, tools starting, the finishing text,
      // the reasoning summary, the reasoning heading, then a default. An open compaction note
      // suppresses the finishing text, yet a summary or heading still comes before "Compacting
      // context".
      const Instant now = clock->now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(turn_timer.elapsed(now));
      std::string activity = working_status.recovery_note    ? *working_status.recovery_note
                             : working_status.tools_starting ? *working_status.tools_starting
                             : working_status.answered_at && !compaction_note_open
                                 ? finishing_activity(now - *working_status.answered_at)
                             : working_status.reasoning_summary ? *working_status.reasoning_summary
                             : working_status.reasoning_heading ? *working_status.reasoning_heading
                             : compaction_note_open             ? std::string("Compacting context")
                                                                : std::string("Working");
      spans.emplace_back(" " + padded_spinner_frame(working_spinner_from_config(spinner_name), status_frame) + " ",
                         fg(theme.tool_secondary).add(Modifier::Bold));
      for (Span& span : working_status_spans(frame::display_safe(activity), status_frame, theme)) {
        spans.push_back(std::move(span));
      }
      spans.emplace_back(" (" + format_working_elapsed(elapsed) + " - esc to interrupt)", fg(theme.muted));
      if (!queued.empty()) tail = "  " + queue_status(queued.size());
    }
    if (auto queue_line = backend_ui.queue_line(active_turn_id)) tail += "  " + *queue_line;
    if (plan_exit) {
      // The plan's summary is preferred, then its first next step, then the fixed text; front() is
      // reached only when the list is not empty.
      const std::string& subject = plan_exit->plan_summary ? *plan_exit->plan_summary
                                   : !plan_exit->next_steps.empty() ? plan_exit->next_steps.front()
                                                                    : kPlanExitSubject;
      // The subject is made displayable first and cut to 36 afterwards, so the limit applies to
      // the text as shown and leaves room for the rest of the row.
      tail += "  exit plan? y approve / n reject: " + frame::truncate(frame::display_safe(subject), 36);
    }
    if (std::optional<std::string> hint = voice.footer_hint(trimmed(composer.text()).empty())) tail += *hint;
    if (roadmap) tail += "  roadmap:" + frame::display_safe(roadmap->state.label());
    if (goal) tail += "  goal:" + goal_footer_label(*goal);
    // Two entries at most, in key order: the footer is one row.
    std::size_t shown_statuses = 0;
    for (const auto& [key, text] : backend_ui.statuses) {
      // The counter is compared before it is raised: 0 and 1 let an entry through, and the third
      // entry ends the loop.
      if (shown_statuses++ == 2) break;
      tail += "  " + text;
    }
    // The tail is one span behind the activity, so whatever was appended to it shares the subtle
    // colour; an empty tail adds no span.
    if (!tail.empty()) spans.emplace_back(std::move(tail), fg(theme.subtle));
    draw_line(Line(std::move(spans)), *r, buf);
  }

  render_overlays(f, area);
  // Hyperlink sequences go into the buffer after all drawing. Under a pop-up the timeline's links
  // were dropped above, so they are not encoded either.
  link_hits.encode_osc8(buf);
}

// Roadmap mode gives the whole frame to its workspace; the conversation's
// rows show in the activity pane, the dialogs over it all.
void TuiApp::render_roadmap_frame(kelvo_term::Frame& f, kelvo_term::Rect area) {
  // The caller returns right after this function, so the pictures left from an earlier
  // conversation frame have to be dropped here.
  frame_graphics.clear();
  timeline.set_image_previews_visible(false);
  roadmap::WorkspaceStatus status;
  status.model = model_id;
  status.running = active_turn_id.has_value();
  // The activity is set only while a turn runs, and is simpler than the footer's: compaction or
  // plain work.
  if (status.running) status.activity = compaction_note_open ? "Compacting context" : "Working";
  status.spinner = trimmed(padded_spinner_frame(working_spinner_from_config(spinner_name), status_frame));
  status.now = kelvo_base::DateTime::from_time_point(clock->wall_now());
  roadmap::ActivityText activity;
  {
    // The timeline is laid out for the pane's inner area, so its lines wrap to the pane and not to
    // the full frame. The links it returns are not extracted, which leaves link_hits empty in this
    // mode.
    timeline::TimelineFrame drawn = timeline.render_with_links(roadmap::activity_inner_area(area), theme, status_frame);
    activity.lines = std::move(drawn.text);
    // The same scroll offset the normal view hands to draw_wrapped_rows; without it the pane would
    // not know where the visible window starts in the lines.
    activity.skip = drawn.window_scroll;
  }
  roadmap::render_roadmap_workspace(f.buffer(), area, roadmap->state, theme, status, activity);
  render_overlays(f, area);
}

// Shared by the normal and the roadmap frame. The calls are a stacking order: each overlay paints
// over the ones before it, so the confirm and question dialogs cover the panels and the shortcuts
// dialog covers everything. Moving a call changes what the user sees on top.
void TuiApp::render_overlays(kelvo_term::Frame& f, kelvo_term::Rect area) {
  kelvo_term::Buffer& buf = f.buffer();
  render_source_copy_overlay(buf, area);
  // Must run before the test on the next line, which reads tool_detail.
  adopt_tool_detail();
  if (tool_detail) render_tool_detail_modal(buf, area, *tool_detail, theme);
  if (agent_activity.visible) agent_activity.render(buf, area, theme, status_frame);
  // The approval's key guard runs from when it is first on screen.
  if (workflows.pending_approval) workflows.mark_approval_shown(clock->now());
  workflows::render_overlay(workflows, buf, area, theme);
  if (palette_open) render_palette_overlay(buf, area);
  if (provider_menu_open) render_provider_popup(buf, area);
  // The same condition on the window size as the header's counter, so a missing or zero size
  // brings up neither the counter nor its pop-up.
  if (context_hovered && model_context_window && *model_context_window != 0) {
    render_context_window_popup(buf, area, context_counter(), context_breakdown, theme);
  }
  // The remote snapshot is taken anew for each frame in which the panel is open, so the panel
  // shows the state at drawing time.
  if (chrome_panel) chrome::render_chrome_panel(buf, area, *chrome_panel, remote::current_snapshot(*this), theme);
  if (plugin_browser) plugins::render_plugin_browser(buf, area, *plugin_browser, theme);
  if (review_panel) render_review_panel(buf, area, *review_panel, theme);
  if (claude_code_menu) claude_code_menu->render(buf, area, theme);
  if (confirm_dialog) frame::render_confirm_dialog(buf, area, *confirm_dialog, theme);
  if (user_input_dialog) frame::render_user_input_dialog(buf, area, *user_input_dialog, theme);
  if (shortcuts_open) shortcuts::render_shortcuts_dialog(buf, area, theme, keymap);
}

}  // namespace kelvo_tui::app
