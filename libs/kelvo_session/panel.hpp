// An option panel of the desktop program: what a terminal overlay shows
// when the UI runs headless in a desktop tab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_session {

// How a panel is asked to move: its arrows, pages and ends, and Next and
// Previous (Tab and Shift+Tab). What each does is the panel's own (a
// selection, a scroll, a pane).
enum class PanelMove : std::uint8_t { Up, Down, Left, Right, PageUp, PageDown, Home, End, Next, Previous };

// What a panel is asked, by its keys or the desktop's commands: a move,
// its accept (Return) or close (Escape), its step back (Backspace), the
// submit of a multi-line answer (F2), or the shortcut of a character (with
// Shift or not).
struct PanelOp {
  enum class Kind : std::uint8_t { Move, Accept, Close, Back, Submit, Shortcut };
  Kind kind = Kind::Accept;
  PanelMove move = PanelMove::Down;
  char32_t shortcut = 0;
  bool shift = false;
  friend bool operator==(const PanelOp&, const PanelOp&) = default;
};

// The operation an option standing for one of the panel's keys names, by
// that key's name ("y", "Enter", "F2",
// "Up", "Space"); none for a name that is none of a panel's.
std::optional<PanelOp> panel_option_op(std::string_view key);

struct NativePanelOption {
  std::string label;
  bool enabled = true;
  // The key choosing it stands for ("y", "Enter", "F2"); none for a row
  // whose owner selects it by its index.
  std::optional<std::string> key{};
  // A line under the label (a question option's description).
  std::optional<std::string> detail{};
  friend bool operator==(const NativePanelOption&, const NativePanelOption&) = default;
};

// A key the panel offers besides its options ("o": "Toggle output only");
// the published panel lists it as an option with that key.
struct NativePanelKey {
  std::string key;
  std::string label;
  friend bool operator==(const NativePanelKey&, const NativePanelKey&) = default;
};

struct NativePanel {
  std::string title;
  std::optional<std::string> subtitle;
  std::string body;
  std::vector<NativePanelOption> options;
  std::optional<std::size_t> selected;
  std::vector<NativePanelKey> keys;
  // The request a choice answers; sent back with it.
  std::optional<std::string> request_id;
  // An input field: its label and its current text (a typed key only as
  // one "•" per character).
  std::optional<std::pair<std::string, std::string>> input;
  // The agent's questions: the current one counted from 1, and how many.
  std::optional<std::pair<std::size_t, std::size_t>> progress;
  // The desktop draws it as a dialog over the conversation.
  bool confirmation = false;
  // The keys it answers to, as one line under its options ("Left / Right
  // select   Enter choose   Y/N"); none when it names none.
  std::optional<std::string> hint;
  // The body is a terminal's screen, one line per row: the desktop keeps
  // its columns in a fixed-width font and does not wrap it.
  bool monospace_body = false;
  friend bool operator==(const NativePanel&, const NativePanel&) = default;
};

}  // namespace kelvo_session
