// An option panel of the desktop program: what a terminal overlay shows
// when the UI runs headless in a desktop tab.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_session {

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
