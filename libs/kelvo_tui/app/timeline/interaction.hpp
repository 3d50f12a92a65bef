// What the user opens from the timeline: the detail view of one item and
// the context menu of a message. The key and mouse handling that opens them
// are members of TimelineState (interaction.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"

namespace kelvo_tui::app::timeline {

// What a key does to the timeline while it has the key focus: Return opens
// the focused item, the arrows (and "k", "j") step through the items, Home
// and End go to either end, the page keys scroll, Escape gives the focus back.
enum class TimelineKey : std::uint8_t { Open, Previous, Next, Top, Bottom, PageUp, PageDown, Leave };
// None for a key the timeline leaves, Shift with any key among them (Shift
// with the arrows belongs to team focus).
std::optional<TimelineKey> timeline_key_of(const kelvo_term::KeyEvent& key);

// The detail view of one item: an error, a shell command or a shell-like
// tool call shown in full.
struct ToolDetail {
  std::string title;
  std::string call_id;
  std::optional<std::string> command;
  std::optional<std::string> arguments;
  std::optional<std::string> output;
  bool failed = false;
  bool running = false;

  friend bool operator==(const ToolDetail&, const ToolDetail&) = default;
};

// The menu a right click opens on a message.
struct TranscriptContextMenu {
  enum class Action : std::uint8_t { CopyMessage, ExpandCollapse, JumpToToolCall };
  static constexpr std::uint16_t kWidth = 22;

  std::string target;  // "transcript-message-" followed by the item index
  std::vector<std::pair<std::string, Action>> entries;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = kWidth;
  std::uint16_t height = 0;

  // A menu opened at (column, row), moved left and up as far as needed to
  // stay inside `area`.
  static TranscriptContextMenu at_message(std::string target, std::uint16_t column, std::uint16_t row,
                                          kelvo_term::Rect area, bool can_expand, bool can_jump);

  friend bool operator==(const TranscriptContextMenu&, const TranscriptContextMenu&) = default;
};

}  // namespace kelvo_tui::app::timeline
