// An option panel of the desktop program: what a terminal overlay shows
// when the UI runs headless in a desktop tab.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_tui::app {

struct NativePanelOption {
  std::string label;
  bool enabled = true;
  friend bool operator==(const NativePanelOption&, const NativePanelOption&) = default;
};

// A key the panel offers besides its options ("o": "Toggle output only").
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
  friend bool operator==(const NativePanel&, const NativePanel&) = default;
};

}  // namespace kelvo_tui::app
