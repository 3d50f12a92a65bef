// The one-line texts of tool rows, from the call records alone: a group of
// calls ("Ran 2 commands · Read 1 file"), a single call ("Ran cargo test")
// and the status suffix ("Running", "Failed", "2 failed").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"

namespace kelvo_desktop::tool_rows {

// A title ending " integration" names an integration (possibly empty).
std::optional<std::string> integration_name(const conversation::ToolCall& call);

namespace summary {
// A row shows one line cut at its width, so a label stops at this many
// characters (more than the widest screen shows) and at its first line
// break, with an ellipsis for what it leaves out: a call whose arguments
// run to megabytes would otherwise be shaped and laid out whole on every
// frame. The open row's details and "Copy" keep the whole text.
inline constexpr std::size_t kMaxLabelChars = 1024;

std::string group(const std::vector<conversation::ToolCall>& calls);
// `in_group`: the call's message has more than one call.
std::string single(const conversation::ToolCall& call, bool in_group);
}  // namespace summary

struct Suffix {
  std::string text;
  bool failed = false;  // drawn in the failure colour, else muted
  friend bool operator==(const Suffix&, const Suffix&) = default;
};
std::optional<Suffix> suffix(std::span<const conversation::ToolCall> calls);

// The trigger's accessible label: the label and the suffix.
std::string trigger_label(const std::string& label, const std::optional<Suffix>& suffix);

// Disclosure keys.
std::string call_key(const conversation::ToolCall& call);
std::string group_key(const std::vector<conversation::ToolCall>& calls);

}  // namespace kelvo_desktop::tool_rows
