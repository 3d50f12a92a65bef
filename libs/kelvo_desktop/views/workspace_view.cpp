// The main window's frame and the keys it decides before any reaches the
// tab's session (key_down, in this order): the application menu and its
// bindings; Ctrl+C, which copies the transcript selection, else a selected
// draft, and is never sent on (Workspace::keeps_key in
// model/workspace/keys.cpp); navigation; the composer's selection and
// paste; the window's own named commands (Workspace::own_key); the edits
// its editing keys name for the session's text field with the focus
// (Workspace::edit_key); then the keys the session is sent
// (Workspace::forward_key) and typed text, one edit per character.
#include "kelvo_desktop/views/workspace_view.hpp"

#include <algorithm>
#include <chrono>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_ui/text_input.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

kelvo_ui::Rgba ui_color(const model::Rgba& c) { return {c.r, c.g, c.b, c.a}; }

kelvo_ui::Element& keep_presses(kelvo_ui::Element& menu) {
  return menu.on_mouse_down(
      kelvo_ui::MouseButton::Left,
      [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        cx.stop_propagation();
        cx.prevent_default();
      });
}

kelvo_ui::Element menu_list(const char* id, const char* label, float width, const model::ChromeColors& c) {
  kelvo_ui::Element list = kelvo_ui::div();
  list.id(id)
      .role(kelvo_ui::Role::Menu)
      .aria_label(label)
      .absolute()
      .w(px(width))
      .flex_col()
      .p(4)
      .gap(2)
      .rounded(8)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .shadow(kelvo_ui::Shadow::Large)
      .text_size(13)
      .deferred(kMenuLayer);
  keep_presses(list);
  return list;
}

kelvo_ui::Element menu_backdrop(const char* id, std::function<void(kelvo_ui::Window&)> close) {
  kelvo_ui::Element layer = kelvo_ui::div();
  layer.id(id).absolute().inset(kelvo_ui::px(0)).deferred(kMenuLayer - 1).on_mouse_down(
      kelvo_ui::MouseButton::Left,
      [close = std::move(close)](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase,
                                 kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        cx.stop_propagation();
        cx.prevent_default();
        close(cx.window());
      });
  return layer;
}

model::KeyPress key_press(const kelvo_ui::Keystroke& k) {
  model::KeyPress out;
  out.key = k.key;
  if (!k.key_char.empty()) out.key_char = k.key_char;
  out.mods.control = k.modifiers.control;
  out.mods.alt = k.modifiers.alt;
  out.mods.shift = k.modifiers.shift;
  out.mods.platform = k.modifiers.platform;
  out.mods.function = k.modifiers.function;
  return out;
}

namespace {

// The active tab shows an option panel with a text box, or its command
// palette: typed text goes to the session, which edits the box's text or
// the palette's query.
bool panel_takes_text(const model::Workspace& ws) {
  const model::Tab* t = ws.tab(ws.active_tab);
  return !ws.switcher_open && t && t->view && ((t->view->panel && t->view->panel->input) || t->view->palette);
}

// The platform's input method talks to the active tab's composer through
// this: the document is the composer text of the latest snapshot, and a
// composition stays here until it is committed.
class ComposerInput final : public kelvo_ui::InputHandler {
 public:
  ComposerInput(model::Workspace& ws, WorkspaceView& view) : ws_(ws), view_(view) {}

  std::optional<std::pair<std::string, kelvo_ui::Range>> text_for_range(kelvo_ui::Range range) override {
    const std::string doc = document();
    const kelvo_ui::Range bytes = kelvo_ui::utf16_to_bytes(doc, range);
    return std::pair<std::string, kelvo_ui::Range>{doc.substr(bytes.start, bytes.length()),
                                                  kelvo_ui::bytes_to_utf16(doc, bytes)};
  }
  // The caret is where the session's cursor is; a composition sits there.
  std::optional<kelvo_ui::Range> selected_text_range() override {
    const std::string doc = document();
    const std::size_t at = kelvo_ui::byte_to_utf16(doc, caret(doc));
    return kelvo_ui::Range{at, at};
  }
  std::optional<kelvo_ui::Range> marked_text_range() override {
    if (!marked_) return std::nullopt;
    const std::string doc = document();
    const std::size_t start = kelvo_ui::byte_to_utf16(doc, caret(doc));
    return kelvo_ui::Range{start, start + kelvo_ui::utf16_length(*marked_)};
  }
  void unmark_text() override {
    if (!marked_) return;
    std::string text = std::move(*marked_);
    mark(std::nullopt);
    view_.commit_text(text);
  }
  void replace_text_in_range(std::optional<kelvo_ui::Range>, std::string_view text) override {
    mark(std::nullopt);
    view_.commit_text(text);
  }
  void replace_and_mark_text_in_range(std::optional<kelvo_ui::Range>, std::string_view text,
                                      std::optional<kelvo_ui::Range>) override {
    if (text.empty()) {
      mark(std::nullopt);
    } else {
      mark(std::string(text));
    }
  }
  std::optional<kelvo_ui::Bounds> bounds_for_range(kelvo_ui::Range, kelvo_ui::Bounds element_bounds) override {
    return element_bounds;
  }
  std::optional<std::size_t> character_index_for_point(kelvo_ui::Point) override { return std::nullopt; }
  bool accepts_text_input() override { return ws_.editor() != nullptr || panel_takes_text(ws_); }

 private:
  std::string document() const {
    auto view = ws_.editor();
    return view ? view->composer : std::string();
  }
  std::size_t caret(const std::string& doc) const {
    auto view = ws_.editor();
    return view ? composer::byte_offset(doc, view->composer_cursor.first, view->composer_cursor.second) : doc.size();
  }
  void mark(std::optional<std::string> text) {
    marked_ = text;
    view_.set_composition(std::move(text));
  }

  model::Workspace& ws_;
  WorkspaceView& view_;
  std::optional<std::string> marked_;
};

}  // namespace

WorkspaceView::WorkspaceView(model::Workspace& workspace, AppActions actions)
    : ws_(workspace),
      actions_(std::move(actions)),
      colors_(model::chrome_colors(std::nullopt)),
      accent_(model::accent_color(std::nullopt, colors_)) {
  input_ = std::make_shared<ComposerInput>(ws_, *this);
  surfaces_ = std::make_shared<surfaces::Host>(ws_, [this](kelvo_ui::Window& w) { focus_.focus(w); });
  if (!ws_.prompts) ws_.prompts = &prompts_;
}

WorkspaceView::~WorkspaceView() {
  if (ws_.prompts == &prompts_) ws_.prompts = nullptr;
}

void WorkspaceView::update_colors() {
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  std::optional<std::string> theme = tab && tab->view ? tab->view->theme_name : std::nullopt;
  if (theme && *theme == "default") theme.reset();
  // The theme's file is read once per change, not every frame.
  if (colors_theme_ && *colors_theme_ == theme) return;
  colors_theme_ = theme;
  std::optional<model::ThemeSlots> slots;
  if (theme && themes_) {
    std::optional<std::filesystem::path> project;
    if (const model::Project* p = ws_.active_project()) {
      if (const auto* local = std::get_if<model::target::Local>(&p->target)) project = local->path;
    }
    try {
      slots = themes_->slots(project, *theme);
    } catch (const std::exception&) {
      // A theme that does not load leaves the window in its own colours.
    }
  }
  colors_ = model::chrome_colors(slots);
  accent_ = model::accent_color(slots, colors_);
}

void WorkspaceView::finish(kelvo_ui::Window& window) {
  (void)ws_.take_redraw();
  window.refresh();
}

const WorkspaceView::ComposerSelection* WorkspaceView::composer_selection() {
  if (!composer_all_) return nullptr;
  const model::SharedTabView view = ws_.editor();
  if (!view || ws_.active_tab != composer_all_->tab || view->composer != composer_all_->draft) {
    composer_all_.reset();
    return nullptr;
  }
  return &*composer_all_;
}

void WorkspaceView::replace_selected_draft() {
  const ComposerSelection* sel = composer_selection();
  if (!sel) return;
  ws_.send(model::tab_input::ClearDraft{sel->draft});
  composer_all_.reset();
}

void WorkspaceView::commit_text(std::string_view text) {
  if (switcher_) {
    switcher_->replace(std::nullopt, text);
    switcher_rows_->scroll_to_item(0);
    return;
  }
  // The effort popup has no text to edit: typing would filter its levels.
  if (ws_.effort_view()) return;
  const std::string clean = model::strip_controls(text, true);
  if (clean.empty()) return;
  // Typed over a selected draft, the text takes its place.
  replace_selected_draft();
  if (clean.find_first_of("\t\n\r") != std::string::npos) {
    ws_.send(model::tab_input::Paste{clean});
    return;
  }
  ws_.type_text(clean);
}

bool WorkspaceView::overlay_takes_keys() const {
  return !warnings_.empty() || ws_.trust.front() != nullptr || menu_.open || switcher_ || tab_menu_ || thread_menu_;
}

bool WorkspaceView::navigation_key(const model::KeyPress& press, kelvo_ui::Window& window) {
  if (auto action = ws_.navigation(press, window.now())) {
    switch (action->shortcut) {
      case model::Shortcut::CycleFocus:
        if (focus_.is_focused(window)) {
          window.focus_next();
        } else {
          focus_.focus(window);
        }
        break;
      case model::Shortcut::SidebarFocusNext: window.focus_next(); break;
      case model::Shortcut::ArmPrefix:
        if (ws_.prefix_at) {
          const auto armed = *ws_.prefix_at;
          prefix_timer_ = window.executor().post_after(std::chrono::seconds(2), [this, armed, &window] {
            ws_.prefix_timer_fired(armed);
            finish(window);
          });
        }
        break;
      case model::Shortcut::CloseTab: focus_.focus(window); break;
      case model::Shortcut::OpenSwitcher: toggle_switcher(window); break;
      case model::Shortcut::OpenPalette: ws_.send(model::tab_input::OpenPalette{}); break;
      case model::Shortcut::CompactThreadKey: thread_list_key(ws_.compact_thread_key(press), window); break;
      default: break;
    }
    finish(window);
    return true;
  }
  return false;
}

bool WorkspaceView::key_down(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  const auto& m = k.modifiers;
  // The open application menu takes every key; closed, F10 opens it and
  // the application bindings come first, as a menu bar's would.
  {
    const model::KeyPress press = key_press(k);
    if (!warnings_.empty()) return warning_key(k, window);
    if (ws_.trust.front() != nullptr) return trust_key(k, window);
    if (!menu_.open && queue_menu_key(k, window)) return true;
    if (menu_.open) {
      const model::app_menu::KeyOutcome out = model::app_menu::key(menu_, press, show_fps_);
      if (out.run) run_app_action(*out.run, window);
      finish(window);
      return true;
    }
    if (switcher_ && switcher_key(k, window)) return true;
    if (tab_menu_ && tab_menu_key(k, window)) return true;
    if (thread_menu_ && thread_menu_key(k, window)) return true;
    if (model::app_menu::opens_menu(press)) {
      menu_ = model::app_menu::State{true, 0};
      finish(window);
      return true;
    }
    if (auto action = model::app_menu::binding(press)) {
      run_app_action(*action, window);
      return true;
    }
  }
  // Ctrl+C over a transcript selection copies it; without one it copies a
  // selected draft below, and never reaches the session (`keeps_key`).
  if (m.control && !m.alt && !m.shift && !m.platform && k.key == "c") {
    if (auto copied = copy_selection()) {
      if (auto* clip = window.clipboard()) clip->write(kelvo_ui::ClipboardItem::from_text(std::move(*copied)));
      return true;
    }
  }
  const model::KeyPress press = key_press(k);
  if (navigation_key(press, window)) return true;
  if (ws_.compact && ws_.sidebar_open) return true;  // the overlay sidebar swallows the rest
  // The open effort popup takes every other key.
  if (ws_.effort_key(press)) {
    finish(window);
    return true;
  }
  // Select all in the composer (never sent on: the session's text area has
  // no selection of its own), and what the keys do to a selected draft.
  const bool plain_ctrl = m.control && !m.alt && !m.shift && !m.platform;
  // A focused field of an agent surface keeps its own keys.
  auto field_takes_keys = [this](kelvo_ui::Window& w) { return w.input_handler() && w.input_handler() != input_.get(); };
  if (plain_ctrl && k.key == "a" && !field_takes_keys(window)) {
    if (const model::SharedTabView view = ws_.editor(); view && !view->composer.empty()) {
      composer_all_ = ComposerSelection{ws_.active_tab, view->composer};
      finish(window);
      return true;
    }
  }
  if (const ComposerSelection* sel = composer_selection(); sel && !field_takes_keys(window)) {
    const bool bare = !m.control && !m.alt && !m.shift && !m.platform;
    if (bare && (k.key == "backspace" || k.key == "delete")) {
      replace_selected_draft();
      finish(window);
      return true;
    }
    if (plain_ctrl && (k.key == "c" || k.key == "x")) {
      if (auto* clip = window.clipboard()) clip->write(kelvo_ui::ClipboardItem::from_text(sel->draft));
      if (k.key == "x") replace_selected_draft();
      finish(window);
      return true;
    }
    const bool types = !m.control && !m.platform && !k.key_char.empty();
    const bool pastes = m.control && !m.platform && k.key == "v";
    if (!types && !pastes) {
      // Any other key (a caret move, Escape, Enter) keeps the draft.
      composer_all_.reset();
      window.refresh();
    }
  }
  if (m.control && !m.platform && k.key == "v") {
    if (auto* clip = window.clipboard()) {
      if (auto item = clip->read(); item && !item->text().empty()) {
        replace_selected_draft();
        ws_.send(model::tab_input::Paste{item->text()});
        finish(window);
        return true;
      }
    }
  }
  if (transcript_key(k, window)) return true;
  if (panel_tab_key(press, window)) return true;
  if (auto own = ws_.own_key(press)) {
    if (own->command) ws_.send(std::move(*own->command));
    if (own->focus_next) window.focus_next();
    if (own->focus_prev) window.focus_prev();
    finish(window);
    return true;
  }
  if (ws_.keeps_key(press)) {
    finish(window);
    return true;
  }
  if (ws_.edit_key(press) || ws_.forward_key(press)) {
    finish(window);
    return true;
  }
  // Without an input method the platform delivers typed characters as key
  // presses only: they go to the composer as committed text, unless a field
  // of its own (an agent surface's) has the focus and takes them.
  const bool field_takes_text = window.input_handler() && window.input_handler() != input_.get();
  if (!m.control && !m.platform && !k.key_char.empty() && (ws_.editor() || panel_takes_text(ws_)) &&
      !field_takes_text) {
    commit_text(k.key_char);
    finish(window);
    return true;
  }
  return false;
}

Element WorkspaceView::render(kelvo_ui::Window& window) {
  if (!clock_set_) {
    ws_.clock = [ex = window.shared_executor()] { return ex->now(); };
    clock_set_ = true;
  }
  const kelvo_ui::Size size = window.size();
  ws_.window_resized(size.width, size.height);
  const model::Slide slide = ws_.sidebar_frame();
  if (slide.running) window.request_animation_frame();
  update_colors();
  surfaces_->begin_frame(window);
  sweep_button_stops(window);
  window_ = &window;
  if (!pictures_) pictures_ = std::make_shared<pictures::Pictures>(window.shared_executor());
  secondary_held_ = window.modifiers().secondary();
  const model::Project* active = ws_.active_project();
  // The placeholder conversation always shows its end: a reply shown in an
  // active window has been read.
  ws_.mark_read(window.platform() ? window.platform()->is_active() : true, true);

  Element body = kelvo_ui::div();
  body.id("body").flex_row().flex_1().min_w(px(0)).min_h(px(0)).w(kelvo_ui::full()).bg(
      ui_color(model::window_background(std::nullopt)));
  const float full_width = model::sidebar_width(size.width);
  const float docked = ws_.compact ? 0.0F : slide.fraction * full_width;
  if (active && docked > 0) {
    body.child(kelvo_ui::div()
                   .id("thread-dock")
                   .w(px(docked))
                   .flex_none()
                   .h(kelvo_ui::full())
                   .overflow_hidden()
                   // Pinned to the right edge, the pane slides in from the
                   // left while the dock widens.
                   .child(thread_pane(window, *active, full_width).absolute().right(px(0)).top(px(0)).bottom(px(0))));
  }
  const model::Rect area = ws_.pane_area(size.width, size.height);
  body.child(pane_area(active, area.w, area.h));
  if (active && ws_.compact && ws_.sidebar_open) {
    body.child(kelvo_ui::div()
                   .id("dismiss-threads")
                   .absolute()
                   .inset(px(0))
                   .bg(kelvo_ui::Rgba{0, 0, 0, 0.3F})
                   .occlude()
                   .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                     if (ws_.sidebar_open) ws_.toggle_sidebar();
                     finish(cx.window());
                   }));
    body.child(thread_pane(window, *active, full_width).absolute().top(px(0)).left(px(0)).bottom(px(0)));
  }
  // The compact sidebar over the panes has the keys while it is open; the
  // list's focus gone with it, the workspace takes them back.
  const bool compact_open = active && ws_.compact && ws_.sidebar_open;
  if (compact_open && !overlay_takes_keys() && !sidebar_focus_.is_focused(window)) {
    sidebar_focus_.focus(window);
  } else if (!compact_open && docked <= 0 && sidebar_focus_.is_focused(window)) {
    focus_.focus(window);
  }
  if (active && !ws_.sidebar_open && !slide.running && ws_.peek_allowed()) {
    add_peek(body, window, *active);
  } else if (ws_.peek.shown && !ws_.peek_allowed()) {
    ws_.close_peek();
  }
  if (auto popup = picker_popup(window)) body.child(std::move(*popup));
  // A press outside the shown peek slides it out (the press still acts).
  body.on_mouse_down(kelvo_ui::MouseButton::Left, [this](const kelvo_ui::MouseDownEvent& e,
                                                         kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
    if (phase != kelvo_ui::DispatchPhase::Capture || !ws_.peek.shown || thread_menu_) return;
    const kelvo_ui::Bounds b = *peek_bounds_;
    const bool inside = e.position.x >= b.origin.x && e.position.x < b.origin.x + b.size.width &&
                        e.position.y >= b.origin.y && e.position.y < b.origin.y + b.size.height;
    if (!inside) {
      ws_.slide_peek_out();
      cx.window().refresh();
    }
  });
  if (ws_.prefix_at) {
    body.child(kelvo_ui::div()
                   .absolute()
                   .top(kelvo_ui::rems(0.5F))
                   .left(kelvo_ui::rems(0.5F))
                   .rounded(8)
                   .px_pad(12)
                   .py_pad(8)
                   .shadow(kelvo_ui::Shadow::Medium)
                   .bg(ui_color(colors_.background))
                   .text_size(12)
                   .child(kelvo_ui::text("Ctrl+Shift+A   C  New thread    N  Next project    P  Previous")));
  }

  Element root = kelvo_ui::div();
  root.id("workspace")
      .text_size(13)
      .size_full()
      .flex_col()
      .text_color(ui_color(colors_.text))
      .bg(ui_color(model::window_background(std::nullopt)))
      .track_focus(focus_)
      .on_key_down([this](const kelvo_ui::KeyDownEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        if (key_down(e.keystroke, cx.window())) {
          cx.stop_propagation();
          cx.prevent_default();
        }
      })
      .on_key_up([this](const kelvo_ui::KeyUpEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext&) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        if (!ws_.switcher_open && !(ws_.compact && ws_.sidebar_open)) ws_.forward_key_up(key_press(e.keystroke));
      })
      .on_modifiers_changed([this](const kelvo_ui::ModifiersChangedEvent& e, kelvo_ui::DispatchPhase,
                                   kelvo_ui::EventContext& cx) {
        // The shortcut numbers on the badges follow the Control key.
        if (e.modifiers.secondary() != secondary_held_) cx.window().refresh();
      })
      .on_paint([this](kelvo_ui::Bounds bounds, kelvo_ui::Scene&, kelvo_ui::Window& w) {
        if (focus_.is_focused(w)) w.set_input_handler(input_, bounds);
      })
      .child(tab_bar(window))
      .child(std::move(body));
  if (menu_.open) {
    // A press anywhere outside the menu closes it and goes no further.
    root.child(menu_backdrop("app-menu-dismiss", [this](kelvo_ui::Window& w) {
      menu_ = {};
      finish(w);
    }));
    root.child(app_menu_popup());
  }
  if (auto queue_menu = queue_menu_overlay(window)) root.child(std::move(*queue_menu));
  // A workspace operation may have closed the switcher (opening a project).
  if (switcher_ && !ws_.switcher_open) close_switcher();
  if (switcher_) root.child(switcher_overlay(window));
  if (auto tab_menu = tab_menu_overlay()) root.child(std::move(*tab_menu));
  if (auto thread_menu = thread_menu_overlay()) root.child(std::move(*thread_menu));
  if (auto trust = trust_overlay(window)) root.child(std::move(*trust));
  if (auto warning = warning_overlay(window)) root.child(std::move(*warning));
  for (Element& edge : chrome::resize_edges(chrome::facts(window, button_layout_))) root.child(std::move(edge));
  return root;
}

}  // namespace kelvo_desktop::views
