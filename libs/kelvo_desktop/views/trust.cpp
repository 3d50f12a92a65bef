// The question whether a project folder's hooks file may run its commands,
// over everything below a warning: the file named, "Trust this folder" and
// "Not now". Modal and one folder at a time; "Not now" is chosen until the
// user moves to the other button, as the terminal's [y/N] is.
#include <utility>

#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

// Keys and button clicks both end here. The choice goes back to false before the answer is handed
// on, so a question shown next starts on "Not now" even if this one was answered with "Trust this
// folder". Focus then returns to the workspace's own handle.
void WorkspaceView::answer_trust(bool trusted, kelvo_ui::Window& window) {
  trust_choice_ = false;
  ws_.trust.answer(trusted);
  focus_.focus(window);
  finish(window);
}

// Returns true on every path, so the caller sees even keys with no effect here as handled.
bool WorkspaceView::trust_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window) {
  const bool plain = !key.modifiers.control && !key.modifiers.alt && !key.modifiers.platform;
  // Chords with control, alt or platform are swallowed without effect. Shift is not tested, so
  // shift-tab flips the choice as tab does.
  if (!plain) return true;
  if (key.key == "tab" || key.key == "left" || key.key == "right") {
    // With two buttons, each of these keys is the same flip: left on "Not now" goes to "Trust this
    // folder" too, and a second press comes back.
    trust_choice_ = !trust_choice_;
    finish(window);
  } else if (key.key == "enter" || key.key == "space") {
    // Answers with the highlighted button, so enter on an untouched question refuses.
    answer_trust(trust_choice_, window);
  } else if (key.key == "escape") {
    // Escape refuses whichever button is highlighted.
    answer_trust(false, window);
  }
  return true;
}

std::optional<Element> WorkspaceView::trust_overlay(kelvo_ui::Window& window) {
  // The front question is read afresh on each call; with none waiting there is no overlay at all.
  const model::TrustQuestion* shown = ws_.trust.front();
  if (shown == nullptr) return std::nullopt;
  const model::ChromeColors& c = colors_;

  auto button = [&](const char* id, const char* label, bool trusted) {
    // One button at a time matches: while trust_choice_ is false, "Not now" (trusted = false) is
    // chosen and the other is not. Border, fill, weight and aria_selected all follow this one
    // value.
    const bool chosen = trust_choice_ == trusted;
    kelvo_ui::StyleRefinement hover;
    hover.background = ui_color(model::over(c.text, 0.17F, c.background));
    Element b = kelvo_ui::div();
    b.id(id)
        .role(kelvo_ui::Role::Button)
        .aria_label(label)
        .aria_selected(chosen)
        .flex_row()
        .items_center()
        .justify_center()
        .h(px(30))
        .min_w(px(88))
        .px_pad(12)
        .rounded(8)
        .border(1)
        .border_color(ui_color(chosen ? c.text : model::over(c.text, 0.25F, c.background)))
        .bg(ui_color(model::over(c.text, chosen ? 0.10F : 0.04F, c.background)))
        .font_weight(chosen ? kelvo_ui::FontWeight::Semibold : kelvo_ui::FontWeight::Normal)
        .hover(hover)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .on_click([this, trusted](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          cx.stop_propagation();
          // A click answers with the button's own value, not with trust_choice_, so the highlight
          // left by the keyboard doesn't matter.
          answer_trust(trusted, cx.window());
        })
        .child(kelvo_ui::text(label));
    return b;
  };

  // A remote folder's hooks run on its machine, and only its trust list
  // lets them: the question says which machine.
  const std::string machine = shown->remote.empty() ? std::string() : model::remote_machine(shown->remote);
  // An empty machine means a local folder, and the wording below branches on that alone.
  const std::string message =
      machine.empty() ? "Run this folder's hooks?" : "Run this folder's hooks on " + machine + "?";
  // For a hooks file H in folder F on machine M this reads "H can run commands on M while Kelvo
  // works in F there."; for a local folder M becomes "this computer" and " there" is dropped.
  const std::string detail =
      shown->hooks_file + " can run commands on " + (machine.empty() ? std::string("this computer") : machine) +
      " while Kelvo works in " + shown->folder + (machine.empty() ? "" : " there") +
      ". Trust this folder only if you trust whoever wrote that file.";
  Element card = dialog_card("trust", message, window.size().width, c);
  card.aria_description(detail)
      .child(kelvo_ui::div()
                 .id("trust-message")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(message)
                 .text_size(15)
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .child(kelvo_ui::text(message)))
      .child(kelvo_ui::div()
                 .id("trust-detail")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(detail)
                 .text_color(ui_color(c.muted))
                 .child(kelvo_ui::text(detail)));
  // The extra line appears only when the question carries a problem text; otherwise the card goes
  // straight from the detail to the buttons.
  if (!shown->problem.empty()) {
    card.child(kelvo_ui::div()
                   .id("trust-problem")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(shown->problem)
                   .font_weight(kelvo_ui::FontWeight::Semibold)
                   .child(kelvo_ui::text(shown->problem)));
  }
  card.child(kelvo_ui::div()
                 .flex_row()
                 .gap(8)
                 .justify(kelvo_ui::Justify::End)
                 .child(button("trust-not-now", "Not now", false))
                 .child(button("trust-yes", "Trust this folder", true)));

  return modal_layer("trust-backdrop", kMenuLayer + 15, std::move(card));
}

}  // namespace kelvo_desktop::views
