// The composer's last row: the permission chip, the model trigger,
// dictation and the buttons that send, queue, steer or stop. Each control
// forwards a key press or a request to the tab's session; what the row shows
// follows the session's next view.
#include <algorithm>
#include <cmath>
#include <map>

#include "kelvo_desktop/conversation/toolbar.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

namespace {

namespace tb = kelvo_desktop::conversation::toolbar;

constexpr model::Rgba kRecording{0xD3 / 255.0F, 0x3C / 255.0F, 0x38 / 255.0F, 1};
constexpr model::Rgba kWhite{1, 1, 1, 1};
// Before the first frame has measured the row: the reading column's width.
constexpr float kUnmeasuredWidth = 736;

model::Rgba faded(const model::Rgba& c, float factor) { return {c.r, c.g, c.b, c.a * factor}; }

}  // namespace

kelvo_ui::Element WorkspaceView::composer_toolbar(const model::Tab& tab, const model::TabView& v) {
  using kelvo_ui::px;
  const model::ChromeColors& c = colors_;
  const std::uint64_t id = tab.id;
  // Widths of closed tabs are dropped now and then.
  if (toolbar_widths_.size() > ws_.tabs.size() + 8) {
    std::erase_if(toolbar_widths_, [this](const auto& entry) { return ws_.tab(entry.first) == nullptr; });
  }
  auto width = toolbar_widths_.find(id);
  tb::Input in;
  in.width = width == toolbar_widths_.end() ? kUnmeasuredWidth : width->second;
  in.active_turn = v.active_turn;
  in.turn_running = v.working;
  in.dictation = v.dictation;
  in.queue_edit = v.queue_edit;
  in.queue_unconfirmed = v.queue_pause_pending;
  const tb::Layout layout = tb::layout(in);
  auto request = [this, id](model::TabInput input) {
    return [this, id, input = std::move(input)](kelvo_ui::Window&) { ws_.send_to(id, input); };
  };
  // Each tab's row has stops of its own (split panes show several rows).
  auto stop = [id](std::string_view name) { return std::string(name) + "#" + std::to_string(id); };
  auto glyph = [](model::Icon icon, const model::Rgba& color, float size) {
    return chrome::icon(icon, color, std::min(size, model::icon_size(icon)));
  };

  kelvo_ui::Element bar = kelvo_ui::div();
  bar.id("composer-toolbar").flex_row().flex_none().h(px(30)).items_center().w(kelvo_ui::full());
  if (!layout.narrow) bar.gap(4);
  // The row's width as drawn: the chip and the trigger take their form from
  // it, so a change draws the row again.
  bar.on_paint([this, id](kelvo_ui::Bounds b, kelvo_ui::Scene&, kelvo_ui::Window& w) {
    float& known = toolbar_widths_.try_emplace(id, kUnmeasuredWidth).first->second;
    if (std::abs(known - b.size.width) >= 0.5F) {
      known = b.size.width;
      w.refresh();
    }
  });
  // A session's menu or confirmation takes the input: the row keeps its
  // height but offers nothing beside it (a mode named "Approve" would also
  // read as the approval's own button). The model's questions (with their
  // "Question n of m") leave the row as it is: the turn can still be stopped.
  if (v.panel && !v.panel->progress) return bar;
  for (const tb::Control control : layout.controls) {
    switch (control) {
      case tb::Control::Attach: {
        // Without a file chooser the button is left out rather than drawn
        // doing nothing.
        if (!actions_.attach_files) break;
        kelvo_ui::Element attach =
            icon_button_with(kelvo_ui::ElementId("attach"), glyph(model::Icon::Plus, c.selection_text, 16),
                             "Add files", "Add files", [this, id](kelvo_ui::Window&) { actions_.attach_files(id); },
                             stop("attach"));
        attach.size(px(30)).rounded(15);
        bar.child(std::move(attach));
        break;
      }
      case tb::Control::EditText:
        bar.child(kelvo_ui::div()
                      .id("queue-edit-status")
                      .role(kelvo_ui::Role::StaticText)
                      .aria_label(std::string(tb::edit_text(v.queue_pause_pending)))
                      .flex_1()
                      .min_w(px(0))
                      .truncate()
                      .text_size(12)
                      .text_color(ui_color(c.selection_text))
                      .child(kelvo_ui::text(std::string(tb::edit_text(v.queue_pause_pending)))));
        break;
      case tb::Control::CancelEdit:
      case tb::Control::SaveEdit: {
        const bool save = control == tb::Control::SaveEdit;
        const std::uint64_t edited = v.queue_edit.value_or(0);
        kelvo_ui::Element button = kelvo_ui::div();
        button.id(save ? "save-queue-edit" : "cancel-queue-edit")
            .role(kelvo_ui::Role::Button)
            .aria_label(save ? "Save" : "Cancel")
            .flex_none()
            .py_pad(4)
            .px_pad(save ? 12 : 8)
            .rounded(save ? 15 : 6)
            .text_size(12)
            .line_height(20)
            .cursor(kelvo_ui::Cursor::PointingHand)
            .on_click([this, id, edited, save](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext&) {
              ws_.send_to(id, model::tab_input::FinishQueueEdit{edited, save});
            })
            .child(kelvo_ui::text(save ? "Save" : "Cancel"));
        keyboard_button(button, stop(save ? "save-queue-edit" : "cancel-queue-edit"),
                        request(model::tab_input::FinishQueueEdit{edited, save}), false,
                        save ? Ring::Outside : Ring::Over);
        if (save) {
          button.bg(ui_color(c.selection_text)).text_color(ui_color(c.selection));
        } else {
          button.text_color(ui_color(c.selection_text))
              .hover(kelvo_ui::StyleRefinement{kelvo_ui::Rgba{0x88 / 255.0F, 0x88 / 255.0F, 0x88 / 255.0F, 0x30 / 255.0F},
                                               {}, {}, {}});
        }
        bar.child(std::move(button));
        break;
      }
      case tb::Control::Policy: {
        kelvo_ui::Element content = kelvo_ui::div();
        content.flex_row().items_center().gap(4).min_w(px(0)).child(
            glyph(model::Icon::Shield, faded(c.selection_text, 0.75F), 14));
        if (!layout.policy_icon_only) {
          content.child(kelvo_ui::div().min_w(px(0)).truncate().child(kelvo_ui::text(v.policy)))
              .child(glyph(model::Icon::ChevronDown, faded(c.selection_text, 0.7F), 12));
        }
        // Shift+Tab moves the focus back in the desktop: the modes cycle by a key of their own.
        kelvo_ui::Element chip = icon_button_with(
            kelvo_ui::ElementId("policy"), std::move(content), v.policy,
            tb::policy_tooltip(v.policy, layout.policy_icon_only) + " \u00B7 " +
                std::string(model::kCyclePermissionsKey) + " next mode",
            request(model::tab_input::OpenPermissions{}), std::nullopt);
        chip.aria_shortcut(std::string(model::kCyclePermissionsShortcut));
        if (tab.id == ws_.active_tab) {
          chip.on_paint([anchor = policy_anchor_](kelvo_ui::Bounds b, kelvo_ui::Scene&, kelvo_ui::Window&) {
            *anchor = b;
          });
        }
        // Its painting is the anchor's: the ring is its border.
        keyboard_button(chip, stop("policy"), request(model::tab_input::OpenPermissions{}));
        chip.h(kelvo_ui::full()).rounded(15).text_size(12).text_color(ui_color(c.selection_text)).hover(
            kelvo_ui::StyleRefinement{ui_color(model::over(c.selection_text, 0.09F, c.selection)), {}, {}, {}});
        if (layout.policy_icon_only) {
          chip.w(px(30));
        } else {
          chip.w(kelvo_ui::auto_length()).min_w(px(0)).shrink().px_pad(4);
        }
        bar.child(std::move(chip));
        break;
      }
      case tb::Control::Spacer:
        bar.child(kelvo_ui::div().flex_1().min_w(px(0)));
        break;
      case tb::Control::Model: {
        kelvo_ui::Element trigger = model_trigger(tab, v, !layout.narrow);
        bar.child(std::move(trigger));
        break;
      }
      case tb::Control::Dictate: {
        kelvo_ui::Element mic =
            icon_button_with(kelvo_ui::ElementId("mic"), glyph(model::Icon::Microphone, c.selection_text, 16),
                             "Dictate", "Start dictation", request(model::tab_input::ToggleDictation{}), stop("mic"));
        mic.size(px(30)).rounded(15);
        bar.child(std::move(mic));
        break;
      }
      case tb::Control::StopDictation: {
        // The session decides whether the toggle stops and transcribes.
        kelvo_ui::Element mic = icon_button_with(kelvo_ui::ElementId("mic"), glyph(model::Icon::Stop, kWhite, 14),
                                                 "Stop dictation", "Stop and transcribe \u00B7 Esc to cancel",
                                                 request(model::tab_input::ToggleDictation{}), std::nullopt);
        mic.size(px(30)).rounded(15).bg(ui_color(kRecording)).text_color(ui_color(kWhite));
        keyboard_button(mic, stop("mic"), request(model::tab_input::ToggleDictation{}), false, Ring::Outside);
        bar.child(std::move(mic));
        break;
      }
      case tb::Control::Transcribing: {
        kelvo_ui::Element mic = kelvo_ui::div();
        mic.id(kelvo_ui::ElementId("mic"))
            .role(kelvo_ui::Role::StaticText)
            .aria_label("Transcribing")
            .size(px(30))
            .flex_none()
            .items_center()
            .justify_center()
            .tooltip([c] { return chrome::tooltip("Transcribing\u2026", c); })
            .child(glyph(model::Icon::Waveform, c.muted, 16));
        bar.child(std::move(mic));
        break;
      }
      case tb::Control::Steer: {
        kelvo_ui::Element steer =
            icon_button_with(kelvo_ui::ElementId("steer"), glyph(model::Icon::Steer, c.selection_text, 16),
                             "Steer now", "Steer the running turn",
                             request(model::tab_input::SteerTurn{v.active_turn.value_or("")}), stop("steer"));
        steer.size(px(30)).rounded(15);
        bar.child(std::move(steer));
        break;
      }
      case tb::Control::Queue: {
        kelvo_ui::Element queue =
            icon_button_with(kelvo_ui::ElementId("queue"), glyph(model::Icon::QueueAdd, c.selection_text, 16), "Queue",
                             "Queue follow-up \u00B7 Return", request(model::tab_input::QueueOrStart{}), stop("queue"));
        queue.size(px(30)).rounded(15);
        bar.child(std::move(queue));
        break;
      }
      case tb::Control::Interrupt: {
        // A recording is dropped first: the click is about the turn.
        auto interrupt = [this, id](kelvo_ui::Window&) {
          ws_.send_to(id, model::tab_input::CancelDictation{});
          ws_.send_to(id, model::tab_input::Interrupt{});
        };
        kelvo_ui::Element button =
            icon_button_with(kelvo_ui::ElementId("interrupt"), glyph(model::Icon::Stop, c.selection, 14), "Interrupt",
                             "Stop turn \u00B7 Esc", interrupt, std::nullopt);
        button.size(px(28)).rounded(14).bg(ui_color(c.selection_text)).text_color(ui_color(c.selection));
        keyboard_button(button, stop("interrupt"), interrupt, false, Ring::Outside);
        bar.child(std::move(button));
        break;
      }
      case tb::Control::Send: {
        kelvo_ui::Element send =
            icon_button_with(kelvo_ui::ElementId("send"), glyph(model::Icon::ArrowUp, c.selection, 16), "Send",
                             "Send \u00B7 Return", request(model::tab_input::Send{}), std::nullopt);
        send.size(px(28)).rounded(14).bg(ui_color(c.selection_text)).text_color(ui_color(c.selection));
        keyboard_button(send, stop("send"), request(model::tab_input::Send{}), false, Ring::Outside);
        bar.child(std::move(send));
        break;
      }
    }
  }
  return bar;
}

}  // namespace kelvo_desktop::views
