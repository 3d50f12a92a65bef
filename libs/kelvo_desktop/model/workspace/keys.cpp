// Keys: the window's navigation shortcuts, the prefix timer, and the
// compact sidebar and thread peek they drive.
#include "kelvo_desktop/model/workspace.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_desktop/model/workspace/drafts.hpp"

namespace kelvo_desktop::model {

// --- keys -----------------------------------------------------------------------

std::optional<ShortcutAction> Workspace::navigation(const KeyPress& key, std::chrono::steady_clock::time_point now) {
  const auto armed = prefix_at;
  prefix_at.reset();
  const bool live = armed && now - *armed < std::chrono::duration<double>(kPrefixSeconds);
  if (live) redraw_ = true;
  NavigationState state;
  state.prefix_live = live;
  state.drag_or_peek = pane_resize.has_value() || peek.shown || peek_timer != 0;
  state.switcher_open = switcher_open;
  state.compact_sidebar = compact && sidebar_open;
  state.composer_available = editor() != nullptr;
  auto action = navigation_action(key, state);
  if (!action) return std::nullopt;
  const Tab* active = tab(active_tab);
  const Rect area = pane_area(window_width, window_height);
  switch (action->shortcut) {
    case Shortcut::StopDragOrPeek:
      if (pane_resize) {
        pane_resize.reset();
      } else {
        slide_peek_out();
      }
      redraw_ = true;
      break;
    case Shortcut::ToggleSidebar:
    case Shortcut::SidebarFocusNext:
      toggle_sidebar();
      break;
    case Shortcut::NewTab:
      if (!live) hide_compact_sidebar();
      new_tab();
      break;
    case Shortcut::Adjacent: adjacent(action->arg); break;
    case Shortcut::ArmPrefix:
      prefix_at = now;
      redraw_ = true;
      break;
    case Shortcut::FocusPane:
      hide_compact_sidebar();
      focus_pane(action->direction, area.w, area.h);
      break;
    case Shortcut::ZoomPane:
      hide_compact_sidebar();
      zoom_pane();
      break;
    case Shortcut::SplitPane: split_pane(action->arg == 0 ? Split::Right : Split::Down); break;
    case Shortcut::ToggleProjectBookmark:
      if (active) toggle_bookmark(active->project);
      break;
    case Shortcut::ToggleThreadBookmark: toggle_active_thread_bookmark(); break;
    case Shortcut::CloseTab:
      remove(active_tab);
      redraw_ = true;
      break;
    case Shortcut::CloseProject:
      if (active) close_project(active->project);
      break;
    case Shortcut::NextAlert:
      if (auto next = alert_target(std::nullopt)) open_thread_row(next->first);
      break;
    case Shortcut::ActivateProject:
      if (action->arg < 0 && !projects.empty()) {
        activate_project(projects.back().id);
      } else if (action->arg >= 0 && static_cast<std::size_t>(action->arg) < projects.size()) {
        activate_project(projects[static_cast<std::size_t>(action->arg)].id);
      }
      break;
    case Shortcut::MoveProject: move_active_project(action->arg); break;
    case Shortcut::AdjacentThread: adjacent_thread(action->arg); break;
    case Shortcut::MoveThread: move_active_thread(action->arg); break;
    case Shortcut::DropPrefix:
    case Shortcut::OpenPalette:
    case Shortcut::OpenSwitcher:
    case Shortcut::CompactThreadKey:
    case Shortcut::CycleFocus:
      break;  // the view's own: palette input, switcher, focus and the sidebar list
  }
  return action;
}

bool Workspace::forward_key(const KeyPress& key) {
  auto translated = translate_key(key, KeyKind::Press);
  if (!translated || !forwards_as_key(key, *translated)) return false;
  if (auto shortcut = session_shortcut(*translated)) {
    send(tab_input::Shortcut{*shortcut, *translated});
  } else {
    send(tab_input::Key{*translated});
  }
  return true;
}

std::optional<EditField> Workspace::focused_field() const {
  const Tab* t = tab(active_tab);
  if (switcher_open || !t || !t->view) return std::nullopt;
  const TabView& view = *t->view;
  // As the keys go (own_key): the palette unless a confirmation covers it,
  // then the panel shown, then the composer.
  const bool confirmation = view.panel && view.panel->confirm;
  if (!confirmation && view.palette && view.palette_takes_keys) return EditField::PaletteQuery;
  if (view.panel) {
    if (view.panel->input) return EditField::PanelInput;
    return std::nullopt;
  }
  if (editor()) return EditField::Composer;
  return std::nullopt;
}

bool Workspace::edit_key(const KeyPress& key) {
  const std::optional<EditField> field = focused_field();
  if (!field) return false;
  std::optional<kelvo_term::TextEdit> edit = text_edit(key, *field);
  if (!edit) return false;
  send(tab_input::EditText{std::move(*edit)});
  return true;
}

void Workspace::type_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = kelvo_base::decode_utf8(text, pos);
    const std::size_t length = std::max<std::size_t>(1, c.length);
    if (c.valid) send(tab_input::EditText{kelvo_term::TextEdit::typed(std::string(text.substr(pos, length)))});
    pos += length;
  }
}

bool Workspace::keeps_key(const KeyPress& key) const {
  const Modifiers& m = key.mods;
  return m.control && !m.alt && !m.shift && !m.platform && key.key == "c";
}

namespace {

// The keys that move through a panel: the arrows, Page Up and Down, Home,
// End, Tab and Shift+Tab.
std::optional<tab_input::PanelDirection> panel_move(const KeyPress& key) {
  using Direction = tab_input::PanelDirection;
  const Modifiers& m = key.mods;
  if (key.key == "tab" && m.shift && !m.control && !m.alt && !m.platform) return Direction::Previous;
  if (!m.none()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, Direction>, 9> kMoves{{
      {"up", Direction::Up},
      {"down", Direction::Down},
      {"left", Direction::Left},
      {"right", Direction::Right},
      {"pageup", Direction::PageUp},
      {"pagedown", Direction::PageDown},
      {"home", Direction::Home},
      {"end", Direction::End},
      {"tab", Direction::Next},
  }};
  for (const auto& [name, direction] : kMoves) {
    if (key.key == name) return direction;
  }
  return std::nullopt;
}

// A character key, bare or with Shift ("y", "S", "3", Space), as the
// terminal key a panel's shortcut is; none for any other key.
std::optional<TerminalKey> shortcut_key(const KeyPress& key) {
  const Modifiers& m = key.mods;
  if (m.control || m.alt || m.platform || m.function) return std::nullopt;
  auto translated = translate_key(key, KeyKind::Press);
  if (!translated || translated->code != TermCode::Char) return std::nullopt;
  return translated;
}

// Escape, Return, the arrows and the shortcuts over a panel of the
// session's that is no confirmation: each names the panel, so that one the
// session reads after the panel has gone reaches no other. A question's
// Escape steps back (Skip is its own button); another panel's closes it,
// as its Close button does. A character is the panel's shortcut, unless
// the panel has a field to type it into. Its other keys are its own, in
// the session.
// Return names the option shown selected while the view is `current`
// (shows what every key sent has done); behind an arrow not yet shown it
// takes the session's selection of that panel.
std::optional<Workspace::OwnKey> panel_key(const Panel& panel, const KeyPress& key, bool current) {
  if (auto direction = panel_move(key)) {
    return Workspace::OwnKey{tab_input::MovePanelSelection{panel.title, panel.request, *direction}};
  }
  if (auto shortcut = shortcut_key(key); shortcut && !panel.input) {
    return Workspace::OwnKey{tab_input::PanelKey{panel.title, panel.request, *shortcut}};
  }
  if (!key.mods.none()) return std::nullopt;
  if (key.key == "escape") return Workspace::OwnKey{tab_input::ClosePanel{panel.title, panel.request}};
  if (key.key == "enter") {
    if (!current) return Workspace::OwnKey{tab_input::AcceptPanelSelection{panel.title, panel.request}};
    tab_input::AcceptPanelOption accept{panel.title, panel.request, std::nullopt, {}};
    if (panel.selected < panel.options.size()) {
      accept.index = panel.selected;
      accept.label = panel.options[panel.selected].label;
    }
    return Workspace::OwnKey{std::move(accept)};
  }
  return std::nullopt;
}

// A key the user bound to the session's palette or policy mode, where the
// view says such a key acts: the command it stands for, the palette's first
// when one key is bound to both. Only keys the session would be sent as
// keys count (typed text is text, and the session's own shortcuts stay
// theirs).
std::optional<Workspace::OwnKey> bound_command(const TabView& view, const KeyPress& key) {
  if (!view.palette_key_acts && !view.mode_key_acts) return std::nullopt;
  auto translated = translate_key(key, KeyKind::Press);
  if (!translated || !forwards_as_key(key, *translated) || session_shortcut(*translated)) return std::nullopt;
  const kelvo_term::KeyEvent event = session_key_event(*translated);
  if (view.palette_key_acts && view.command_keys.opens_palette(event)) {
    return Workspace::OwnKey{tab_input::OpenPalette{}};
  }
  if (view.mode_key_acts && view.command_keys.cycles_policy_mode(event)) {
    return Workspace::OwnKey{tab_input::CyclePolicyMode{}};
  }
  return std::nullopt;
}

// Up, Down, Return and Escape over the open palette with the keys, naming
// its page; typed text and its other keys go on as keys (they edit its
// query).
std::optional<Workspace::OwnKey> palette_key(const palette::View& palette, const KeyPress& key) {
  if (!key.mods.none()) return std::nullopt;
  if (key.key == "escape") return Workspace::OwnKey{tab_input::ClosePalette{}};
  if (key.key == "up" || key.key == "down") {
    return Workspace::OwnKey{tab_input::MovePaletteSelection{palette.page, key.key == "down"}};
  }
  if (key.key == "enter") return Workspace::OwnKey{tab_input::AcceptPaletteSelection{palette.page}};
  return std::nullopt;
}

}  // namespace

std::optional<Workspace::OwnKey> Workspace::own_key(const KeyPress& key) const {
  const Tab* t = tab(active_tab);
  if (switcher_open || !t || !t->view) return std::nullopt;
  const TabView& view = *t->view;
  const bool confirmation = view.panel && view.panel->confirm;
  if (!confirmation && view.palette && view.palette_takes_keys) return palette_key(*view.palette, key);
  // Over the composer its own keys come first; what it leaves may be bound.
  if (!view.panel) {
    if (auto own = composer_key(key)) return own;
    return bound_command(view, key);
  }
  const Panel& panel = *view.panel;
  // The view shows what the keys sent have done: the selection it shows
  // is the one they leave.
  const bool current = !t->surface || t->surface->inputs_sent() == view.inputs_read;
  // A panel that passes on the keys it leaves (the workflow overlay, a
  // plan exit, the roadmap) meets the bound keys first, as in a terminal.
  if (!panel.confirm) {
    if (auto bound = bound_command(view, key)) return bound;
    return panel_key(panel, key, current);
  }
  const Modifiers& m = key.mods;
  const bool bare = m.none();
  const bool chosen = panel.selected < panel.options.size();
  const std::size_t other = chosen && panel.selected == 0 ? 1 : 0;
  const auto choose = [&](std::optional<std::size_t> index, bool answer) {
    return OwnKey{tab_input::ChooseConfirmation{index, answer, panel.title, panel.request}};
  };
  // The permission key cycles the modes over a tool approval as a
  // terminal's mode key does (the session leaves other confirmations alone),
  // and so does a key bound to the mode where the session says it acts.
  if (cycles_permissions(key)) return OwnKey{tab_input::CyclePolicyMode{}};
  if (auto bound = bound_command(view, key)) return bound;
  if (bare && key.key == "left") return choose(0, false);
  if (bare && key.key == "right") return choose(1, false);
  if (key.key == "tab" && !m.control && !m.alt && !m.platform) return choose(other, false);
  if (bare && key.key == "escape") return choose(1, true);
  // Return answers with the option chosen; an approval with none waits.
  // Behind keys not yet shown, the session answers with its own choice.
  if (bare && key.key == "enter" && !current) return choose(std::nullopt, true);
  if (bare && key.key == "enter" && chosen) return choose(panel.selected, true);
  // Its shortcuts ("y", "n") as the session's confirmation takes them.
  if (auto shortcut = shortcut_key(key)) return OwnKey{tab_input::PanelKey{panel.title, panel.request, *shortcut}};
  return OwnKey{};
}

std::optional<Workspace::OwnKey> Workspace::composer_key(const KeyPress& key) const {
  const SharedTabView view = editor();
  if (!view) return std::nullopt;
  // Shift+Tab goes back through the window's stops, as Tab goes on; the
  // session's permission modes, its Shift+Tab in a terminal, have a key of
  // their own here, which names the command.
  if (cycles_permissions(key)) return OwnKey{tab_input::CyclePolicyMode{}};
  const Modifiers& m = key.mods;
  if (key.key == "tab" && m.shift && !m.control && !m.alt && !m.platform) return OwnKey{std::nullopt, false, true};
  if (!key.mods.none()) return std::nullopt;
  const ComposerKeys& keys = view->composer_keys;
  // Each command names what it acts on, so that one sent from a view the
  // session has moved past since changes nothing. Where no command names
  // the owner's meaning, the session is sent its own key.
  const auto mention = [&]() -> std::optional<OwnKey> {
    if (view->mention_selected >= view->mentions.size()) return std::nullopt;
    return OwnKey{tab_input::AcceptMention{view->mentions[view->mention_selected].first}};
  };
  const auto finish_edit = [&](bool save) -> std::optional<OwnKey> {
    if (!view->queue_edit) return std::nullopt;
    return OwnKey{tab_input::FinishQueueEdit{*view->queue_edit, save}};
  };
  const auto workflow = [&](bool plan) { return OwnKey{tab_input::AnswerWorkflowSuggestion{view->composer, plan}}; };
  if (key.key == "escape") {
    switch (keys.escape) {
      case KeyOwner::Dictation: return OwnKey{tab_input::CancelDictation{}};
      case KeyOwner::Mentions: return OwnKey{tab_input::DismissPopup{}};
      case KeyOwner::QueueEdit: return finish_edit(false);
      case KeyOwner::WorkflowTrigger: return workflow(false);
      case KeyOwner::AskToStop: return OwnKey{tab_input::Interrupt{}};
      case KeyOwner::AskToQuit: return OwnKey{};
      default: return std::nullopt;
    }
  }
  if (key.key == "enter") {
    switch (keys.enter) {
      case KeyOwner::Mentions: return mention();
      case KeyOwner::QueueEdit: return finish_edit(true);
      case KeyOwner::WorkflowTrigger: return workflow(true);
      // The session's Return decides between submitting and queueing by
      // the state it has when the command arrives.
      case KeyOwner::QueueNext:
      case KeyOwner::Draft: return OwnKey{tab_input::Send{}};
      default: return std::nullopt;
    }
  }
  if (key.key == "tab") {
    switch (keys.tab) {
      case KeyOwner::Mentions: return mention();
      case KeyOwner::CommandMenu: {
        if (view->slash_matches.empty()) return OwnKey{};
        const std::size_t selected = std::min(view->selected_completion, view->slash_matches.size() - 1);
        return OwnKey{tab_input::CompleteCommand{view->slash_matches[selected]}};
      }
      case KeyOwner::QueueEdit: return OwnKey{};  // a message being edited is queued already
      case KeyOwner::WindowFocus: return OwnKey{std::nullopt, true};
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

void Workspace::forward_key_up(const KeyPress& key) {
  if (switcher_open || (compact && sidebar_open)) return;
  if (auto translated = translate_key(key, KeyKind::Release)) send(tab_input::Key{*translated});
}

void Workspace::prefix_timer_fired(std::chrono::steady_clock::time_point armed) {
  if (prefix_at == armed) {
    prefix_at.reset();
    redraw_ = true;
  }
}

void Workspace::hide_compact_sidebar() {
  close_peek();
  if (sidebar_open && compact) toggle_sidebar();
}

bool Workspace::close_peek() {
  const bool was = peek.shown;
  peek = Peek{};
  peek_zone.reset();
  peek_timer = 0;
  return was;
}

bool Workspace::peek_allowed() const {
  if (sidebar_open || sidebar_motion || tab_menu_open || prefix_at || switcher_open || !window_active) return false;
  const Tab* t = tab(active_tab);
  return t && t->view && t->view->mode == 2 && !t->view->panel && !t->view->picker_open;
}

std::optional<PeekDelay> Workspace::peek_hover(PeekZone zone, bool hovered) {
  using std::chrono::milliseconds;
  const Instant now = clock();
  if (hovered) {
    if (!peek_allowed()) return std::nullopt;
    peek_zone = zone;
    peek_timer = 0;
    if (peek.shown) return std::nullopt;
    if (peek.progress(now) > 0) {
      peek.transition(true, now, animations_off);  // still sliding out: back at once
      redraw_ = true;
      return std::nullopt;
    }
    peek_timer = ++peek_timers_;
    peek_timer_shows = true;
    return PeekDelay{peek_timer, milliseconds(zone == PeekZone::Handle ? 45 : 105)};
  }
  if (peek_zone != zone) return std::nullopt;
  peek_zone.reset();
  peek_timer = 0;
  if (!peek.shown) return std::nullopt;
  peek_timer = ++peek_timers_;
  peek_timer_shows = false;
  return PeekDelay{peek_timer, milliseconds(65)};
}

void Workspace::peek_timer_fired(std::uint64_t timer) {
  if (timer == 0 || timer != peek_timer) return;  // cancelled or replaced meanwhile
  peek_timer = 0;
  if (peek_timer_shows) {
    if (peek_allowed()) {
      peek.transition(true, clock(), animations_off);
      refresh_history();
      redraw_ = true;
    } else if (close_peek()) {
      redraw_ = true;
    }
  } else if (!tab_menu_open) {
    slide_peek_out();
  }
}

void Workspace::peek_handle_clicked() {
  peek_timer = 0;
  peek.transition(true, clock(), animations_off);
  refresh_history();
  redraw_ = true;
}

void Workspace::slide_peek_out() {
  peek_timer = 0;
  if (peek.shown) {
    peek.transition(false, clock(), animations_off);
    redraw_ = true;
  }
}

Slide Workspace::sidebar_frame() {
  const Slide slide = sidebar_slide(sidebar_open, sidebar_motion, clock());
  if (!slide.running) sidebar_motion.reset();
  return slide;
}

}  // namespace kelvo_desktop::model
