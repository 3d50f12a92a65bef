#include "kelvo_tui/keymap.hpp"

#include <charconv>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::keymap {
namespace {

using kelvo_term::KeyCode;
using Kind = kelvo_term::KeyCode::Kind;

struct ActionInfo {
  Action action;
  std::string_view id;
  std::string_view variant;
  std::array<std::string_view, 2> defaults;  // empty views are unused slots
};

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

const ActionInfo& info(Action action) { return kActions[static_cast<std::size_t>(action)]; }

constexpr std::uint8_t kMatchedModifiers = kelvo_term::kShift | kelvo_term::kControl | kelvo_term::kAlt;

std::optional<KeyCode> named_key(std::string_view name, std::uint8_t modifiers) {
  static constexpr std::pair<std::string_view, Kind> kNames[] = {
      {"backspace", Kind::Backspace}, {"enter", Kind::Enter},     {"return", Kind::Enter},
      {"esc", Kind::Esc},             {"escape", Kind::Esc},      {"backtab", Kind::BackTab},
      {"delete", Kind::Delete},       {"del", Kind::Delete},      {"up", Kind::Up},
      {"down", Kind::Down},           {"left", Kind::Left},       {"right", Kind::Right},
      {"home", Kind::Home},           {"end", Kind::End},         {"pageup", Kind::PageUp},
      {"pagedown", Kind::PageDown},
  };
  for (const auto& [text, kind] : kNames) {
    if (name == text) return KeyCode::of(kind);
  }
  if (name == "tab") return KeyCode::of((modifiers & kelvo_term::kShift) != 0 ? Kind::BackTab : Kind::Tab);
  if (name == "space") return KeyCode::character(U' ');
  if (name.size() > 1 && name.front() == 'f') {
    std::string_view digits = name.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n < 1 || n > 24) {
      return std::nullopt;
    }
    return KeyCode::function(static_cast<std::uint8_t>(n));
  }
  if (name.empty()) return std::nullopt;
  const kelvo_base::Utf8Char first = kelvo_base::decode_utf8(name, 0);
  if (first.valid && first.length == name.size()) return KeyCode::character(first.value);
  return std::nullopt;
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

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
bool is_rebindable(Action action) { return action == Action::OpenPalette || action == Action::CycleMode; }

std::variant<Action, std::string> action_from_str(std::string_view text) {
  for (const ActionInfo& a : kActions) {
    if (text == a.id || text == a.variant) return a.action;
  }
  return "unknown keymap action " + kelvo_base::debug_quote(text);
}

std::optional<ParsedKey> parse_key(std::string_view text) {
  const std::string lowered = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  std::vector<std::string_view> parts;
  for (std::string_view part : kelvo_base::split(lowered, "+")) parts.push_back(kelvo_base::trim(part));
  // "ctrl++" and "++": the final "+" is the key itself.
  if (lowered.size() >= 2 && lowered.ends_with("++")) {
    std::erase_if(parts, [](std::string_view p) { return p.empty(); });
    parts.push_back("+");
  }
  if (parts.empty() || parts.back().empty()) return std::nullopt;

  std::uint8_t modifiers = kelvo_term::kNone;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view m = parts[i];
    if (m == "shift") {
      modifiers |= kelvo_term::kShift;
    } else if (m == "ctrl" || m == "control") {
      modifiers |= kelvo_term::kControl;
    } else if (m == "alt" || m == "meta" || m == "option") {
      modifiers |= kelvo_term::kAlt;
    } else {
      return std::nullopt;
    }
  }
  const std::optional<KeyCode> code = named_key(parts.back(), modifiers);
  if (!code) return std::nullopt;
  return ParsedKey{*code, modifiers};
}

bool KeyBinding::matches(const kelvo_term::KeyEvent& event) const {
  const std::optional<ParsedKey> key = parse_key(spec);
  if (!key) return false;
  const std::uint8_t event_mods = event.modifiers & kMatchedModifiers;
  const std::uint8_t without_shift = kelvo_term::kControl | kelvo_term::kAlt;
  const Kind kind = event.code.kind;
  if (kind == Kind::Char && key->code.kind == Kind::Char) {
    return ascii_lower(event.code.ch) == ascii_lower(key->code.ch) &&
           (event_mods & without_shift) == (key->modifiers & without_shift);
  }
  if (kind == Kind::BackTab && key->code.kind == Kind::BackTab) {
    return (event_mods & without_shift) == (key->modifiers & without_shift);
  }
  if (kind != key->code.kind) return false;
  if (kind == Kind::F && event.code.f != key->code.f) return false;
  return event_mods == key->modifiers;
}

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

const std::vector<KeyBinding>& Keymap::bindings(Action action) const {
  static const std::vector<KeyBinding> kNone;
  const auto it = entries_.find(action);
  return it == entries_.end() ? kNone : it->second;
}

bool Keymap::matches(Action action, const kelvo_term::KeyEvent& event) const {
  for (const KeyBinding& binding : bindings(action)) {
    if (binding.matches(event)) return true;
  }
  return false;
}

}  // namespace kelvo_tui::keymap
