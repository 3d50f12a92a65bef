// The terminal UI's named actions, their key bindings and the textual key
// specifications ("ctrl+k", "shift+tab", kelvo_session/key_binding.hpp)
// that the defaults and the user's [tui.keymap] table are written in.
//
// Only "palette/open" and "mode/cycle" can be rebound; every other action
// carries its defaults as fixed data so that the shortcuts dialog can show
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_session/key_binding.hpp"
#include "kelvo_term/event.hpp"

namespace kelvo_tui::keymap {

// Declaration order is the keymap's order.
enum class Action : std::uint8_t {
  ExpandToolCall,
  CollapseToolCall,
  OpenUrl,
  OpenFileRef,
  FoldMessage,
  CopySelection,
  PasteToComposer,
  ApproveHunk,
  RejectHunk,
  OpenPalette,
  CycleMode,
  FocusNextRegion,
  FocusPreviousRegion,
  ScrollTranscript,
  ScrollPalette,
  ScrollDiff,
  ScrollMonitor,
  OpenWorkflows,
  ApproveWorkflow,
  DenyWorkflow,
  PauseWorkflow,
  StopWorkflow,
  SaveWorkflow,
  RestartWorkflowAgent,
};
inline constexpr std::size_t kActionCount = 24;

// Every action in order.
const std::array<Action, kActionCount>& all_actions();
// The stable id used in [tui.keymap], e.g. "palette/open".
std::string_view action_id(Action action);
// The variant name, e.g. "OpenPalette"; also accepted in configuration.
std::string_view action_variant_name(Action action);
// Whether the user's configuration may replace the action's bindings.
bool is_rebindable(Action action);

// The action whose id or variant name equals `text` exactly (no trimming,
// case-sensitive), else the error "unknown keymap action \"...\"".
std::variant<Action, std::string> action_from_str(std::string_view text);

// The key specifications and their matching are shared with the desktop's
// key map (kelvo_session).
using kelvo_session::KeyBinding;
using kelvo_session::ParsedKey;
using kelvo_session::parse_key;

class Keymap {
 public:
  // The default bindings; every action present.
  Keymap();
  static Keymap with_defaults() { return Keymap(); }

  struct FromConfig;
  // Builds the keymap from [tui.keymap]: each entry is the key as written
  // and the specification texts its value gave. The map's byte order is the
  // order the entries are applied and warned about, so when two keys name
  // one action the later key wins.
  static FromConfig from_config(const std::map<std::string, std::vector<std::string>>& entries);

  // The action's bindings; an action without an entry has none.
  const std::vector<KeyBinding>& bindings(Action action) const;
  // Whether any binding of the action matches the event.
  bool matches(Action action, const kelvo_term::KeyEvent& event) const;
  // The bindings of the two rebindable actions, the session's palette and
  // policy-mode commands.
  kelvo_session::CommandKeys command_keys() const;

  const std::map<Action, std::vector<KeyBinding>>& entries() const { return entries_; }
  friend bool operator==(const Keymap&, const Keymap&) = default;

 private:
  std::map<Action, std::vector<KeyBinding>> entries_;
};

struct Keymap::FromConfig {
  Keymap keymap;
  std::vector<std::string> warnings;
};

}  // namespace kelvo_tui::keymap
