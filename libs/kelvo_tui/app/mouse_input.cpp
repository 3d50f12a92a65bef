// Mouse events after the input router: each goes to one owner (the modal
// dialogs, links in the timeline, the text selection, then the timeline),
// and a finished drag copies what it marked.
#include <algorithm>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_tui/app/frame/composer_render.hpp"
#include "kelvo_tui/app/panels/browser_launcher.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/workflows/views.hpp"

namespace kelvo_tui::app {

using kelvo_term::MouseButton;
using kelvo_term::MouseEvent;

bool Session::source_copy_active() const {
  return source_copy.mode && source_copy.thread && *source_copy.thread == focused_thread_id();
}

void Session::end_source_copy_elsewhere() {
  if (source_copy.mode && !source_copy_active()) source_copy.mode.reset();
}

void TuiApp::handle_mouse(const MouseEvent& mouse) {
  // Resting on the context counter opens its breakdown; leaving closes it.
  context_hovered = model_context_window && *model_context_window != 0 &&
                    context_counter().hit_test(frame_width, mouse.row, mouse.column);
  if (agent_activity.visible) return;
  // The open tool detail view takes the wheel; nothing reaches the timeline
  // under it.
  adopt_tool_detail();
  if (tool_detail) {
    tool_detail->handle_mouse(mouse.kind, clock->now());
    return;
  }
  if (confirm_dialog || provider_menu_open || workflows::overlay_shown(workflows)) return;
  if (mouse.kind == MouseEvent::Kind::Down && mouse.button == MouseButton::Left) {
    // An attachment's [x]. The areas are the last frame's: they go until the
    // next frame records them again, so a second click removes nothing.
    const auto hit = std::find_if(image_remove_buttons.begin(), image_remove_buttons.end(),
                                  [&](const frame::ImageRemoveButton& b) { return b.area.contains(mouse.column, mouse.row); });
    if (hit != image_remove_buttons.end() && hit->attachment < attachments.size()) {
      const std::size_t index = hit->attachment;
      image_remove_buttons.clear();
      detach_attachment(index);
      return;
    }
  }
  if (handle_transcript_link(mouse)) return;
  if (mouse_selection && handle_mouse_selection(mouse)) return;
  if (!timeline.handle_mouse(mouse)) {
    (void)handle_mouse_selection(mouse);
    return;
  }
  // Wheeling up past the oldest item shown asks for older history.
  if (mouse.kind == MouseEvent::Kind::ScrollUp && timeline.scroll_top() == 0) {
    load_older_resume_history();
  }
  if (timeline.tool_detail()) {
    adopt_tool_detail();
  } else {
    push_event("timeline selected");
  }
}

bool TuiApp::handle_transcript_link(const MouseEvent& mouse) {
  if (roadmap || palette_open || provider_menu_open || shortcuts_open || tool_detail || user_input_dialog ||
      confirm_dialog || claude_view_open() || agent_activity.visible || context_popup_open || source_copy_active()) {
    return false;
  }
  MouseEvent event = mouse;
  // Terminals that report super only as a key of its own still allow
  // super+click.
  if (left_super_held || right_super_held) event.modifiers |= kelvo_term::kSuper;
  const timeline::SharedUrl url = link_hits.clicked(event);
  if (!url) return false;
  mouse_selection.reset();
  try {
    if (url_opener) {
      url_opener(*url);
    } else {
      // Checked: only http, https and mailto links, never an option.
      kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
      if (runtime == nullptr) throw kelvo_base::Error("failed to open " + *url + ": no runtime");
      browser::open_url_detached(*url, runtime->executor());
    }
  } catch (const std::exception& error) {
    push_event(error.what());
  }
  return true;
}

bool TuiApp::handle_mouse_selection(const MouseEvent& mouse) {
  using Kind = MouseEvent::Kind;
  if (mouse.button != MouseButton::Left || (mouse.kind != Kind::Down && mouse.kind != Kind::Drag && mouse.kind != Kind::Up)) {
    return false;
  }
  const mouse_interaction::SelectableLine* line = mouse_interaction::line_at(selectable_lines, mouse.row);
  const auto point = [&] {
    return mouse_interaction::SelectionPoint{mouse.row, mouse_interaction::clamped_column(*line, mouse.column)};
  };
  switch (mouse.kind) {
    case Kind::Down:
      if (line == nullptr) return false;
      mouse_selection = mouse_interaction::MouseSelection{point(), point(), false};
      return true;
    case Kind::Drag:
      // Over a blank row the cursor stays where it last was over text.
      if (line == nullptr) return mouse_selection.has_value();
      if (!mouse_selection) return false;
      mouse_selection->cursor = point();
      mouse_selection->dragged = true;
      return true;
    default: {
      if (!mouse_selection) return false;
      mouse_interaction::MouseSelection selection = *mouse_selection;
      mouse_selection.reset();
      if (line != nullptr) selection.cursor = point();
      if (selection.dragged) {
        if (auto text = mouse_interaction::selected_text(selectable_lines, selection)) {
          start_clipboard_copy(std::move(*text));
        }
      }
      return true;
    }
  }
}

void Session::start_clipboard_copy(std::string text) {
  // A copy already running keeps the clipboard; this text is dropped.
  if (source_copy.job || source_copy.window) return;
  if (features.window_clipboard) {
    // The window has a clipboard of its own; the terminal's programs may
    // not even be installed beside it.
    source_copy.window = WindowCopy{++source_copy.window_ids, std::move(text), source_copy.mode.has_value(),
                                    source_copy.generation, focused_thread_id()};
    return;
  }
  clipboard::start_copy(source_copy.job, std::move(text), source_copy.mode.has_value(), source_copy.generation,
                        focused_thread_id(), clipboard_context);
}

kelvo_base::Task<bool> Session::collect_clipboard_copy() {
  // The indicator goes away by itself: the frame that showed it is stale.
  bool changed = copied_indicator_shown && !copied.visible(clock->now());
  auto taking = clipboard::take_finished(source_copy.job);
  std::optional<clipboard::FinishedCopy> finished = co_await std::move(taking);
  if (!finished) co_return changed;
  report_finished_copy(*finished);
  co_return true;
}

void Session::finish_window_copy(std::uint64_t id, std::optional<std::string> error) {
  if (!source_copy.window || source_copy.window->id != id) return;
  WindowCopy done = std::move(*source_copy.window);
  source_copy.window.reset();
  report_finished_copy(clipboard::FinishedCopy{done.source_copy, done.generation, std::move(done.thread_id),
                                               clipboard::CopyResult{std::move(error)}});
}

void Session::report_finished_copy(const clipboard::FinishedCopy& finished) {
  const clipboard::CopyReport report =
      clipboard::report_copy(finished, focused_thread_id(), source_copy.mode.has_value(), source_copy.generation);
  if (report.discarded) return;
  if (report.close_source_copy) source_copy.mode.reset();
  if (report.arm_copied) copied.arm(clock->now());
  if (report.source_copy_error && source_copy.mode) {
    source_copy.mode->copying = false;
    source_copy.mode->error_line = report.source_copy_error;
  }
  push_event(report.status);
}

void TuiApp::record_selectable_rows(kelvo_term::Buffer& buf, kelvo_term::Rect area) {
  selectable_lines = mouse_interaction::selectable_lines_from_buffer(buf, area);
  if (mouse_selection && mouse_selection->dragged) {
    mouse_interaction::highlight_selection(buf, area, *mouse_selection, theme);
  }
}

void TuiApp::render_copied_indicator(kelvo_term::Buffer& buf, kelvo_term::Rect composer_area) {
  copied_indicator_shown = copied.visible(clock->now());
  if (!copied_indicator_shown) return;
  if (const auto at = frame::copied_helper_area(composer_area)) {
    frame::copied_helper_widget(theme).render(at->intersection(buf.area()), buf);
  }
}

}  // namespace kelvo_tui::app
