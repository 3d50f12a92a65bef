/*
 * Holds one table row per action, with its id, its variant name and its default keys, and builds
 * keymaps from it. Lookups by action index the table, while the name search walks it. A new keymap
 * copies the default key texts into a map; from_config then lays the user's accepted entries over
 * them, and adds a warning for an entry or key it turns down instead of failing. Key events are
 * matched against whatever texts the map holds at the end.
 */
#include "kelvo_tui/keymap.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_tui::keymap {
namespace {

struct ActionInfo {
  Action action;
  std::string_view id;
  std::string_view variant;
  std::array<std::string_view, 2> defaults;  // empty views are unused slots
};

// Rows must stand in the order of the Action enum, because info() uses the enum value as the
// index: OpenPalette has the value 9 and is the tenth row. A row left out would still compile and
// leave a blank one at the end, with every later action reading its neighbour's data.
constexpr std::array<ActionInfo, kActionCount> kActions{{
    {Action::ExpandToolCall, "tool_call/expand", "ExpandToolCall", {"enter"}},
    {Action::CollapseToolCall, "tool_call/collapse", "CollapseToolCall", {"enter"}},
    {Action::OpenUrl, "url/open", "OpenUrl", {"enter", "o"}},
    {Action::OpenFileRef, "file_ref/open", "OpenFileRef", {"enter", "o"}},
    {Action::FoldMessage, "message/fold", "FoldMessage", {"enter"}},
    {Action::CopySelection, "selection/copy", "CopySelection", {"c"}},
    {Action::PasteToComposer, "selection/paste_to_composer", "PasteToComposer", {"p"}},
    {Action::ApproveHunk, "diff/approve_hunk", "ApproveHunk", {"a"}},
    {Action::RejectHunk, "diff/reject_hunk", "RejectHunk", {"r"}},
    {Action::OpenPalette, "palette/open", "OpenPalette", {"ctrl+k"}},
    {Action::CycleMode, "mode/cycle", "CycleMode", {"shift+tab"}},
    {Action::FocusNextRegion, "region/focus_next", "FocusNextRegion", {"tab"}},
    {Action::FocusPreviousRegion, "region/focus_previous", "FocusPreviousRegion", {"shift+tab"}},
    // "wheel" and "/workflows" name no key: they document the trigger and
    // never match a key event.
    {Action::ScrollTranscript, "scroll/transcript", "ScrollTranscript", {"wheel"}},
    {Action::ScrollPalette, "scroll/palette", "ScrollPalette", {"wheel"}},
    {Action::ScrollDiff, "scroll/diff", "ScrollDiff", {"wheel"}},
    {Action::ScrollMonitor, "scroll/monitor", "ScrollMonitor", {"wheel"}},
    {Action::OpenWorkflows, "workflow/open", "OpenWorkflows", {"/workflows"}},
    {Action::ApproveWorkflow, "workflow/approve", "ApproveWorkflow", {"enter", "y"}},
    {Action::DenyWorkflow, "workflow/deny", "DenyWorkflow", {"esc", "n"}},
    {Action::PauseWorkflow, "workflow/pause", "PauseWorkflow", {"p"}},
    {Action::StopWorkflow, "workflow/stop", "StopWorkflow", {"s"}},
    {Action::SaveWorkflow, "workflow/save", "SaveWorkflow", {"v"}},
    {Action::RestartWorkflowAgent, "workflow/restart_agent", "RestartWorkflowAgent", {"x"}},
}};

// No bounds check: the value must be one of the declared actions.
const ActionInfo& info(Action action) { return kActions[static_cast<std::size_t>(action)]; }

}  // namespace

const std::array<Action, kActionCount>& all_actions() {
  static const std::array<Action, kActionCount> actions = [] {
    std::array<Action, kActionCount> out{};
    for (std::size_t i = 0; i < kActionCount; ++i) out[i] = kActions[i].action;
    return out;
  }();
  return actions;
}

std::string_view action_id(Action action) { return info(action).id; }
std::string_view action_variant_name(Action action) { return info(action).variant; }
// Widening this set also means extending the warning in from_config, which spells out the two ids
// by hand.
bool is_rebindable(Action action) { return action == Action::OpenPalette || action == Action::CycleMode; }

std::variant<Action, std::string> action_from_str(std::string_view text) {
  for (const ActionInfo& a : kActions) {
    if (text == a.id || text == a.variant) return a.action;
  }
  return "unknown keymap action " + kelvo_base::debug_quote(text);
}

// The default texts are stored without going through parse_key, which is how entries that name no
// key get in. An unused slot is skipped, so {"enter"} gives one binding and {"enter", "o"} gives
// two.
Keymap::Keymap() {
  for (const ActionInfo& a : kActions) {
    std::vector<KeyBinding>& list = entries_[a.action];
    for (std::string_view spec : a.defaults) {
      if (!spec.empty()) list.push_back(KeyBinding{std::string(spec)});
    }
  }
}

Keymap::FromConfig Keymap::from_config(const std::map<std::string, std::vector<std::string>>& entries) {
  FromConfig out;
  // Both spellings of an action can be present. "CycleMode" sorts before "mode/cycle" (capitals
  // come first in byte order), so the second one's keys replace the first one's, provided at least
  // one of them parses.
  for (const auto& [key, specs] : entries) {
    const std::variant<Action, std::string> named = action_from_str(key);
    // The warning names the key itself; the parse error adds nothing.
    if (std::holds_alternative<std::string>(named)) {
      out.warnings.push_back("[tui.keymap] ignored unknown action " + kelvo_base::debug_quote(key));
      continue;
    }
    const Action action = std::get<Action>(named);
    if (!is_rebindable(action)) {
      out.warnings.push_back("[tui.keymap] " + kelvo_base::debug_quote(key) +
                             " cannot be rebound yet; rebindable actions: " +
                             std::string(action_id(Action::OpenPalette)) + ", " +
                             std::string(action_id(Action::CycleMode)));
      continue;
    }
    std::vector<KeyBinding> accepted;
    for (const std::string& spec : specs) {
      // Parsing serves only as a test here; the text is stored as the user wrote it. The accepted
      // list replaces the action's earlier bindings rather than adding to them, so a default key
      // that is still wanted has to be listed again.
      if (parse_key(spec)) {
        accepted.push_back(KeyBinding{spec});
      } else {
        out.warnings.push_back("[tui.keymap] ignored unrecognized key " + kelvo_base::debug_quote(spec) + " for " +
                               kelvo_base::debug_quote(key));
      }
    }
    // With nothing usable the action keeps its defaults.
    if (!accepted.empty()) out.keymap.entries_[action] = std::move(accepted);
  }
  return out;
}

// The reference points into this keymap, or to a static empty list, so the caller must not keep it
// beyond the keymap's life.
const std::vector<KeyBinding>& Keymap::bindings(Action action) const {
  static const std::vector<KeyBinding> kNone;
  const auto it = entries_.find(action);
  return it == entries_.end() ? kNone : it->second;
}

// A match does not single out one action: by default shift+tab matches both CycleMode and
// FocusPreviousRegion, so the caller has to choose by context.
bool Keymap::matches(Action action, const kelvo_term::KeyEvent& event) const {
  return kelvo_session::any_matches(bindings(action), event);
}

kelvo_session::CommandKeys Keymap::command_keys() const {
  return {bindings(Action::OpenPalette), bindings(Action::CycleMode)};
}

}  // namespace kelvo_tui::keymap
