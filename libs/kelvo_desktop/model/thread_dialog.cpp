/*
 * Runs the rename and delete dialog for a thread on a switcher page of its own. open_thread_dialog
 * sets it up, dialog_key moves the focus and says what a key means, and confirm_thread_dialog
 * builds the request without carrying it out. The new name lives in the switcher's query.
 */
#include "kelvo_desktop/model/thread_dialog.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::switcher {

namespace {

using Focus = ThreadDialog::Focus;

Focus cycle(const ThreadDialog& d, bool back) {
  // The delete dialog has no field, so both directions just swap the two buttons.
  if (d.read_only()) return d.focus == Focus::Cancel ? Focus::Confirm : Focus::Cancel;
  switch (d.focus) {
    case Focus::Field: return back ? Focus::Confirm : Focus::Cancel;
    case Focus::Cancel: return back ? Focus::Field : Focus::Confirm;
    case Focus::Confirm: break;
  }
  return back ? Focus::Cancel : Focus::Field;
}

// Shift is left out on purpose of the test, as Shift+Tab must still reach cycle() as the way back.
bool bare(const KeyPress& key) { return !key.mods.control && !key.mods.alt && !key.mods.platform; }

}  // namespace

Switcher open_thread_dialog(Workspace& ws, std::uint64_t project, Bookmark thread, bool remove) {
  ws.close_peek();
  if (ws.sidebar_open && ws.window_width < kCompactWidth) ws.toggle_sidebar();
  Switcher s(Page::Dialog);
  ThreadDialog d;
  d.project = project;
  d.mode = remove ? ThreadDialog::Mode::Delete : ThreadDialog::Mode::Rename;
  // Deleting starts on Cancel, so pressing Enter at once closes the dialog and deletes nothing.
  d.focus = remove ? Focus::Cancel : Focus::Field;
  // Must come before the move below, which empties the thread's title.
  if (!remove) s.set_query_selected(thread.title);
  d.thread = std::move(thread);
  s.dialog = std::move(d);
  return s;
}

bool can_confirm(const Switcher& s) {
  if (s.page() != Page::Dialog || !s.dialog) return false;
  return s.dialog->read_only() || !kelvo_base::trim(s.query()).empty();
}

DialogKey dialog_key(Switcher& s, const KeyPress& key) {
  if (s.page() != Page::Dialog || !s.dialog) return DialogKey::Edit;
  ThreadDialog& d = *s.dialog;
  if (key.key == "escape") return DialogKey::Close;
  if (key.key == "tab" && bare(key)) {
    d.focus = cycle(d, key.mods.shift);
    return DialogKey::Consumed;
  }
  if (d.read_only() && bare(key) && (key.key == "left" || key.key == "right")) {
    d.focus = key.key == "left" ? Focus::Cancel : Focus::Confirm;
    return DialogKey::Consumed;
  }
  // Enter confirms from the field too. It does so even for a blank name, which
  // confirm_thread_dialog then turns down.
  if (key.key == "enter") return d.focus == Focus::Cancel ? DialogKey::Close : DialogKey::Confirm;
  // In the field a space is text and goes on to Edit.
  if (key.key == "space" && d.focus != Focus::Field) {
    return d.focus == Focus::Cancel ? DialogKey::Close : DialogKey::Confirm;
  }
  // With a button focused (and always in the read-only delete dialog) the
  // rest goes nowhere; otherwise the field edits.
  if (d.focus != Focus::Field || d.read_only()) return DialogKey::Consumed;
  return DialogKey::Edit;
}

std::optional<DialogRequest> confirm_thread_dialog(const Switcher& s) {
  if (s.page() != Page::Dialog || !s.dialog) return std::nullopt;
  const ThreadDialog& d = *s.dialog;
  if (d.read_only()) return DialogRequest{d.project, d.thread, thread_op::Delete{}};
  // The name is stored trimmed, by the same test can_confirm uses.
  const std::string name(kelvo_base::trim(s.query()));
  if (name.empty()) return std::nullopt;
  return DialogRequest{d.project, d.thread, thread_op::Rename{name}};
}

}  // namespace kelvo_desktop::model::switcher
