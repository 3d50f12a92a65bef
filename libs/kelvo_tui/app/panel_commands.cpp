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
kelvo_base::Task<bool> close_shown_panel(Session& app, const NativePanel& shown) {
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

namespace {

// The panel shown when it is the one named and has the keys.
std::optional<NativePanel> named_panel(const Session& app, const PanelName& name) {
  std::optional<NativePanel> panel = app.native_panel();
  if (!panel || !has_keys(app, *panel, name.title, name.request_id)) return std::nullopt;
  return panel;
}

kelvo_base::Task<SessionChange> operated(Session& app, PanelOp op) {
  auto operating = operate_panel(app, op);
  co_return SessionChange{co_await std::move(operating)};
}

// An option without a key of its own, chosen in the layer that has the keys
// (the one the panel shows); its Enter goes there too.
kelvo_base::Task<SessionChange> choose_option(Session& app, std::size_t index) {
  bool then_enter = true;
  switch (key_layer(app)) {
    case KeyLayer::Question: app.user_input_dialog->selected_choice = index; break;
    case KeyLayer::Confirmation: {
      app.confirm_dialog->selection = index == 0 ? 0 : 1;
      auto answering = app.answer_confirmation(index == 0);
      co_return SessionChange{co_await std::move(answering)};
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
  if (!then_enter) co_return SessionChange{};
  auto entering = operated(app, kAccept);
  co_return co_await std::move(entering);
}

}  // namespace

kelvo_base::Task<SessionChange> Session::answer(std::size_t choice, bool yes) {
  const std::optional<NativePanel> panel = native_panel();
  // Only the confirmation in front: another panel over it took the keys.
  if (!panel || !panel->confirmation || !confirm_dialog) co_return SessionChange{};
  auto choosing = choose_confirmation(choice, yes);
  co_return SessionChange{co_await std::move(choosing)};
}

kelvo_base::Task<SessionChange> Session::answer(PanelName name, std::optional<std::size_t> choice, bool yes) {
  const std::optional<NativePanel> panel = named_panel(*this, name);
  if (!panel || !panel->confirmation || !confirm_dialog) co_return SessionChange{};
  // No index: the choice shown, as the window would have named it.
  if (!choice && yes) choice = panel->selected;
  if (!choice) co_return SessionChange{};
  auto choosing = choose_confirmation(*choice, yes);
  co_return SessionChange{co_await std::move(choosing)};
}

kelvo_base::Task<SessionChange> Session::close_panel(PanelName name) {
  const std::optional<NativePanel> panel = named_panel(*this, name);
  if (!panel) co_return SessionChange{};
  auto closing = close_shown_panel(*this, *panel);
  co_return SessionChange{co_await std::move(closing)};
}

kelvo_base::Task<SessionChange> Session::panel_back() {
  const std::optional<NativePanel> panel = native_panel();
  if (!panel) co_return SessionChange{};
  auto closing = close_shown_panel(*this, *panel);
  co_return SessionChange{co_await std::move(closing)};
}

kelvo_base::Task<SessionChange> Session::move_selection(PanelName name, PanelMove direction) {
  if (!named_panel(*this, name)) co_return SessionChange{};
  auto moving = operated(*this, PanelOp{PanelOp::Kind::Move, direction});
  co_return co_await std::move(moving);
}

kelvo_base::Task<SessionChange> Session::accept_selection(PanelName name) {
  if (!named_panel(*this, name)) co_return SessionChange{};
  auto entering = operated(*this, kAccept);
  co_return co_await std::move(entering);
}

kelvo_base::Task<SessionChange> Session::accept_option(PanelName name, std::optional<std::size_t> index,
                                                       std::string label) {
  const std::optional<NativePanel> panel = named_panel(*this, name);
  if (!panel) co_return SessionChange{};
  const std::optional<std::size_t> selected = shown_selection(*panel);
  if (selected != index || (selected && panel->options[*selected].label != label)) co_return SessionChange{};
  auto entering = operated(*this, kAccept);
  co_return co_await std::move(entering);
}

kelvo_base::Task<SessionChange> Session::press_panel_key(PanelName name, kelvo_term::KeyEvent key) {
  const std::optional<NativePanel> panel = named_panel(*this, name);
  const std::optional<PanelOp> shortcut = shortcut_of_key(key);
  if (!panel || !shortcut) co_return SessionChange{};
  if (std::optional<std::string> option = option_key_for(*panel, shortcut->shortcut)) {
    auto choosing = run_option(*this, *panel, *option);
    co_return SessionChange{co_await std::move(choosing)};
  }
  if (!takes_every_key(key_layer(*this))) co_return SessionChange{};
  auto typing = operated(*this, *shortcut);
  co_return co_await std::move(typing);
}

kelvo_base::Task<SessionChange> Session::step_question(std::string request_id, bool skip) {
  const std::optional<NativePanel> panel = native_panel();
  if (!panel || !panel->progress || panel->request_id != request_id || !user_input_dialog) co_return SessionChange{};
  if (!skip) {
    user_input_dialog->previous();
    co_return SessionChange{};
  }
  // Skipping answers at once with what was given so far (the desktop's
  // Escape steps back instead).
  lift_key_guards(*this);
  auto skipping = user_input_skip();
  co_await std::move(skipping);
  co_return SessionChange{};
}

kelvo_base::Task<SessionChange> Session::select(PanelName name, std::size_t index, std::string label) {
  const std::optional<NativePanel> panel = native_panel();
  if (!panel || panel->request_id != name.request_id || panel->title != name.title || index >= panel->options.size()) {
    co_return SessionChange{};
  }
  const NativePanelOption& option = panel->options[index];
  if (!option.enabled || option.label != label) co_return SessionChange{};
  // The palette open over the panel has the keys.
  if (key_layer(*this) == KeyLayer::Palette) co_return SessionChange{};
  lift_key_guards(*this);
  if (option.key) {
    auto choosing = run_option(*this, *panel, *option.key);
    co_return SessionChange{co_await std::move(choosing)};
  }
  auto choosing = choose_option(*this, index);
  co_return co_await std::move(choosing);
}

}  // namespace kelvo_tui::app
