#include "kelvo_tui/app/panel_commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

// A click is deliberate: the guard against keys typed for the composer
// just as a dialog opened does not hold for it.
void lift_key_guards(Session& app) {
  const Instant long_ago = app.clock->now() - std::chrono::hours(1);
  if (app.user_input_dialog) app.user_input_dialog->opened_at = long_ago;
  if (app.confirm_dialog) app.confirm_dialog->opened_at = long_ago;
}

PanelMove panel_move(native_input::PanelDirection direction) {
  using Direction = native_input::PanelDirection;
  switch (direction) {
    case Direction::Up: return PanelMove::Up;
    case Direction::Down: return PanelMove::Down;
    case Direction::Left: return PanelMove::Left;
    case Direction::Right: return PanelMove::Right;
    case Direction::PageUp: return PanelMove::PageUp;
    case Direction::PageDown: return PanelMove::PageDown;
    case Direction::Home: return PanelMove::Home;
    case Direction::End: return PanelMove::End;
    case Direction::Next: return PanelMove::Next;
    case Direction::Previous: return PanelMove::Previous;
  }
  return PanelMove::Down;
}

PanelOp move_op(native_input::PanelDirection direction) { return PanelOp{PanelOp::Kind::Move, panel_move(direction)}; }
constexpr PanelOp kAccept{PanelOp::Kind::Accept};
constexpr PanelOp kClose{PanelOp::Kind::Close};

// The layers' own operations for each of a panel's: what their keys do
// there, called by name.
kelvo_base::Task<void> operate_question(Session& app, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: {
      auto moving = app.user_input_move(op.move);
      co_await std::move(moving);
      break;
    }
    case PanelOp::Kind::Accept: {
      auto accepting = app.user_input_accept();
      co_await std::move(accepting);
      break;
    }
    case PanelOp::Kind::Close: {
      auto skipping = app.user_input_skip();
      co_await std::move(skipping);
      break;
    }
    case PanelOp::Kind::Submit: {
      auto submitting = app.user_input_submit();
      co_await std::move(submitting);
      break;
    }
    case PanelOp::Kind::Shortcut: {
      auto typing = app.user_input_type(op.shortcut, op.shift);
      co_await std::move(typing);
      break;
    }
    case PanelOp::Kind::Back: break;
  }
}

kelvo_base::Task<bool> operate_confirmation(Session& app, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: {
      auto moving = app.confirmation_move(op.move);
      co_return co_await std::move(moving);
    }
    case PanelOp::Kind::Accept: {
      auto accepting = app.confirmation_accept();
      co_return co_await std::move(accepting);
    }
    case PanelOp::Kind::Close: {
      auto declining = app.choose_confirmation(1, true);
      co_return co_await std::move(declining);
    }
    case PanelOp::Kind::Shortcut: {
      auto answering = app.confirmation_shortcut(op.shortcut, op.shift);
      co_return co_await std::move(answering);
    }
    case PanelOp::Kind::Back:
    case PanelOp::Kind::Submit: break;
  }
  co_return false;
}

void operate_claude_menu(Session& app, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: claude_menu::move(app, op.move); break;
    case PanelOp::Kind::Accept: claude_menu::accept(app); break;
    case PanelOp::Kind::Close: claude_menu::close(app); break;
    case PanelOp::Kind::Back: claude_menu::back(app); break;
    case PanelOp::Kind::Shortcut: claude_menu::type(app, op.shortcut); break;
    case PanelOp::Kind::Submit: break;
  }
}

plugins::BrowserVerdict plugin_browser_verdict(plugins::PluginBrowserState& browser, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: return browser.move(op.move);
    case PanelOp::Kind::Accept: return plugins::BrowserVerdict::InstallSelected;
    case PanelOp::Kind::Close: return plugins::BrowserVerdict::Close;
    case PanelOp::Kind::Shortcut: return browser.shortcut(op.shortcut, op.shift);
    case PanelOp::Kind::Back:
    case PanelOp::Kind::Submit: break;
  }
  return plugins::BrowserVerdict::Handled;
}

ReviewPanelKeyResult review_result(ReviewPanelState& review, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: review.move(op.move); break;
    case PanelOp::Kind::Accept: review.accept(); break;
    case PanelOp::Kind::Close: return review.close();
    case PanelOp::Kind::Shortcut: return review.shortcut(op.shortcut);
    case PanelOp::Kind::Back:
    case PanelOp::Kind::Submit: break;
  }
  return ReviewPanelKeyResult::Handled;
}

SourceCopyKeyResult source_copy_result(SourceCopyMode& mode, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: return mode.move(op.move);
    case PanelOp::Kind::Accept: return mode.accept();
    case PanelOp::Kind::Close: return SourceCopyKeyResult::Close;
    case PanelOp::Kind::Shortcut: return mode.shortcut(op.shortcut);
    case PanelOp::Kind::Back:
    case PanelOp::Kind::Submit: break;
  }
  return SourceCopyKeyResult::Continue;
}

void operate_agent_activity(AgentActivityState& agents, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: agents.move(op.move); break;
    case PanelOp::Kind::Accept: agents.accept(); break;
    case PanelOp::Kind::Close: agents.close(); break;
    case PanelOp::Kind::Shortcut: agents.shortcut(op.shortcut); break;
    case PanelOp::Kind::Back:
    case PanelOp::Kind::Submit: break;
  }
}

kelvo_base::Task<void> operate_provider_popup(Session& app, const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Move: app.provider_popup_move(op.move); break;
    case PanelOp::Kind::Accept: {
      auto accepting = app.provider_popup_accept();
      co_await std::move(accepting);
      break;
    }
    case PanelOp::Kind::Close: app.provider_popup_close(); break;
    case PanelOp::Kind::Shortcut: app.provider_popup_type(op.shortcut); break;
    case PanelOp::Kind::Back:
    case PanelOp::Kind::Submit: break;
  }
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
bool has_keys(const Session& app, const NativePanel& shown, const std::string& title,
              const std::optional<std::string>& request_id) {
  return shown.title == title && shown.request_id == request_id && key_layer(app) != KeyLayer::Palette;
}

// Escape over the panel shown, or its Close button: a question steps
// back, a confirmation declines, any other panel closes as its Esc does.
// Decided by the layer in front: a question behind a tool detail keeps its
// place while the detail closes.
kelvo_base::Task<bool> close_panel(Session& app, const NativePanel& shown) {
  const KeyLayer layer = key_layer(app);
  if (layer == KeyLayer::Question) {
    app.user_input_dialog->previous();
    co_return false;
  }
  if (layer == KeyLayer::Confirmation && shown.confirmation) {
    auto declining = app.choose_confirmation(1, true);
    co_return co_await std::move(declining);
  }
  auto closing = operate_panel(app, kClose);
  co_return co_await std::move(closing);
}

// What an option standing for a key does: the operation it names, as the
// panel's key for it does. Over a draft the terminal types a plan exit's
// letters; the window's answer it.
kelvo_base::Task<bool> run_option(Session& app, const NativePanel& shown, const std::string& name) {
  if (app.plan_exit && shown.request_id == app.plan_exit->request_id) {
    auto answering = app.resolve_pending_plan_exit(name == "y");
    co_await std::move(answering);
    co_return false;
  }
  if (app.workflows.pending_approval && shown.request_id == app.workflows.pending_approval->approval_id) {
    app.workflows.pending_approval->focused = true;
  }
  const std::optional<PanelOp> op = panel_option_op(name);
  if (!op) co_return false;
  auto operating = operate_panel(app, *op);
  co_return co_await std::move(operating);
}

// The key name of the enabled option whose shortcut this is.
std::optional<std::string> option_key_for(const NativePanel& shown, char32_t shortcut) {
  for (const NativePanelOption& option : shown.options) {
    if (!option.enabled || !option.key) continue;
    const std::optional<PanelOp> named = panel_option_op(*option.key);
    if (named && named->kind == PanelOp::Kind::Shortcut && named->shortcut == shortcut) return option.key;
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

kelvo_base::Task<bool> operate_panel(Session& app, PanelOp op) {
  // As before any key: a tool detail asked for opens, and a copy mode left
  // for another view ends.
  app.adopt_tool_detail();
  const KeyLayer layer = key_layer(app);
  if (layer > KeyLayer::ReviewPanel) app.end_source_copy_elsewhere();
  using Kind = PanelOp::Kind;
  switch (layer) {
    case KeyLayer::ToolDetail:
      if (op.kind == Kind::Close) app.tool_detail.reset();
      if (op.kind == Kind::Move) app.tool_detail->move(op.move);
      if (op.kind == Kind::Shortcut) app.tool_detail->shortcut(op.shortcut);
      co_return false;
    case KeyLayer::Question: {
      auto operating = operate_question(app, op);
      co_await std::move(operating);
      co_return false;
    }
    case KeyLayer::Confirmation: {
      auto operating = operate_confirmation(app, op);
      co_return co_await std::move(operating);
    }
    case KeyLayer::ClaudeMenu:
      operate_claude_menu(app, op);
      co_return false;
    case KeyLayer::ChromePanel: {
      if (op.kind == Kind::Close) chrome::close_chrome_panel(app);
      const std::optional<chrome::ChromeAction> action =
          op.kind == Kind::Shortcut ? chrome::chrome_action_for(op.shortcut) : std::nullopt;
      if (!action) co_return false;
      auto acting = chrome::run_chrome_action(app, *action);
      co_await std::move(acting);
      co_return false;
    }
    case KeyLayer::PluginBrowser: {
      auto carrying = plugins::carry_out(app, plugin_browser_verdict(*app.plugin_browser, op));
      co_await std::move(carrying);
      co_return false;
    }
    case KeyLayer::ReviewPanel: {
      auto carrying = carry_out_review(app, review_result(*app.review_panel, op));
      co_await std::move(carrying);
      co_return false;
    }
    case KeyLayer::SourceCopy:
      app.run_source_copy_operation([&](SourceCopyMode& mode) { return source_copy_result(mode, op); });
      co_return false;
    case KeyLayer::AgentActivity:
      operate_agent_activity(app.agent_activity, op);
      co_return false;
    case KeyLayer::Shortcuts:
      if (op.kind == Kind::Close || op.kind == Kind::Accept || (op.kind == Kind::Shortcut && op.shortcut == U'?')) {
        app.shortcuts_open = false;
      }
      co_return false;
    case KeyLayer::Palette: co_return false;
    case KeyLayer::ProviderPopup: {
      auto operating = operate_provider_popup(app, op);
      co_await std::move(operating);
      co_return false;
    }
    case KeyLayer::Workflow:
    case KeyLayer::Roadmap:
    case KeyLayer::Composer: {
      auto operating = app.operate_lower_panel(op);
      co_await std::move(operating);
      co_return false;
    }
  }
  co_return false;
}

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

kelvo_base::Task<bool> run_native_panel_input(Session& app, NativeInput input) {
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
    auto entering = operate_panel(app, kAccept);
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
    auto moving = operate_panel(app, move_op(move->direction));
    co_return co_await std::move(moving);
  }
  if (const auto* accept = std::get_if<native_input::AcceptPanelOption>(&input)) {
    if (!has_keys(app, *panel, accept->title, accept->request_id)) co_return false;
    const std::optional<std::size_t> selected = shown_selection(*panel);
    if (selected != accept->index || (selected && panel->options[*selected].label != accept->label)) co_return false;
    auto entering = operate_panel(app, kAccept);
    co_return co_await std::move(entering);
  }
  if (const auto* press = std::get_if<native_input::PanelKey>(&input)) {
    const std::optional<PanelOp> shortcut = shortcut_of_key(press->key);
    if (!has_keys(app, *panel, press->title, press->request_id) || !shortcut) co_return false;
    if (std::optional<std::string> name = option_key_for(*panel, shortcut->shortcut)) {
      auto choosing = run_option(app, *panel, *name);
      co_return co_await std::move(choosing);
    }
    if (!takes_every_key(key_layer(app))) co_return false;
    auto typing = operate_panel(app, *shortcut);
    co_return co_await std::move(typing);
  }
  if (const auto* step = std::get_if<native_input::QuestionStep>(&input)) {
    if (!panel->progress || panel->request_id != step->request_id || !app.user_input_dialog) co_return false;
    if (!step->skip) {
      app.user_input_dialog->previous();
      co_return false;
    }
    // Skipping answers at once with what was given so far (the desktop's
    // Escape steps back instead).
    lift_key_guards(app);
    auto skipping = app.user_input_skip();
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
    auto choosing = run_option(app, *panel, *option.key);
    co_return co_await std::move(choosing);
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
  auto entering = operate_panel(app, kAccept);
  co_return co_await std::move(entering);
}

}  // namespace kelvo_tui::app
