// Source copy mode in the application: opening it on the targeted thread,
// its keys, its overlay, and the "/copy" command that opens it.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/source_copy.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

void Session::begin_source_copy() {
  if (source_copy.job) {
    push_event("A clipboard copy is still in progress.");
    return;
  }
  SourceCopyMode fresh;
  source_copy::sync_with_timeline(fresh, timeline);
  if (fresh.targets().empty()) {
    push_event("No assistant response to copy yet.");
    return;
  }
  ++source_copy.generation;
  source_copy.thread = focused_thread_id();
  source_copy.mode = std::move(fresh);
}

bool Session::handle_source_copy_key(const kelvo_term::KeyEvent& key) {
  return run_source_copy_operation([&](SourceCopyMode& mode) { return mode.handle_key(key); });
}

bool Session::run_source_copy_operation(const std::function<SourceCopyKeyResult(SourceCopyMode&)>& operation) {
  if (!source_copy.mode) return false;
  if (!source_copy_active()) {
    // The UI turned to another thread: the mode is gone and the key goes on.
    source_copy.mode.reset();
    return false;
  }
  SourceCopyMode& mode = *source_copy.mode;
  source_copy::sync_with_timeline(mode, timeline);
  switch (operation(mode)) {
    case SourceCopyKeyResult::Continue:
      return true;
    case SourceCopyKeyResult::Close:
      source_copy.mode.reset();
      return true;
    case SourceCopyKeyResult::Copy:
      // A copy still running would drop this one and leave the mode
      // waiting for a result that never comes.
      if (const auto text = mode.selected_text(); text && !source_copy.job && !source_copy.window) {
        mode.copying = true;
        mode.error_line.reset();
        start_clipboard_copy(std::string(*text));
      }
      return true;
  }
  return true;
}

bool Session::take_copy_command() {
  if (kelvo_base::trim(composer.text()) != "/copy") return false;
  composer = kelvo_term::TextArea();
  begin_source_copy();
  return true;
}

void TuiApp::render_source_copy_overlay(kelvo_term::Buffer& buf, kelvo_term::Rect area) {
  if (!source_copy.mode) return;
  if (!source_copy_active()) {
    source_copy.mode.reset();
    return;
  }
  source_copy::sync_with_timeline(*source_copy.mode, timeline);
  source_copy::render_source_copy_mode(buf, area, *source_copy.mode, theme);
}

}  // namespace kelvo_tui::app
