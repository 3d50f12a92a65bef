#include "kelvo_tui/app/panel_commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using PanelKeyKind = KeyCode::Kind;

// A click is deliberate: the guard against keys typed for the composer
// just as a dialog opened does not hold for it.
void lift_key_guards(TuiApp& app) {
  const Instant long_ago = app.clock->now() - std::chrono::hours(1);
  if (app.user_input_dialog) app.user_input_dialog->opened_at = long_ago;
  if (app.confirm_dialog) app.confirm_dialog->opened_at = long_ago;
}

kelvo_term::Event plain_press(KeyCode code) { return kelvo_term::KeyEvent{code, kelvo_term::kNone}; }

// The key a move stands for, as the window's key would have arrived
// (Shift+Tab is BackTab with Shift).
kelvo_term::Event move_key(native_input::PanelDirection direction) {
  using Direction = native_input::PanelDirection;
  switch (direction) {
    case Direction::Up: return plain_press(KeyCode::of(PanelKeyKind::Up));
    case Direction::Down: return plain_press(KeyCode::of(PanelKeyKind::Down));
    case Direction::Left: return plain_press(KeyCode::of(PanelKeyKind::Left));
    case Direction::Right: return plain_press(KeyCode::of(PanelKeyKind::Right));
    case Direction::PageUp: return plain_press(KeyCode::of(PanelKeyKind::PageUp));
    case Direction::PageDown: return plain_press(KeyCode::of(PanelKeyKind::PageDown));
    case Direction::Home: return plain_press(KeyCode::of(PanelKeyKind::Home));
    case Direction::End: return plain_press(KeyCode::of(PanelKeyKind::End));
    case Direction::Next: return plain_press(KeyCode::of(PanelKeyKind::Tab));
    case Direction::Previous: return kelvo_term::KeyEvent{KeyCode::of(PanelKeyKind::BackTab), kelvo_term::kShift};
  }
  return plain_press(KeyCode::of(PanelKeyKind::Down));
}

// The option the panel highlights; a selection past its options is none,
// as the window draws it.
std::optional<std::size_t> shown_selection(const NativePanel& panel) {
  if (panel.selected && *panel.selected < panel.options.size()) return panel.selected;
  return std::nullopt;
}

// The panel named is the one shown and its layer has the keys: the palette
// open over it takes them, and its Escape, Return and arrows are the
// palette's.
bool has_keys(const TuiApp& app, const NativePanel& shown, const std::string& title,
              const std::optional<std::string>& request_id) {
  return shown.title == title && shown.request_id == request_id && key_layer(app) != KeyLayer::Palette;
}

// Escape over the panel shown, or its Close button: a question steps
// back, a confirmation declines, any other panel closes as its Esc does.
// Decided by the layer in front: a question behind a tool detail keeps its
// place while the detail closes.
kelvo_base::Task<bool> close_panel(TuiApp& app, const NativePanel& shown) {
  const KeyLayer layer = key_layer(app);
  if (layer == KeyLayer::Question) {
    app.user_input_dialog->previous();
    co_return false;
  }
  if (layer == KeyLayer::Confirmation && shown.confirmation) {
    auto declining = app.choose_confirmation(1, true);
    co_return co_await std::move(declining);
  }
  auto closing = handle_input_event(app, plain_press(KeyCode::of(PanelKeyKind::Esc)));
  co_return co_await std::move(closing);
}

// What an option standing for a key does: that key, as the panel takes
// it. Over a draft the terminal types a plan exit's letters; the window's
// answer it.
kelvo_base::Task<bool> press_option_key(TuiApp& app, const NativePanel& shown, std::string name) {
  if (app.plan_exit && shown.request_id == app.plan_exit->request_id) {
    auto answering = app.resolve_pending_plan_exit(name == "y");
    co_await std::move(answering);
    co_return false;
  }
  if (app.workflows.pending_approval && shown.request_id == app.workflows.pending_approval->approval_id) {
    app.workflows.pending_approval->focused = true;
  }
  const std::optional<kelvo_term::KeyEvent> key = native_panel_key(name);
  if (!key) co_return false;
  auto pressing = handle_input_event(app, *key);
  co_return co_await std::move(pressing);
}

// A character, bare or with Shift: the keys the window names as a panel's
// shortcuts. Any other key is no shortcut (Ctrl+C would ask to quit).
bool is_shortcut_key(const kelvo_term::KeyEvent& key) {
  return key.kind == kelvo_term::KeyEventKind::Press && key.code.kind == PanelKeyKind::Char &&
         (key.modifiers & ~kelvo_term::kShift) == 0;
}

// The key name of the enabled option that stands for this character.
std::optional<std::string> option_key_for(const NativePanel& shown, const kelvo_term::KeyEvent& key) {
  for (const NativePanelOption& option : shown.options) {
    if (!option.enabled || !option.key) continue;
    const std::optional<kelvo_term::KeyEvent> named = native_panel_key(*option.key);
    if (named && named->code == key.code) return option.key;
  }
  return std::nullopt;
}

// The layers whose keys never reach the composer behind (but for the key
// guard of a question or an approval): the workflow overlay, the roadmap
// and a plan exit hand the keys they do not take on to a draft the window
// does not show.
bool takes_every_key(KeyLayer layer) {
  return layer != KeyLayer::Workflow && layer != KeyLayer::Roadmap && layer != KeyLayer::Composer;
}

}  // namespace

bool is_native_panel_input(const NativeInput& input) {
  return std::holds_alternative<native_input::QuestionStep>(input) ||
         std::holds_alternative<native_input::PanelOption>(input) ||
         std::holds_alternative<native_input::PanelBack>(input) ||
         std::holds_alternative<native_input::ChooseConfirmation>(input) ||
         std::holds_alternative<native_input::ChooseNamedConfirmation>(input) ||
         std::holds_alternative<native_input::AcceptPanelSelection>(input) ||
         std::holds_alternative<native_input::ClosePanel>(input) ||
         std::holds_alternative<native_input::MovePanelSelection>(input) ||
         std::holds_alternative<native_input::AcceptPanelOption>(input) ||
         std::holds_alternative<native_input::PanelKey>(input);
}

kelvo_base::Task<bool> run_native_panel_input(TuiApp& app, NativeInput input) {
  const std::optional<NativePanel> panel = app.native_panel();
  if (!panel) co_return false;
  if (const auto* choose = std::get_if<native_input::ChooseConfirmation>(&input)) {
    // Only the confirmation in front: another panel over it took the keys.
    if (!panel->confirmation || !app.confirm_dialog) co_return false;
    auto choosing = app.choose_confirmation(choose->index, choose->answer);
    co_return co_await std::move(choosing);
  }
  if (const auto* choose = std::get_if<native_input::ChooseNamedConfirmation>(&input)) {
    if (!panel->confirmation || !app.confirm_dialog || !has_keys(app, *panel, choose->title, choose->request_id)) {
      co_return false;
    }
    std::optional<std::size_t> index = choose->index;
    if (!index && choose->answer) index = panel->selected;  // the choice shown, as the window would have named it
    if (!index) co_return false;
    auto choosing = app.choose_confirmation(*index, choose->answer);
    co_return co_await std::move(choosing);
  }
  if (const auto* accept = std::get_if<native_input::AcceptPanelSelection>(&input)) {
    if (!has_keys(app, *panel, accept->title, accept->request_id)) co_return false;
    auto entering = handle_input_event(app, plain_press(KeyCode::of(PanelKeyKind::Enter)));
    co_return co_await std::move(entering);
  }
  if (std::holds_alternative<native_input::PanelBack>(input)) {
    auto closing = close_panel(app, *panel);
    co_return co_await std::move(closing);
  }
  if (const auto* close = std::get_if<native_input::ClosePanel>(&input)) {
    if (!has_keys(app, *panel, close->title, close->request_id)) co_return false;
    auto closing = close_panel(app, *panel);
    co_return co_await std::move(closing);
  }
  if (const auto* move = std::get_if<native_input::MovePanelSelection>(&input)) {
    if (!has_keys(app, *panel, move->title, move->request_id)) co_return false;
    auto moving = handle_input_event(app, move_key(move->direction));
    co_return co_await std::move(moving);
  }
  if (const auto* accept = std::get_if<native_input::AcceptPanelOption>(&input)) {
    if (!has_keys(app, *panel, accept->title, accept->request_id)) co_return false;
    const std::optional<std::size_t> selected = shown_selection(*panel);
    if (selected != accept->index || (selected && panel->options[*selected].label != accept->label)) co_return false;
    auto entering = handle_input_event(app, plain_press(KeyCode::of(PanelKeyKind::Enter)));
    co_return co_await std::move(entering);
  }
  if (const auto* press = std::get_if<native_input::PanelKey>(&input)) {
    if (!has_keys(app, *panel, press->title, press->request_id) || !is_shortcut_key(press->key)) co_return false;
    if (std::optional<std::string> name = option_key_for(*panel, press->key)) {
      auto pressing = press_option_key(app, *panel, std::move(*name));
      co_return co_await std::move(pressing);
    }
    if (!takes_every_key(key_layer(app))) co_return false;
    auto pressing = handle_input_event(app, press->key);
    co_return co_await std::move(pressing);
  }
  if (const auto* step = std::get_if<native_input::QuestionStep>(&input)) {
    if (!panel->progress || panel->request_id != step->request_id || !app.user_input_dialog) co_return false;
    if (!step->skip) {
      app.user_input_dialog->previous();
      co_return false;
    }
    // Skipping answers at once with what was given so far; the desktop's
    // Esc would step back instead, so the dialog gets the key directly.
    lift_key_guards(app);
    // Named: the task holds the key by reference until it runs.
    const kelvo_term::KeyEvent escape{KeyCode::of(PanelKeyKind::Esc), kelvo_term::kNone};
    auto skipping = app.handle_user_input_key(escape);
    co_await std::move(skipping);
    co_return false;
  }
  const auto* choice = std::get_if<native_input::PanelOption>(&input);
  if (choice == nullptr) co_return false;
  if (panel->request_id != choice->request_id || panel->title != choice->title ||
      choice->index >= panel->options.size()) {
    co_return false;
  }
  const NativePanelOption& option = panel->options[choice->index];
  if (!option.enabled || option.label != choice->label) co_return false;
  // The palette open over the panel has the keys.
  if (key_layer(app) == KeyLayer::Palette) co_return false;
  lift_key_guards(app);
  if (option.key) {
    auto pressing = press_option_key(app, *panel, *option.key);
    co_return co_await std::move(pressing);
  }
  const std::size_t index = choice->index;
  bool then_enter = true;
  // The option is chosen in the layer that has the keys (the one the panel
  // shows), and its Enter goes there too.
  switch (key_layer(app)) {
    case KeyLayer::Question: app.user_input_dialog->selected_choice = index; break;
    case KeyLayer::Confirmation: {
      app.confirm_dialog->selection = index == 0 ? 0 : 1;
      auto answering = app.answer_confirmation(index == 0);
      co_return co_await std::move(answering);
    }
    case KeyLayer::PluginBrowser:
      app.plugin_browser->select_native(index);
      then_enter = false;
      break;
    case KeyLayer::ReviewPanel:
      app.review_panel->list.selected = index;
      then_enter = false;
      break;
    case KeyLayer::AgentActivity:
      app.agent_activity.select_native(index);
      then_enter = false;
      break;
    case KeyLayer::ProviderPopup: app.provider_list_state.selected = index; break;
    case KeyLayer::Workflow:
      if (app.workflows.pending_approval) break;
      if (std::holds_alternative<workflows::panel::List>(app.workflows.panel)) {
        app.workflows.list_selected = index;
      } else {
        app.workflows.detail_selected = index;
        then_enter = false;
      }
      break;
    case KeyLayer::Roadmap:
      app.roadmap->state.select_native(index);
      then_enter = false;
      break;
    default: break;
  }
  if (!then_enter) co_return false;
  auto entering = handle_input_event(app, plain_press(KeyCode::of(PanelKeyKind::Enter)));
  co_return co_await std::move(entering);
}

}  // namespace kelvo_tui::app
