// Key events: one owner per key by a fixed precedence (dialogs, then the
// global shortcuts, then the composer area), the confirm dialog's keys with
// the interrupt and approval answers they send (their answers collected by
// the loop, app/background_requests.hpp), and what Enter in the composer
// submits.
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/completion/navigation.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/composer_commands.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/panel_commands.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/shell_prompt.hpp"
#include "kelvo_tui/app/shortcuts.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/slash/pi.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/workflows/actions.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using Kind = KeyCode::Kind;

// A Backspace this soon after the one before is the same key held down.
constexpr auto kHeldBackspaceGap = std::chrono::milliseconds(500);

bool is_char(const KeyEvent& key, char c) { return key.code.kind == Kind::Char && key.code.ch == static_cast<char32_t>(c); }
bool control_char(const KeyEvent& key, char c) { return (key.modifiers & kelvo_term::kControl) != 0 && is_char(key, c); }
bool plain(const KeyEvent& key) { return key.modifiers == kelvo_term::kNone; }

std::optional<ComposerKey> composer_key_of(const KeyEvent& key);
kelvo_base::Task<void> take_composer_key(Session& app, ComposerKey role);
kelvo_base::Task<void> pass_composer_area(Session& app, std::optional<timeline::TimelineKey> moved, bool stop);

// The edit a key is to the composer area. A window's text field reads its
// shortcuts first: Super+Z undoes, Super+Shift+Z redoes, Super+Backspace
// deletes to the line's start while there is text (over none it clears).
std::optional<ComposerEdit> composer_area_edit(const Session& app, const KeyEvent& key) {
  if (app.features.text_field_shortcuts) {
    if (std::optional<kelvo_term::TextEdit> shortcut = composer::text_field_edit_of_key(key)) {
      if (shortcut->kind != kelvo_term::TextEdit::Kind::DeleteToLineStart || !app.composer.is_empty()) {
        return ComposerEdit{std::move(*shortcut), false, false, std::nullopt};
      }
    }
  }
  return composer::composer_area_edit_of_key(key);
}

}  // namespace

kelvo_base::Task<bool> TuiApp::handle_key_event(KeyEvent key) {
  {
    auto mode_key = take_mode_key_over_approval(key);
    if (co_await std::move(mode_key)) co_return false;
  }
  auto taking = take_focused_key(key);
  co_return co_await std::move(taking);
}

kelvo_base::Task<bool> TuiApp::take_mode_key_over_approval(KeyEvent key) {
  if (key.kind == kelvo_term::KeyEventKind::Release) co_return false;
  // As the layers see it: a tool detail asked for opens first, in front.
  adopt_tool_detail();
  if (key_layer(*this) != KeyLayer::Confirmation || confirm_dialog->kind != ConfirmDialogState::Kind::ToolApproval ||
      !is_policy_mode_shortcut_key_in(keymap, key)) {
    co_return false;
  }
  auto cycling = cycle_policy_mode();
  co_await std::move(cycling);
  co_return true;
}

kelvo_base::Task<bool> TuiApp::take_shortcut_key(KeyEvent key) {
  auto shortcut = take_terminal_shortcut(key);
  co_return co_await std::move(shortcut);
}

// Below the layers that take every key: the keys that open the provider
// popup and the palette, then the terminal's global shortcuts.
kelvo_base::Task<bool> TuiApp::take_terminal_shortcut(KeyEvent key) {
  {
    auto popup_key = claim_provider_popup_key(key);
    if (co_await std::move(popup_key)) co_return true;
  }
  {
    auto palette_key = claim_palette_key(key);
    if (co_await std::move(palette_key)) co_return true;
  }
  const bool mode_cycle_key = is_policy_mode_shortcut_key_in(keymap, key);
  if (control_char(key, 'l')) {
    toggle_event_log();
    co_return true;
  }
  if (is_plan_panel_toggle_key(key)) {
    toggle_plan_panel();
    co_return true;
  }
  if (control_char(key, 'c')) {
    ask_to_quit();
    co_return true;
  }
  if (mode_cycle_key && !roadmap) {
    auto cycling = cycle_policy_mode();
    co_await std::move(cycling);
    co_return true;
  }
  co_return false;
}

kelvo_base::Task<bool> Session::take_focused_key(KeyEvent key) {
  if (key.kind == kelvo_term::KeyEventKind::Release) {
    if (voice.recording) handle_voice_key(key);
    co_return false;
  }
  {
    auto layered = take_layer_key(key);
    if (const std::optional<bool> quit = co_await std::move(layered)) co_return *quit;
  }
  {
    auto shortcut = take_shortcut_key(key);
    if (co_await std::move(shortcut)) co_return false;
  }
  auto area = take_composer_area_key(key);
  co_await std::move(area);
  co_return false;
}

// A front end other than the terminal maps its shortcuts to calls before
// it sends a key.
kelvo_base::Task<bool> Session::take_shortcut_key(KeyEvent) { co_return false; }

kelvo_base::Task<bool> Session::take_shortcut(SessionShortcut shortcut, KeyEvent key) {
  // A layer in front that takes every key takes this one as well, as the
  // key it is.
  {
    auto layered = take_layer_key(key);
    if (const std::optional<bool> quit = co_await std::move(layered)) co_return *quit;
  }
  switch (shortcut) {
    case SessionShortcut::ProviderPopup: {
      auto toggling = toggle_provider_popup();
      co_await std::move(toggling);
      co_return false;
    }
    case SessionShortcut::EventLog: toggle_event_log(); co_return false;
    case SessionShortcut::AskToQuit: ask_to_quit(); co_return false;
  }
  co_return false;
}

kelvo_base::Task<bool> Session::key_event(KeyEvent key) {
  auto taking = take_focused_key(key);
  co_return co_await std::move(taking);
}

kelvo_base::Task<bool> TuiApp::key_event(KeyEvent key) {
  auto handling = handle_key_event(key);
  co_return co_await std::move(handling);
}

kelvo_base::Task<std::optional<bool>> Session::take_layer_key(KeyEvent key) {
  adopt_tool_detail();
  const KeyLayer layer = key_layer(*this);
  if (layer > KeyLayer::ReviewPanel) end_source_copy_elsewhere();
  switch (layer) {
    case KeyLayer::ToolDetail:
      // The open tool detail view takes every key until Esc closes it.
      if (!tool_detail->handle_key(key)) tool_detail.reset();
      co_return false;
    case KeyLayer::Question: {
      auto answering = handle_user_input_key(key);
      co_await std::move(answering);
      co_return false;
    }
    case KeyLayer::Confirmation: {
      auto confirming = handle_confirmation_layer_key(key);
      co_return co_await std::move(confirming);
    }
    case KeyLayer::ClaudeMenu: {
      // The open Claude Code menu forwards every other key to Claude Code.
      auto forwarding = claude_menu::handle_key(*this, key);
      co_await std::move(forwarding);
      co_return false;
    }
    case KeyLayer::ChromePanel: {
      auto handling = chrome::handle_chrome_panel_key(*this, key);
      co_await std::move(handling);
      co_return false;
    }
    case KeyLayer::PluginBrowser: {
      auto handling = plugins::handle_plugin_browser_key(*this, key);
      co_await std::move(handling);
      co_return false;
    }
    case KeyLayer::ReviewPanel: {
      auto handling = handle_review_panel_key(*this, key);
      co_await std::move(handling);
      co_return false;
    }
    case KeyLayer::SourceCopy:
      handle_source_copy_key(key);
      co_return false;
    case KeyLayer::AgentActivity:
      agent_activity.handle_key(key);
      co_return false;
    case KeyLayer::Shortcuts:
      if (control_char(key, 'c')) {
        shortcuts_open = false;
        confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
      } else if (key.code.kind == Kind::Enter || key.code.kind == Kind::Esc || is_char(key, '?')) {
        shortcuts_open = false;
      }
      co_return false;
    case KeyLayer::Palette: {
      auto handling = handle_palette_key(key);
      co_await std::move(handling);
      co_return false;
    }
    case KeyLayer::ProviderPopup: {
      auto popup_key = claim_provider_popup_key(key);
      co_await std::move(popup_key);
      co_return false;
    }
    case KeyLayer::Workflow:
    case KeyLayer::Roadmap:
    case KeyLayer::Composer:
      break;
  }
  co_return std::nullopt;
}

kelvo_base::Task<void> Session::take_composer_area_key(KeyEvent key) {
  // The workflow overlay: its pages take every key, an approval those the
  // composer does not need.
  {
    auto workflow_key = workflows::take_workflow_key(*this, key);
    if (co_await std::move(workflow_key)) co_return;
  }
  // A pending plan exit answers y and n only over an empty composer: in a
  // draft they are typed.
  if (plan_exit && key.code.kind == Kind::Char && composer.text().empty()) {
    const char32_t c = key.code.ch;
    if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
      auto answering = resolve_pending_plan_exit(c == 'y' || c == 'Y');
      co_await std::move(answering);
      co_return;
    }
  }
  // The roadmap's keys; where it fills the frame, no hidden composer behind
  // it takes the rest.
  if (roadmap) {
    auto roadmap_key = handle_roadmap_key(key);
    if (co_await std::move(roadmap_key) || !features.composer_beside_roadmap) co_return;
  }
  auto composing = handle_composer_area_key(key);
  co_await std::move(composing);
}

namespace {

// What a key or operation over the confirmation meets first: a tool
// approval opened a moment ago, whose guard holds what comes now away from
// it.
bool approval_guard_holds(const Session& app) {
  return app.confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval &&
         app.confirm_dialog->still_typing(app.clock->now());
}

// Under the guard a key that types is the composer's (the guard restarts)
// and any other is dropped. True when the key went no further.
kelvo_base::Task<bool> confirmation_guard_takes(Session& app, const KeyEvent& key) {
  if (!approval_guard_holds(app)) co_return false;
  if (is_typing_key(key)) {
    app.confirm_dialog->typed_at = app.clock->now();
    auto composing = app.handle_composer_area_key(key);
    co_await std::move(composing);
  }
  co_return true;
}

// The same for an operation that types (a Return or a character).
kelvo_base::Task<bool> confirmation_guard_takes(Session& app, PanelOp typed) {
  if (!approval_guard_holds(app)) co_return false;
  app.confirm_dialog->typed_at = app.clock->now();
  auto composing = app.operate_composer_area(typed);
  co_await std::move(composing);
  co_return true;
}

// Past the guards: the confirmation's own meaning of each operation.
void move_confirmation(ConfirmDialogState& dialog, PanelMove direction) {
  const bool approval = dialog.kind == ConfirmDialogState::Kind::ToolApproval;
  switch (direction) {
    // A command too long for the box scrolls through its lines.
    case PanelMove::Up:
      if (approval && dialog.command_scroll > 0) --dialog.command_scroll;
      break;
    case PanelMove::Down:
      if (approval && dialog.subject && dialog.subject->command &&
          dialog.command_scroll + 1 < kelvo_base::split_lines(*dialog.subject->command).size()) {
        ++dialog.command_scroll;
      }
      break;
    case PanelMove::Left: dialog.selection = 0; break;
    case PanelMove::Right: dialog.selection = 1; break;
    default: break;
  }
}

// Return: the choice's answer; a tool approval with none chosen waits.
std::optional<bool> accepted_answer(const ConfirmDialogState& dialog) {
  if (dialog.kind == ConfirmDialogState::Kind::ToolApproval && dialog.selection == 2) return std::nullopt;
  return dialog.selection != 1;
}

std::optional<bool> shortcut_answer(char32_t key) {
  if (key == U'y' || key == U'Y') return true;
  if (key == U'n' || key == U'N') return false;
  return std::nullopt;
}

}  // namespace

kelvo_base::Task<bool> Session::handle_confirmation_layer_key(const KeyEvent& key) {
  // The desktop answers its confirmations with ChooseConfirmation, never
  // with keys: these are the terminal's.
  {
    auto guarding = confirmation_guard_takes(*this, key);
    if (co_await std::move(guarding)) co_return false;
  }
  auto confirming = handle_confirm_key(key);
  co_return co_await std::move(confirming);
}

kelvo_base::Task<bool> Session::handle_confirm_key(const KeyEvent& key) {
  ConfirmDialogState& dialog = *confirm_dialog;
  if (dialog.still_typing(clock->now())) co_return false;
  std::optional<bool> answer;
  switch (key.code.kind) {
    case Kind::Up: move_confirmation(dialog, PanelMove::Up); break;
    case Kind::Down: move_confirmation(dialog, PanelMove::Down); break;
    case Kind::Left: move_confirmation(dialog, PanelMove::Left); break;
    case Kind::Right: move_confirmation(dialog, PanelMove::Right); break;
    case Kind::Esc: answer = false; break;
    case Kind::Enter: answer = accepted_answer(dialog); break;
    case Kind::Char: answer = shortcut_answer(key.code.ch); break;
    default: break;
  }
  if (!answer) co_return false;
  auto answering = answer_confirmation(*answer);
  co_return co_await std::move(answering);
}

kelvo_base::Task<bool> Session::confirmation_move(PanelMove direction) {
  if (!confirm_dialog) co_return false;
  // A move types nothing: inside an approval's key guard it goes nowhere.
  if (!confirm_dialog->still_typing(clock->now())) move_confirmation(*confirm_dialog, direction);
  co_return false;
}

kelvo_base::Task<bool> Session::confirmation_accept() {
  if (!confirm_dialog) co_return false;
  {
    auto guarding = confirmation_guard_takes(*this, PanelOp{PanelOp::Kind::Accept});
    if (co_await std::move(guarding)) co_return false;
  }
  if (!confirm_dialog || confirm_dialog->still_typing(clock->now())) co_return false;
  const std::optional<bool> answer = accepted_answer(*confirm_dialog);
  if (!answer) co_return false;
  auto answering = answer_confirmation(*answer);
  co_return co_await std::move(answering);
}

kelvo_base::Task<bool> Session::confirmation_shortcut(char32_t key, bool shift) {
  if (!confirm_dialog) co_return false;
  {
    auto guarding = confirmation_guard_takes(*this, PanelOp{PanelOp::Kind::Shortcut, PanelMove::Down, key, shift});
    if (co_await std::move(guarding)) co_return false;
  }
  if (!confirm_dialog || confirm_dialog->still_typing(clock->now())) co_return false;
  const std::optional<bool> answer = shortcut_answer(key);
  if (!answer) co_return false;
  auto answering = answer_confirmation(*answer);
  co_return co_await std::move(answering);
}

namespace {

// What an operation is to the composer area, where its key would be one of
// the three keys whose meaning depends on their owner.
std::optional<ComposerKey> composer_key_of(const PanelOp& op) {
  switch (op.kind) {
    case PanelOp::Kind::Accept: return ComposerKey::Return;
    case PanelOp::Kind::Close: return ComposerKey::Escape;
    case PanelOp::Kind::Move:
      if (op.move == PanelMove::Next) return ComposerKey::Tab;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The edit an operation is to the composer area, with what its key says
// beyond it (no modifier but a shortcut's Shift; "k" and "j" step a focused
// timeline); none for the pages, Shift+Tab and F2, which edit nothing.
std::optional<ComposerEdit> composer_edit_of(const PanelOp& op) {
  ComposerEdit input;
  switch (op.kind) {
    case PanelOp::Kind::Move: {
      std::optional<kelvo_term::TextEdit> edit = text_edit_of_move(op.move);
      if (!edit) return std::nullopt;
      input.edit = std::move(*edit);
      input.timeline = timeline_step_of_move(op.move);
      return input;
    }
    case PanelOp::Kind::Back: input.edit = kelvo_term::TextEdit::of(kelvo_term::TextEdit::Kind::DeleteBack); return input;
    case PanelOp::Kind::Shortcut:
      // No character to type: a surrogate half or past Unicode's end.
      if ((op.shortcut >= 0xD800 && op.shortcut <= 0xDFFF) || op.shortcut > 0x10FFFF) return std::nullopt;
      if (op.shortcut == U'\n') {
        input.edit = kelvo_term::TextEdit::of(kelvo_term::TextEdit::Kind::Newline);
      } else {
        input.edit = kelvo_term::TextEdit::typed(kelvo_base::encode_utf8(op.shortcut));
      }
      input.plain = !op.shift;
      if (!op.shift && op.shortcut == U'k') input.timeline = timeline::TimelineKey::Previous;
      if (!op.shift && op.shortcut == U'j') input.timeline = timeline::TimelineKey::Next;
      return input;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<PanelOp> shortcut_of_key(const KeyEvent& key) {
  if (key.kind != kelvo_term::KeyEventKind::Press || key.code.kind != Kind::Char ||
      (key.modifiers & ~kelvo_term::kShift) != 0) {
    return std::nullopt;
  }
  return PanelOp{PanelOp::Kind::Shortcut, PanelMove::Down, key.code.ch, (key.modifiers & kelvo_term::kShift) != 0};
}

kelvo_base::Task<void> Session::operate_lower_panel(PanelOp op) {
  {
    const bool tab = op.kind == PanelOp::Kind::Move && op.move == PanelMove::Next;
    auto workflow = workflows::take_workflow_operation(*this, op, tab);
    if (co_await std::move(workflow)) co_return;
  }
  if (plan_exit && op.kind == PanelOp::Kind::Shortcut && composer.text().empty()) {
    const char32_t c = op.shortcut;
    if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
      auto answering = resolve_pending_plan_exit(c == 'y' || c == 'Y');
      co_await std::move(answering);
      co_return;
    }
  }
  if (roadmap) {
    auto roadmap_op = roadmap_operation(op);
    if (co_await std::move(roadmap_op) || !features.composer_beside_roadmap) co_return;
  }
  auto composing = operate_composer_area(op);
  co_await std::move(composing);
}

kelvo_base::Task<void> Session::operate_composer_area(PanelOp op) {
  if (op.kind != PanelOp::Kind::Back) note_composer_backspace(false, false);
  if (const std::optional<ComposerKey> role = composer_key_of(op)) {
    auto taking = take_composer_key(*this, *role);
    co_await std::move(taking);
    co_return;
  }
  if (std::optional<ComposerEdit> edit = composer_edit_of(op)) {
    auto editing = edit_composer_area(std::move(*edit));
    co_await std::move(editing);
    co_return;
  }
  const std::optional<timeline::TimelineKey> moved =
      op.kind == PanelOp::Kind::Move ? timeline_step_of_move(op.move) : std::nullopt;
  auto passing = pass_composer_area(*this, moved, false);
  co_await std::move(passing);
}

kelvo_base::Task<bool> Session::choose_confirmation(std::size_t index, bool answer) {
  if (!confirm_dialog) co_return false;
  ConfirmDialogState& dialog = *confirm_dialog;
  // As a key would be: too soon after an approval opened, it was meant for
  // the composer.
  if (dialog.still_typing(clock->now())) co_return false;
  dialog.selection = index == 0 ? 0 : 1;
  if (!answer) co_return false;
  auto answering = answer_confirmation(index == 0);
  co_return co_await std::move(answering);
}

kelvo_base::Task<bool> Session::answer_confirmation(bool yes) {
  if (!confirm_dialog) co_return false;
  ConfirmDialogState& dialog = *confirm_dialog;
  const bool approval = dialog.kind == ConfirmDialogState::Kind::ToolApproval;
  if (approval) {
    auto resolving = resolve_tool_approval(yes);
    co_await std::move(resolving);
    co_return false;
  }
  const ConfirmDialogState::Kind kind = dialog.kind;
  std::string objective = std::move(dialog.goal_objective);
  std::string workflow_run = std::move(dialog.workflow_run_id);
  const kelvo_api::policy_mode::PolicyMode current_mode = dialog.current_mode;
  const kelvo_api::policy_mode::PolicyMode target_mode = dialog.target_mode;
  confirm_dialog.reset();
  if (kind == ConfirmDialogState::Kind::AgentSwarmPolicy) {
    if (!yes) {
      timeline.push_system("Keeping " + std::string(pickers::policy_mode_wire(current_mode)) +
                           " policy mode. Swarm children will each wait for tool approval; use shift+tab to switch "
                           "modes if that blocks the fan-out.");
      co_return false;
    }
    auto switching = set_policy_mode(target_mode, "agent-swarm entry");
    co_await std::move(switching);
    co_return false;
  }
  if (!yes) co_return false;
  if (kind == ConfirmDialogState::Kind::Quit) co_return true;
  if (kind == ConfirmDialogState::Kind::OverwriteWorkflowScript) {
    auto saving = workflows::save_workflow(*this, std::move(workflow_run), true);
    co_await std::move(saving);
    co_return false;
  }
  if (kind == ConfirmDialogState::Kind::ReplaceGoal) {
    auto replacing = slash::replace_goal_objective(*this, std::move(objective));
    co_await std::move(replacing);
    co_return false;
  }
  auto interrupting = interrupt_running_turn();
  co_await std::move(interrupting);
  co_return false;
}

kelvo_base::Task<void> Session::resolve_tool_approval(bool approve) {
  if (!confirm_dialog || confirm_dialog->kind != ConfirmDialogState::Kind::ToolApproval) co_return;
  const std::string approval_id = confirm_dialog->approval_id;
  // Answered already: the dialog stays until that answer is in.
  const std::string key = "thread/resolve_approval " + approval_id;
  if (background_request_pending(key)) co_return;
  kelvo_protocol::ThreadResolveApprovalParams params{approval_id, approve};
  send_in_background(
      key, make_request("thread/resolve_approval", kelvo_base::to_json(params)),
      [approval_id](Session& app, Answer answer) -> kelvo_base::Task<void> {
        bool resolved = false;
        try {
          resolved = decode_response<kelvo_protocol::ThreadResolveResult>(answer.take()).resolved;
        } catch (const std::exception& error) {
          // The dialog stays, so the user can answer again.
          app.record_error(std::string("thread/resolve_approval failed: ") + error.what());
          co_return;
        }
        if (!resolved) app.record_error("approval not pending: " + short_id(approval_id));
        app.clear_tool_approval_dialog(approval_id);
        app.sync_active_turn_wait(app.clock->now());
      });
}

kelvo_base::Task<void> Session::interrupt_running_turn() {
  if (!active_turn_id) {
    auto pausing = slash::pause_goal_after_stop(*this);
    if (co_await std::move(pausing)) co_return;
    timeline.push_system("no running turn to interrupt.");
    co_return;
  }
  // The server is asked for the turn the thread runs now: behind a goal's
  // continuations the turn this UI last saw start may have ended already,
  // and stopping it would leave the goal running on.
  kelvo_protocol::TurnInterruptParams params = interrupt_params(*active_turn_id);
  params.turn_id.reset();
  send_in_background(
      "turn/interrupt", make_request("turn/interrupt", kelvo_base::to_json(params)),
      [](Session& app, Answer answer) -> kelvo_base::Task<void> {
        std::optional<std::string> failure;
        try {
          kelvo_base::Json result = take_result(answer.take());
          // Pi hands back what was still queued; it goes back to the composer. An
          // answer that does not read as such is passed over.
          try {
            const auto interrupted = kelvo_base::from_json<kelvo_protocol::TurnInterruptResult>(result);
            if (interrupted.cleared_queue) slash::restore_pi_queue(app, *interrupted.cleared_queue);
          } catch (const std::exception&) {
            // passed over, as said above
          }
          app.push_event("interrupt requested");
        } catch (const std::exception& error) {
          failure = error.what();
        }
        if (!failure) co_return;
        // Between two of a goal's turns the server has none to stop.
        auto pausing = slash::pause_goal_after_stop(app);
        if (co_await std::move(pausing)) co_return;
        app.record_error("interrupt failed: " + *failure);
      });
  co_return;
}

kelvo_base::Task<void> Session::handle_composer_area_key(KeyEvent key) {
  std::optional<ComposerEdit> edit = composer_area_edit(*this, key);
  // A plain Backspace notes itself with its edit; every other key lets an
  // attachment's mark lapse.
  if (key.code.kind != Kind::Backspace || !plain(key)) note_composer_backspace(false, false);
  {
    auto claiming = claim_composer_area_key(key);
    if (co_await std::move(claiming)) co_return;
  }
  if (edit) {
    auto editing = edit_composer_area(std::move(*edit));
    co_await std::move(editing);
    co_return;
  }
  auto passing = pass_composer_area(*this, timeline::timeline_key_of(key), key.code.kind == Kind::Esc);
  co_await std::move(passing);
}

kelvo_base::Task<bool> Session::claim_composer_area_key(KeyEvent key) {
  // An unmodified Return, Tab or Escape goes to the part of the composer
  // area that owns it now; Return is the composer's send.
  if (const std::optional<ComposerKey> role = composer_key_of(key)) {
    auto taking = take_composer_key(*this, *role);
    co_await std::move(taking);
    co_return true;
  }
  // Esc with a modifier throws a recording away too.
  if (key.code.kind == Kind::Esc && (voice.recording || voice.transcribing)) {
    voice.cancel();
    co_return true;
  }
  if (team_ui::is_team_focus_next_key(key) || team_ui::is_team_focus_previous_key(key)) {
    cycle_team_focus(team_ui::is_team_focus_next_key(key));
    co_return true;
  }
  // Over the mention popup Ctrl+J and Ctrl+K step through its rows (else
  // they break or cut the line), and Escape with a modifier closes it.
  const bool mention_key = control_char(key, 'j') || control_char(key, 'k') || key.code.kind == Kind::Esc;
  co_return mention_key && handle_mention_key(key);
}

bool Session::take_timeline_focus_key(timeline::TimelineKey key) {
  if (!timeline.focus_follows()) return false;
  timeline.take_key(key);
  adopt_tool_detail();
  if (resume::reached_top(key, timeline)) load_older_resume_history();
  return true;
}

bool Session::note_composer_backspace(bool backspace, bool repeat) {
  if (!backspace) {
    marked_attachment.reset();
    return false;
  }
  const Instant now = clock->now();
  const bool held = repeat || (last_backspace_at && now - *last_backspace_at < kHeldBackspaceGap);
  last_backspace_at = now;
  return held;
}

bool Session::take_attachment_backspace(bool held) {
  // Backspace over an empty composer marks the newest attachment, and a
  // second press of its own takes it off; a held key never does.
  if (!composer.text().empty() || attachments.empty()) return false;
  if (!attachment_mark_holds()) {
    marked_attachment = attachments.size() - 1;
  } else if (!held) {
    marked_attachment.reset();
    detach_attachment(attachments.size() - 1);
  }
  return true;
}

void Session::ask_to_stop_or_quit() {
  if (active_turn_id) {
    ask_to_interrupt();
  } else {
    ask_to_quit();
  }
}

void Session::ask_to_quit() { confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit); }

namespace {

std::optional<ComposerKey> composer_key_of(const KeyEvent& key) {
  if (!plain(key)) return std::nullopt;
  switch (key.code.kind) {
    case Kind::Enter: return ComposerKey::Return;
    case Kind::Tab: return ComposerKey::Tab;
    case Kind::Esc: return ComposerKey::Escape;
    default: return std::nullopt;
  }
}

// A key that edits nothing: a focused timeline may take its step (`moved`),
// Escape with a modifier (`stop`) asks to stop or quit, and the mention
// popup follows the cursor.
kelvo_base::Task<void> pass_composer_area(Session& app, std::optional<timeline::TimelineKey> moved, bool stop) {
  app.workflows.reset_ignored_trigger_if_changed(app.composer.text());
  if (moved && app.take_timeline_focus_key(*moved)) co_return;
  if (stop) {
    app.ask_to_stop_or_quit();
    co_return;
  }
  auto refreshing = app.edit_draft_text(std::nullopt);
  co_await std::move(refreshing);
}

// Return is the composer's send; Tab and Escape go to the part of the
// composer area that owns them now.
kelvo_base::Task<void> take_composer_key(Session& app, ComposerKey role) {
  if (role == ComposerKey::Return) {
    auto sending = composer::send(app);
    co_await std::move(sending);
    co_return;
  }
  using Owner = ComposerKeyOwner;
  Owner owner = composer_key_owner(app, role);
  if (owner > Owner::CommandMenu) app.workflows.reset_ignored_trigger_if_changed(app.composer.text());
  if (owner == Owner::Timeline) {
    // Escape gives a focused timeline's focus back (Tab is no step of it).
    const auto moved = role == ComposerKey::Escape ? std::optional(timeline::TimelineKey::Leave) : std::nullopt;
    if (moved && app.take_timeline_focus_key(*moved)) co_return;
    owner = composer_key_owner_below_timeline(app, role);
  }
  switch (owner) {
    case Owner::Dictation: app.voice.cancel(); break;
    case Owner::Mentions:
      if (role == ComposerKey::Escape) {
        app.mentions.popup.reset();
      } else {
        app.accept_mention();
      }
      break;
    case Owner::InlineCompletions: app.take_inline_completion_key(role); break;
    case Owner::CommandMenu: app.take_slash_command_key(role); break;
    case Owner::WorkflowTrigger: {
      auto planning = workflows::take_workflow_trigger(app, role == ComposerKey::Return);
      co_await std::move(planning);
      break;
    }
    case Owner::QueueDraft: {
      auto queueing = app.queue_or_start_current_prompt();
      co_await std::move(queueing);
      break;
    }
    case Owner::QueueEdit:
      // Escape drops the edit; Tab may not queue it a second time.
      if (role == ComposerKey::Escape) {
        auto finishing = desktop_queue::finish_edit(app, app.desktop_queue.edit->id, false);
        co_await std::move(finishing);
      }
      break;
    case Owner::FocusTimeline: app.timeline.focus_latest(); break;
    case Owner::SurfaceFocus: break;
    case Owner::AskToStop:
    case Owner::AskToQuit: app.ask_to_stop_or_quit(); break;
    // Return's alone.
    case Owner::QueueNext:
    case Owner::Timeline:
    case Owner::Draft: break;
  }
}

}  // namespace

void Session::toggle_event_log() {
  event_log_shown = !event_log_shown;
  push_event(event_log_shown ? "event log shown" : "event log hidden");
}

void Session::ask_to_interrupt() {
  if (active_turn_id) confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Interrupt);
}

void Session::detach_attachment(std::size_t index) {
  if (index >= attachments.size()) return;
  const std::string label = attachments[index].label();
  attachments.erase(attachments.begin() + static_cast<std::ptrdiff_t>(index));
  push_event("detached image " + label);
}

kelvo_base::Task<void> Session::run_composer_shell_command(std::string command) {
  timeline.push_item(timeline::ShellCommand{command});
  push_event("shell command started: " + command);
  auto running = run_shell_command(command, project_root.local_dir());
  ShellCommandResult result = co_await std::move(running);
  if (!result.ok) {
    record_error("shell command failed: " + result.text);
    co_return;
  }
  timeline.push_item(timeline::ShellOutput{std::move(result.text)});
  push_event("shell command finished: " + command);
}

bool is_typing_key(const KeyEvent& key) {
  switch (key.code.kind) {
    case Kind::Char:
      return (key.modifiers & (kelvo_term::kControl | kelvo_term::kAlt)) == 0;
    case Kind::Enter:
    case Kind::Backspace:
    case Kind::Delete:
      return true;
    default:
      return false;
  }
}

}  // namespace kelvo_tui::app
