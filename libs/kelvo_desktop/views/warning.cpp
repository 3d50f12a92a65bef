// The warning of a failed user action ("Could not update thread"), over
// everything on a dimmed layer: its message, the failure's text and one "OK"
// button. Warnings that come while one shows wait their turn.
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

// Queues at the back while warning_overlay draws the front, so warnings show in the order they
// were raised.
void WorkspaceView::WarningPrompts::warn(std::string message, std::string detail) {
  view_.warnings_.push_back(Warning{std::move(message), std::move(detail)});
  // render sets window_, so a warning raised before the first frame is only queued, and that frame
  // then draws it.
  if (view_.window_ != nullptr) view_.window_->refresh();
}

void WorkspaceView::dismiss_warning(kelvo_ui::Window& window) {
  // pop_front on an empty queue is undefined, hence the check. With two warnings waiting, the
  // second moves to the front and the refresh in finish draws it.
  if (!warnings_.empty()) warnings_.pop_front();
  // The workspace's key handler is what leads to warning_key, so with the focus there the next
  // waiting warning can be answered from the keyboard too.
  focus_.focus(window);
  finish(window);
}

// key_down asks this before its menus and bindings, and the answer is true for every key, so none
// gets past a shown warning. Shift is not looked at: Shift+Enter dismisses as well.
bool WorkspaceView::warning_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window) {
  const bool plain = !key.modifiers.control && !key.modifiers.alt && !key.modifiers.platform;
  if (plain && (key.key == "enter" || key.key == "escape" || key.key == "space")) dismiss_warning(window);
  return true;
}

std::optional<Element> WorkspaceView::warning_overlay(kelvo_ui::Window& window) {
  if (warnings_.empty()) return std::nullopt;
  const model::ChromeColors& c = colors_;
  // A reference into the queue, good only until the front is popped. The click handler below
  // therefore captures just the view.
  const Warning& shown = warnings_.front();

  Element ok = kelvo_ui::div();
  kelvo_ui::StyleRefinement hover;
  hover.background = ui_color(model::over(c.text, 0.17F, c.background));
  ok.id("warning-ok")
      .role(kelvo_ui::Role::Button)
      .aria_label("OK")
      .aria_selected(true)
      .flex_row()
      .items_center()
      .justify_center()
      .h(px(30))
      .min_w(px(72))
      .px_pad(12)
      .rounded(8)
      .border(1)
      .border_color(ui_color(c.text))
      .bg(ui_color(model::over(c.text, 0.10F, c.background)))
      .font_weight(kelvo_ui::FontWeight::Semibold)
      .hover(hover)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        dismiss_warning(cx.window());
      })
      .child(kelvo_ui::text("OK"));

  Element card = dialog_card("warning", shown.message, window.size().width, c);
  card.aria_description(shown.detail)
      .child(kelvo_ui::div()
                 .id("warning-message")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(shown.message)
                 .text_size(15)
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .child(kelvo_ui::text(shown.message)));
  // Without a detail the card gets no second text element.
  if (!shown.detail.empty()) {
    card.child(kelvo_ui::div()
                   .id("warning-detail")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(shown.detail)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(shown.detail)));
  }
  card.child(kelvo_ui::div().flex_row().justify(kelvo_ui::Justify::End).child(std::move(ok)));

  // Above menu_list at kMenuLayer and menu_backdrop one below it, so an open menu cannot cover the
  // warning.
  return modal_layer("warning-backdrop", kMenuLayer + 20, std::move(card));
}

}  // namespace kelvo_desktop::views
