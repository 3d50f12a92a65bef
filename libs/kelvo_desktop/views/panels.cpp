#include "kelvo_desktop/views/panels.hpp"

#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views::panels {

using kelvo_ui::Element;
using kelvo_ui::px;

namespace {

// A text block with an id that assistive technology reads as the text.
Element panel_label(kelvo_ui::ElementId id, const std::string& text) {
  Element e = kelvo_ui::div();
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(text).child(kelvo_ui::text(text));
  return e;
}

}  // namespace

CodeSpans code_spans(std::string_view text) {
  CodeSpans out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('`', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('`', open + 1);
    if (close == std::string_view::npos) {
      out.text.append(text.substr(at));
      break;
    }
    out.text.append(text.substr(at, open - at));
    const std::size_t start = out.text.size();
    out.text.append(text.substr(open + 1, close - open - 1));
    if (out.text.size() > start) out.code.emplace_back(start, out.text.size());
    at = close + 1;
  }
  return out;
}

namespace {

// A title whose `quoted` parts are names (a tool's, a file's): shown and
// read without the marks, the names in the code type. Clicks still send
// the session's own title.
Element title_label(kelvo_ui::ElementId id, const std::string& title) {
  CodeSpans spans = code_spans(title);
  std::vector<kelvo_ui::TextHighlight> marks;
  for (const auto& [start, end] : spans.code) {
    kelvo_ui::TextHighlight h;
    h.start = start;
    h.end = end;
    h.monospace = true;
    marks.push_back(h);
  }
  Element e = kelvo_ui::div();
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(spans.text);
  e.child(kelvo_ui::styled_text(std::move(spans.text), std::move(marks)));
  return e;
}

// The window's plain control: a labelled button with a grey hover.
Element control(kelvo_ui::ElementId id, const std::string& label) {
  kelvo_ui::StyleRefinement hover;
  hover.background = kelvo_ui::Rgba::hex(0x888888, static_cast<float>(0x30) / 255.0F);
  Element e = kelvo_ui::div();
  e.id(std::move(id))
      .role(kelvo_ui::Role::Button)
      .aria_label(label)
      .flex_none()
      .rounded(6)
      .px_pad(8)
      .py_pad(4)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .text_size(12)
      .line_height(20)
      .hover(hover)
      .child(kelvo_ui::text(label));
  return e;
}

// What a control's press does, by the pointer or, as a stop the window
// made of it, by Return or Space: one message either way. `name` is the
// control's own within the panel; the stop's name carries the panel's
// title and request too, so that the next panel's controls are new stops
// and the keys leave one that went for good. A pointer's press leaves the
// keys where they were.
void pressable(Element& e, const model::Panel& p, const std::weak_ptr<PanelActions>& actions, const std::string& name,
               std::function<void(PanelActions&)> run) {
  std::function<void()> press = [actions, run = std::move(run)] {
    if (auto a = actions.lock()) run(*a);
  };
  e.on_mouse_down(kelvo_ui::MouseButton::Left,
                  [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                    if (phase == kelvo_ui::DispatchPhase::Bubble) cx.prevent_default();
                  });
  e.on_click([press](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext&) { press(); });
  if (auto a = actions.lock(); a && a->stop) {
    a->stop(e, "panel:" + p.title + "\n" + p.request.value_or("") + "\n" + name, std::move(press));
  }
}

// The chosen option in the window's accent (as the palette marks its row):
// a tinted fill, the accent's rim and its ink.
constexpr std::uint32_t kChosenAccent = 0xF38ACE;
void highlight(Element& e, const model::ChromeColors& c) {
  const model::Rgba accent = model::rgb_hex(kChosenAccent);
  e.bg(ui_color(model::over(accent, 0.14F, c.background)))
      .text_color(ui_color(model::readable_ink(model::over(accent, 0.14F, c.background), accent, accent)))
      .border(1)
      .border_color(ui_color(accent))
      .font_weight(kelvo_ui::FontWeight::Semibold);
}

}  // namespace

Element option(const model::Panel& p, std::size_t index, const model::ChromeColors&, std::weak_ptr<PanelActions> actions) {
  const model::PanelOption& o = p.options.at(index);
  Element e = control(kelvo_ui::ElementId("option", index), o.label);
  if (!o.detail.empty()) {
    e.flex_col().child(kelvo_ui::div().text_size(11).line_height(16).opacity(0.72F).child(kelvo_ui::text(o.detail)));
  }
  if (o.enabled) {
    pressable(e, p, actions, "option#" + std::to_string(index) + ":" + o.label,
              [title = p.title, label = o.label, request = p.request, index](PanelActions& a) {
                if (a.option) a.option(title, label, request, index);
              });
  }
  return e;
}

Element panel(const model::Panel& p, const model::ChromeColors& c, const kelvo_ui::FocusHandle& focus,
              std::weak_ptr<PanelActions> actions, std::shared_ptr<kelvo_ui::ScrollHandle> scroll, float max_height,
              bool live) {
  // A card: as tall as its content up to `max_height`, then it scrolls.
  // Without a height: the whole pane.
  const bool card = max_height > 0;
  Element area = kelvo_ui::div();
  area.id("panel").overflow_y_scroll(std::move(scroll)).min_h(px(0)).p(card ? 16 : 20).flex_col().gap(8);
  if (card) {
    area.max_h(px(max_height));
  } else {
    area.flex_1().basis(px(0));
  }

  Element header = kelvo_ui::div();
  header.flex_row().items_center();
  header.child(title_label("panel-title", p.title).flex_1().basis(px(0)).min_w(px(0)).text_size(15).font_weight(
      kelvo_ui::FontWeight::Semibold));
  if (!p.progress) {
    Element back = control("back", "Back");
    pressable(back, p, actions, "back", [title = p.title, request = p.request](PanelActions& a) {
      if (a.back) a.back(title, request);
    });
    header.child(std::move(back));
  }
  area.child(std::move(header));

  if (p.progress && p.request) {
    const auto [current, total] = *p.progress;
    Element row = kelvo_ui::div();
    row.flex_row().items_center().gap(8);
    row.child(kelvo_ui::div()
                  .flex_1()
                  .basis(px(0))
                  .min_w(px(0))
                  .text_size(12)
                  .text_color(ui_color(c.muted))
                  .child(kelvo_ui::text("Question " + std::to_string(current) + " of " + std::to_string(total))));
    const auto step = [&](const char* id, const std::string& label, bool skip) {
      Element b = control(id, label);
      pressable(b, p, actions, id, [request = *p.request, skip](PanelActions& a) {
        if (a.step) a.step(request, skip);
      });
      row.child(std::move(b));
    };
    if (current > 1) step("previous", "Previous", false);
    step("skip", current == total ? "Skip question" : "Skip remaining", true);
    area.child(std::move(row));
  }

  if (!p.description.empty() && p.monospace) {
    // A terminal's screen: its columns line up only in a fixed-width font,
    // and a wrapped row would break the picture, so a row too wide for the
    // pane is cut at its edge.
    kelvo_ui::TextHighlight mono;
    mono.end = p.description.size();
    mono.monospace = true;
    Element screen = kelvo_ui::div();
    screen.id("description")
        .role(kelvo_ui::Role::StaticText)
        .aria_label(p.description)
        .overflow_hidden()
        .whitespace_nowrap()
        .text_size(12)
        .line_height(18)
        .child(kelvo_ui::styled_text(p.description, {mono}));
    area.child(std::move(screen));
  } else if (!p.description.empty()) {
    area.child(panel_label("description", p.description));
  }

  if (p.input) {
    const bool empty = p.input->value.empty();
    const std::string shown = empty ? p.input->placeholder : p.input->value;
    kelvo_ui::TextHighlight mono;
    mono.end = shown.size();
    mono.monospace = true;
    Element value = kelvo_ui::styled_text(shown, {mono});
    if (live) value.caret(empty ? 0 : shown.size(), ui_color(c.text));
    area.child(kelvo_ui::div()
                   .id("panel-input")
                   .track_focus(focus)
                   .role(kelvo_ui::Role::TextInput)
                   .aria_label(p.input->placeholder)
                   .aria_description(p.input->value)
                   .p(8)
                   .rounded(6)
                   .border(1)
                   .border_color(ui_color(c.border))
                   .focus_visible(kelvo_ui::StyleRefinement{{}, ui_color(c.text), {}, {}})
                   .cursor(kelvo_ui::Cursor::IBeam)
                   .text_size(12)
                   .line_height(18)
                   .text_color(ui_color(empty ? c.muted : c.text))
                   .child(std::move(value)));
  }

  for (std::size_t i = 0; i < p.options.size(); ++i) {
    Element o = option(p, i, c, actions);
    if (i == p.selected) highlight(o, c);
    area.child(std::move(o));
  }

  Element root = kelvo_ui::div();
  if (!card) {
    root.flex_col().flex_1().basis(px(0)).min_h(px(0)).bg(ui_color(c.background)).text_color(ui_color(c.text)).child(
        std::move(area));
    return root;
  }
  // At the transcript's foot: the conversation stays in view above it and
  // the composer below it.
  root.id("panel-card")
      .flex_col()
      .flex_none()
      .w(kelvo_ui::full())
      .max_w(px(conversation::kReadingWidth))
      .margin({px(0), kelvo_ui::auto_length(), px(0), kelvo_ui::auto_length()})
      .rounded(12)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .overflow_hidden()
      .child(std::move(area));
  return root;
}

namespace {

// An approval's description: what it says up to the end of its command
// (whose lines are indented under "Command:"), and what follows (the
// folder it runs in, its files). The tail is empty without a command.
std::pair<std::string_view, std::string_view> split_after_command(std::string_view d) {
  constexpr std::string_view marker = "Command:\n";
  std::size_t at = d.starts_with(marker) ? 0 : d.find("\nCommand:\n");
  if (at == std::string_view::npos) return {d, {}};
  std::size_t line = at + (at == 0 ? marker.size() : marker.size() + 1);
  while (d.substr(line).starts_with("  ")) {
    const std::size_t end = d.find('\n', line);
    if (end == std::string_view::npos) return {d, {}};
    line = end + 1;
  }
  return {d.substr(0, line - 1), d.substr(line)};
}

}  // namespace

Element confirmation(const model::Panel& p, const model::ChromeColors& c, std::weak_ptr<PanelActions> actions,
                     std::shared_ptr<kelvo_ui::ScrollHandle> scroll) {
  // However long the command, the lines after it stay in view below it:
  // only the title and the command scroll.
  const auto [head, tail] = split_after_command(p.description);
  Element copy = kelvo_ui::div();
  copy.id("confirmation-copy").overflow_y_scroll(std::move(scroll)).min_h(px(0)).flex_col().gap(8);
  copy.child(title_label("confirmation-title", p.title).flex_none().text_size(15).font_weight(
      kelvo_ui::FontWeight::Semibold));
  copy.child(panel_label("confirmation-detail", std::string(head)).flex_none().text_size(13).text_color(
      ui_color(c.muted)));

  Element buttons = kelvo_ui::div();
  buttons.flex_row().flex_none().justify(kelvo_ui::Justify::End).gap(8);
  for (std::size_t i = 0; i < p.options.size(); ++i) {
    Element b = option(p, i, c, actions);
    b.px_pad(16).py_pad(8).border(1).border_color(ui_color(c.border));
    if (i == p.selected) {
      highlight(b, c);
      b.border_color(ui_color(c.text));
    }
    buttons.child(std::move(b));
  }

  Element card = kelvo_ui::div();
  card.id("confirmation")
      .role(kelvo_ui::Role::Alert)
      .aria_label(code_spans(p.title).text)
      .w(px(420))
      .max_w(kelvo_ui::full())
      .max_h(kelvo_ui::full())
      .flex_col()
      .gap(12)
      .p(20)
      .rounded(12)
      .shadow(kelvo_ui::Shadow::Large)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .child(std::move(copy));
  if (!tail.empty()) {
    card.child(panel_label("confirmation-after", std::string(tail)).flex_none().text_size(13).text_color(
        ui_color(c.muted)));
  }
  card.child(std::move(buttons));
  if (!p.hint.empty()) {
    card.child(panel_label("confirmation-keys", p.hint).flex_none().text_size(12).text_color(ui_color(c.muted)));
  }

  Element scrim = kelvo_ui::div();
  scrim.absolute()
      .inset(px(0))
      .occlude()
      .bg(kelvo_ui::Rgba{0, 0, 0, 0.42F})
      .flex_row()
      .items_center()
      .justify_center()
      .p(16)
      .child(std::move(card));
  return scrim;
}

}  // namespace kelvo_desktop::views::panels
