// The thread dialog (rename, delete) on the switcher's backdrop: its title,
// the name field and the thread's project, or the doomed thread's title and
// the warning, and the two buttons.
// Its keys go through the switcher's key handling.
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/thread_dialog.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace sw = model::switcher;

// Builds the bare shell; the caller adds the children. The width is the window's less 32, held
// between 240 and 420: a window 400 wide gives 368, one 1000 wide gives 420. thread_dialog_card
// sets a width of its own over this one.
Element dialog_card(const char* id, std::string label, float window_width, const model::ChromeColors& c) {
  Element card = kelvo_ui::div();
  card.id(id)
      .role(kelvo_ui::Role::Dialog)
      .aria_label(std::move(label))
      .w(px(std::min(420.0F, std::max(240.0F, window_width - 32))))
      .flex_col()
      .gap(12)
      .p(16)
      .rounded(12)
      .shadow(kelvo_ui::Shadow::Large)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .text_size(13)
      .occlude()
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       // Only the bubble phase is stopped. By then the card's own children have
                       // been offered the press, so the buttons and the field still work while
                       // nothing behind the card reacts.
                       if (phase == kelvo_ui::DispatchPhase::Bubble) cx.stop_propagation();
                     });
  return card;
}

// Takes over a finished card and lays it, centred across, on a dimmed sheet that fills its parent.
// The sheet swallows left presses and has no handler that closes anything, so a press beside the
// card leaves the dialog open.
Element modal_layer(const char* id, int layer, Element card) {
  Element out = kelvo_ui::div();
  out.id(id)
      .absolute()
      .inset(px(0))
      .deferred(layer)
      .occlude()
      .bg(kelvo_ui::Rgba{0, 0, 0, 0.18F})
      .flex_col()
      .items_center()
      .padding(kelvo_ui::Edges{72, 16, 16, 16})
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase == kelvo_ui::DispatchPhase::Bubble) cx.stop_propagation();
                     })
      .child(std::move(card));
  return out;
}

// The dialog is kept inside switcher_, so it and the switcher can't be open at once, and both use
// the same key path. The flag remove chooses deletion over renaming; thread is moved into the new
// state.
void WorkspaceView::open_thread_dialog(std::uint64_t project, model::Bookmark thread, bool remove,
                                       kelvo_ui::Window& window) {
  // An open switcher, or an earlier dialog, is closed properly before emplace replaces its state.
  if (switcher_) close_switcher();
  switcher_.emplace(sw::open_thread_dialog(ws_, project, std::move(thread), remove));
  ws_.switcher_open = true;
  // A fresh list state, so that no scroll position from an earlier switcher carries over.
  switcher_rows_ = std::make_shared<kelvo_ui::UniformListState>();
  composition_.reset();
  focus_.focus(window);
  finish(window);
}

// Reached from the confirm button. It does nothing without an open switcher, and it relies on the
// model to say whether the dialog can be carried out.
void WorkspaceView::confirm_thread_dialog(kelvo_ui::Window& window) {
  if (!switcher_) return;
  // The request is drawn from the dialog's state, so it has to be taken before close_switcher.
  auto request = sw::confirm_thread_dialog(*switcher_);
  // Without a request the dialog stays open with what was typed, and nothing is sent to the
  // workspace.
  if (!request) {
    finish(window);
    return;
  }
  close_switcher();
  composition_.reset();
  focus_.focus(window);
  // Runs last, when the dialog is already gone and the focus is back with the view. The operation
  // is moved out, so request can't be used for a second call.
  ws_.thread_operation(request->project, request->thread, std::move(request->operation));
  finish(window);
}

// Needs an open dialog: switcher_ and its dialog are read unchecked. The label is also the
// element's id, so two buttons in one card must have different labels.
Element WorkspaceView::thread_dialog_button(std::string label, bool confirm) {
  const model::ChromeColors& c = colors_;
  const sw::ThreadDialog& d = *switcher_->dialog;
  // The delete button's red is the one readable on the dialog's background.
  const model::Rgba ink = confirm && d.read_only()
                              ? model::readable_ink(c.background, model::rgb_hex(0xB42631), model::rgb_hex(0xFF766B))
                              : c.text;
  // Cancel can always be pressed; only the confirm button waits for the model's consent.
  const bool enabled = !confirm || sw::can_confirm(*switcher_);
  // The dialog keeps its own focus among the field and the two buttons. It shows here as a border
  // in the ink colour and as the selected state for a screen reader.
  const bool focused = d.focus == (confirm ? sw::ThreadDialog::Focus::Confirm : sw::ThreadDialog::Focus::Cancel);
  Element b = kelvo_ui::div();
  b.id(kelvo_ui::ElementId(label))
      .role(kelvo_ui::Role::Button)
      .aria_label(label)
      .aria_selected(focused)
      .flex_row()
      .items_center()
      .justify_center()
      .h(px(30))
      .min_w(px(72))
      .px_pad(12)
      .rounded(8)
      .border(1)
      .border_color(ui_color(focused ? ink : c.border))
      .text_color(ui_color(ink))
      .child(kelvo_ui::text(label));
  if (confirm) b.bg(ui_color(model::over(ink, 0.10F, c.background))).font_weight(kelvo_ui::FontWeight::Semibold);
  // Returning here leaves a disabled button with neither hover style nor click handler, so a click
  // on it can't reach confirm_thread_dialog.
  if (!enabled) {
    b.opacity(0.45F).cursor(kelvo_ui::Cursor::Default);
    return b;
  }
  kelvo_ui::StyleRefinement hover;
  // The same ink as the confirm button's resting tint, at 0.17 in place of 0.10. Cancel has no
  // resting tint and gains one only under the pointer.
  hover.background = ui_color(model::over(ink, 0.17F, c.background));
  b.hover(hover).cursor(kelvo_ui::Cursor::PointingHand);
  b.on_click([this, confirm](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
    cx.stop_propagation();
    if (confirm) {
      confirm_thread_dialog(cx.window());
    } else {
      // Cancelling sends no operation: the state is dropped and the focus goes back to the view.
      close_switcher();
      focus_.focus(cx.window());
      finish(cx.window());
    }
  });
  return b;
}

// Rebuilt from switcher_ on each call, and keeps nothing between calls. Like its buttons it needs
// an open dialog. A read-only dialog is the deletion; any other is the rename, with a field.
Element WorkspaceView::thread_dialog_card(kelvo_ui::Window& window) {
  const model::ChromeColors& c = colors_;
  const sw::ThreadDialog& d = *switcher_->dialog;
  const bool rename = !d.read_only();
  const std::string title = rename ? "Rename thread" : "Delete thread?";
  // May be null if the project is gone by now. Only the line naming its target depends on it, and
  // that line is then left out.
  const model::Project* project = ws_.project(d.project);

  Element card = dialog_card("thread-dialog", title, window.size().width, c);
  // Narrower and rounder than the other dialogs; never wider than the window.
  card.w(px(std::min(392.0F, window.size().width))).rounded(16);
  card.child(kelvo_ui::div()
                 .id("thread-dialog-title")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(title)
                 .text_size(15)
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .child(kelvo_ui::text(title)));
  if (rename) {
    const std::string& query = switcher_->query();
    // The two ends are offsets into query. Equal ends mean a plain caret, drawn at end; with start
    // 0 and end 5 the field is shown as selected and has no caret.
    const auto [start, end] = switcher_->selection();
    const bool field_focused = d.focus == sw::ThreadDialog::Focus::Field;
    Element text = kelvo_ui::div();
    text.id("thread-dialog-query").min_w(px(0)).flex_1();
    // The caret while the field takes the keys and nothing is selected.
    const bool caret = field_focused && start == end;
    // The hint is display only: the caret stands before it at 0, and the field's description for a
    // reader stays the empty query.
    if (query.empty()) {
      Element hint = kelvo_ui::text("Thread name").truncate();
      if (caret) hint.caret(0, ui_color(c.text));
      text.text_color(ui_color(c.muted)).child(std::move(hint));
    } else {
      Element shown = kelvo_ui::text(query).truncate();
      if (caret) shown.caret(end, ui_color(c.text));
      text.child(std::move(shown));
      // The selection covers the old title, which typing replaces.
      if (start < end && field_focused) text.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text));
    }
    card.child(kelvo_ui::div()
                   .id("thread-dialog-field")
                   .role(kelvo_ui::Role::TextInput)
                   .aria_label("Thread name")
                   .aria_description(query)
                   .aria_selected(field_focused)
                   .flex_row()
                   .items_center()
                   .h(px(34))
                   .px_pad(8)
                   .rounded(6)
                   .border(1)
                   .border_color(ui_color(field_focused ? c.text : c.border))
                   .cursor(kelvo_ui::Cursor::IBeam)
                   .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                     cx.stop_propagation();
                     // The handler may run after the dialog has closed, so both levels are checked
                     // again before the field is made the target of the keys.
                     if (switcher_ && switcher_->dialog) switcher_->dialog->focus = sw::ThreadDialog::Focus::Field;
                     focus_.focus(cx.window());
                     finish(cx.window());
                   })
                   .child(std::move(text)));
  }
  // Where the thread lives is told only when renaming. The deletion uses the same element id for
  // the thread's title; the two branches exclude each other, so the id occurs once.
  if (rename && project) {
    const std::string where = model::target_label(project->target);
    card.child(kelvo_ui::div()
                   .id("thread-dialog-target")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(where)
                   .text_size(12)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(where).truncate()));
  }
  if (!rename) {
    // Which thread goes: its title, never only its project.
    const std::string name = d.thread.title.empty() ? "Untitled thread" : d.thread.title;
    card.child(kelvo_ui::div()
                   .id("thread-dialog-target")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(name)
                   .min_w(px(0))
                   .font_weight(kelvo_ui::FontWeight::Medium)
                   .child(kelvo_ui::text(name).truncate()));
    const char* warning =
        "This permanently deletes the conversation and its unsent draft. Project files are untouched.";
    card.child(kelvo_ui::div()
                   .id("thread-dialog-warning")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(warning)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(warning)));
  }
  // Cancel comes first and the confirming button last, at the right end. Its label follows the
  // kind of dialog, while the flag true is what makes it confirm.
  card.child(kelvo_ui::div()
                 .flex_row()
                 .justify(kelvo_ui::Justify::End)
                 .gap(8)
                 .child(thread_dialog_button("Cancel", false))
                 .child(thread_dialog_button(rename ? "Save" : "Delete", true)));
  return card;
}

}  // namespace kelvo_desktop::views
