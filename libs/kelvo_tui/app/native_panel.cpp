// The option panel a desktop tab shows for the open dialog, menu or view:
// the layer that takes the keys (the window's clicks and keys on it are
// panel_commands.cpp's).
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/shortcuts.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

namespace {

// A builder's extra keys become options with that key; a key whose label
// names an option already gives that option its key.
NativePanel with_keys_as_options(NativePanel panel) {
  for (NativePanelKey& key : panel.keys) {
    auto same = std::find_if(panel.options.begin(), panel.options.end(),
                             [&](const NativePanelOption& o) { return o.label == key.label && !o.key; });
    if (same != panel.options.end()) {
      same->key = std::move(key.key);
    } else {
      panel.options.push_back(NativePanelOption{std::move(key.label), true, std::move(key.key)});
    }
  }
  panel.keys.clear();
  return panel;
}

// The window's dialog is a card of its own: a command shows whole, line by
// line, each line indented so the card can tell where it ends (its region
// scrolls there, wrapping long lines, with the folder below it in view).
std::string card_approval_body(const ConfirmDialogState& dialog, std::string terminal_body) {
  if (!dialog.subject || !dialog.subject->command) return terminal_body;
  const frame::ApprovalFacts facts = frame::approval_facts(dialog);
  std::string body = facts.reason;
  const auto line = [&body](std::string_view label, std::string_view value) {
    body += '\n';
    body += label;
    body += value;
  };
  for (const frame::ApprovalFacts::Fact& fact : facts.head) line(fact.label, fact.value);
  body += "\nCommand:";
  for (const std::string& command_line : facts.command) line("  ", command_line);
  if (facts.folder) line(facts.folder->label, facts.folder->value);
  for (const frame::ApprovalFacts::Fact& fact : facts.rest) line(fact.label, fact.value);
  for (const std::string& diff_line : facts.diff) line("", diff_line);
  if (facts.diff_cut) body += "\n…";
  return body;
}

std::string panel_editor_text(const kelvo_term::TextArea& editor) {
  std::string out;
  const auto& lines = editor.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The plugin browser: one row per plugin, selected by index, and its two
// install keys.
NativePanel plugin_browser_panel(const plugins::PluginBrowserState& browser) {
  NativePanel panel;
  panel.title = "Plugins";
  panel.body = plugins::status_text(browser.status) + "\n";
  if (const auto* plugin = browser.selected_plugin(); plugin && plugin->description) {
    panel.body += frame::display_safe(*plugin->description, true);
  }
  for (const auto& plugin : browser.plugins) {
    panel.options.push_back(NativePanelOption{frame::display_safe(plugin.display_name), true});
  }
  panel.selected = browser.list.selected;
  panel.options.push_back(NativePanelOption{"Install selected variant", true, std::string("Enter")});
  panel.options.push_back(NativePanelOption{"Install all variants", true, std::string("a")});
  return panel;
}

// The Chrome panel: its status, tabs and error line, and one option per
// action key.
NativePanel chrome_panel_native(const chrome::ChromePanelState& state) {
  NativePanel panel;
  panel.title = "Chrome";
  std::vector<std::string> lines;
  if (state.status) lines.push_back(chrome::chrome_status_summary(*state.status));
  if (state.tab_labels) lines.insert(lines.end(), state.tab_labels->begin(), state.tab_labels->end());
  if (state.error) lines.push_back(*state.error);
  for (std::size_t i = 0; i < lines.size(); ++i) panel.body += (i == 0 ? "" : "\n") + frame::display_safe(lines[i], true);
  for (const chrome::ChromeActionKey& entry : chrome::chrome_action_keys()) {
    panel.options.push_back(NativePanelOption{std::string(entry.label), true, kelvo_base::encode_utf8(entry.key)});
  }
  return panel;
}

}  // namespace

std::optional<timeline::TimelineKey> timeline_step_of_move(PanelMove direction) {
  using timeline::TimelineKey;
  switch (direction) {
    case PanelMove::Up: return TimelineKey::Previous;
    case PanelMove::Down: return TimelineKey::Next;
    case PanelMove::Home: return TimelineKey::Top;
    case PanelMove::End: return TimelineKey::Bottom;
    case PanelMove::PageUp: return TimelineKey::PageUp;
    case PanelMove::PageDown: return TimelineKey::PageDown;
    case PanelMove::Left:
    case PanelMove::Right:
    case PanelMove::Next:
    case PanelMove::Previous: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<kelvo_term::TextEdit> text_edit_of_move(PanelMove direction) {
  using kelvo_term::TextEdit;
  switch (direction) {
    case PanelMove::Up: return TextEdit::of(TextEdit::Kind::MoveUp);
    case PanelMove::Down: return TextEdit::of(TextEdit::Kind::MoveDown);
    case PanelMove::Left: return TextEdit::of(TextEdit::Kind::MoveLeft);
    case PanelMove::Right: return TextEdit::of(TextEdit::Kind::MoveRight);
    case PanelMove::Home: return TextEdit::of(TextEdit::Kind::MoveLineStart);
    case PanelMove::End: return TextEdit::of(TextEdit::Kind::MoveLineEnd);
    case PanelMove::PageUp:
    case PanelMove::PageDown:
    case PanelMove::Next:
    case PanelMove::Previous: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PanelOp> panel_option_op(std::string_view key) {
  using Op = PanelOp;
  static const std::pair<std::string_view, PanelMove> moves[] = {
      {"Up", PanelMove::Up},         {"Down", PanelMove::Down},         {"Left", PanelMove::Left},
      {"Right", PanelMove::Right},   {"PageUp", PanelMove::PageUp},     {"PageDown", PanelMove::PageDown},
      {"Home", PanelMove::Home},     {"End", PanelMove::End},           {"Tab", PanelMove::Next},
      {"BackTab", PanelMove::Previous}};
  for (const auto& [name, move] : moves) {
    if (key == name) return Op{Op::Kind::Move, move};
  }
  if (key == "Enter") return Op{Op::Kind::Accept};
  if (key == "Esc") return Op{Op::Kind::Close};
  if (key == "Backspace") return Op{Op::Kind::Back};
  if (key == "F2") return Op{Op::Kind::Submit};
  if (key == "Space") return Op{Op::Kind::Shortcut, PanelMove::Down, U' '};
  if (key.empty()) return std::nullopt;
  const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(key, 0);
  if (!c.valid || c.length != key.size() || c.value < 0x20 || (c.value >= 0x7F && c.value < 0xA0)) return std::nullopt;
  return Op{Op::Kind::Shortcut, PanelMove::Down, c.value};
}

std::optional<NativePanel> Session::question_native_panel() const {
  if (!user_input_dialog) return std::nullopt;
  const UserInputDialogState& dialog = *user_input_dialog;
  if (dialog.current >= dialog.questions.size()) return std::nullopt;
  const UserInputQuestion& q = dialog.question();
  NativePanel panel;
  // The title names the panel in a click; a question without a header
  // still gets one the user can read.
  panel.title = frame::display_safe(q.header);
  if (kelvo_base::trim(panel.title).empty()) panel.title = "Question";
  panel.body = frame::display_safe(q.question, true);
  // A text question offers no options: the answer is what is typed.
  if (!dialog.editor) {
    // Each option carries its description: the window shows it with the
    // option rather than listing the options a second time in the body.
    for (const UserInputOption& option : q.options) {
      NativePanelOption choice{frame::display_safe(option.label), true};
      if (!option.description.empty()) choice.detail = frame::display_safe(option.description);
      panel.options.push_back(std::move(choice));
    }
  }
  panel.selected = dialog.selected_choice;
  panel.request_id = dialog.request_id + ":" + q.id;
  panel.progress = std::make_pair(dialog.current + 1, dialog.questions.size());
  if (dialog.editor && q.text_input) {
    std::string label = q.text_input->placeholder.empty() ? std::string("Answer") : q.text_input->placeholder;
    panel.input = std::make_pair(std::move(label), panel_editor_text(*dialog.editor));
    panel.options.push_back(
        NativePanelOption{"Submit answer", true, std::string(q.text_input->multiline ? "F2" : "Enter")});
  }
  return panel;
}

std::optional<NativePanel> Session::dialog_native_panel() const {
  if (!confirm_dialog) return std::nullopt;
  const ConfirmDialogState& dialog = *confirm_dialog;
  const bool approval = dialog.kind == ConfirmDialogState::Kind::ToolApproval && !dialog.approval_id.empty();
  NativePanel panel;
  std::string confirm_label;
  if (dialog.kind == ConfirmDialogState::Kind::Quit) {
    // On the desktop leaving closes the tab's thread, not a terminal.
    panel.title = "Close this thread?";
    panel.body = "The workspace daemon keeps running. You can reopen the conversation from the thread sidebar.";
    confirm_label = "Close thread";
  } else {
    frame::DialogCopy copy = frame::dialog_copy(dialog);
    panel.title = std::move(copy.heading);
    panel.body = card_approval_body(dialog, std::move(copy.body));
    confirm_label = std::move(copy.confirm_label);
  }
  panel.options = {NativePanelOption{std::move(confirm_label), true},
                   NativePanelOption{approval ? "Deny" : "Cancel", true}};
  if (dialog.selection == 0) {
    panel.selected = 0;
  } else if (!(approval && dialog.selection == 2)) {
    panel.selected = 1;
  }
  if (approval) panel.request_id = dialog.approval_id;
  panel.confirmation = true;
  // Nothing is chosen when an approval opens: the keys that choose are named.
  panel.hint = frame::confirm_key_hint_text();
  return panel;
}

std::optional<NativePanel> Session::native_copy_panel() const {
  if (!source_copy_active()) return std::nullopt;
  NativePanel panel;
  panel.title = "Copy response";
  // A copy that failed says why above the text; one on its way says so.
  if (source_copy.mode->error_line) {
    panel.subtitle = *source_copy.mode->error_line;
  } else if (source_copy.mode->copying) {
    panel.subtitle = "Copying…";
  }
  if (std::optional<std::string_view> text = source_copy.mode->selected_text()) {
    panel.body = frame::display_safe(*text, true);
  }
  panel.options = {NativePanelOption{"Previous", true, std::string("Up")},
                   NativePanelOption{"Next", true, std::string("Down")},
                   NativePanelOption{"Copy", true, std::string("Enter")}};
  return panel;
}

std::optional<NativePanel> Session::native_panel() const {
  // The panel shown is the layer that takes the keys: a window answering
  // it with its keys and clicks must never reach a dialog hidden behind.
  switch (key_layer(*this)) {
    case KeyLayer::ToolDetail: return with_keys_as_options(tool_detail->native());
    case KeyLayer::Question: return question_native_panel();
    case KeyLayer::Confirmation: return dialog_native_panel();
    case KeyLayer::ClaudeMenu: return with_keys_as_options(claude_code_menu->native());
    case KeyLayer::ChromePanel: return chrome_panel_native(*chrome_panel);
    case KeyLayer::PluginBrowser: return plugin_browser_panel(*plugin_browser);
    case KeyLayer::ReviewPanel: return with_keys_as_options(review_panel->native());
    case KeyLayer::SourceCopy: return native_copy_panel();
    case KeyLayer::AgentActivity:
      if (auto agents = agent_activity.native()) return with_keys_as_options(std::move(*agents));
      return std::nullopt;
    case KeyLayer::Shortcuts: {
      NativePanel panel;
      panel.title = "Keyboard shortcuts";
      // The window's key map honours the configured mode keys: they are
      // the ones it names.
      panel.body = shortcuts::help_text(
          kelvo_session::key_names(command_keys.cycle_policy_mode, shortcuts::kDefaultCycleModeKeys));
      return panel;
    }
    case KeyLayer::Palette:
    case KeyLayer::ProviderPopup:
    case KeyLayer::Workflow:
    case KeyLayer::Roadmap:
    case KeyLayer::Composer: break;
  }
  // The window draws the palette over the panel it covers.
  if (auto popup = provider_popup_native_panel()) return with_keys_as_options(std::move(*popup));
  if (auto workflow = workflows.native()) return with_keys_as_options(std::move(*workflow));
  if (auto exit = plan_exit_native_panel()) return with_keys_as_options(std::move(*exit));
  if (roadmap && !palette_open) return with_keys_as_options(roadmap->state.native_panel(recent_events));
  return std::nullopt;
}

}  // namespace kelvo_tui::app
