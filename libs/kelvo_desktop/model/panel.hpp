// An option panel a tab's session shows (a menu, an approval prompt, a
// picker, the agent's questions), as the desktop draws it from a snapshot.
// The window keeps none of it: every frame draws the latest one, and a
// click only sends what it names back to the session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_desktop::model {

struct PanelOption {
  std::string label;
  bool enabled = true;
  std::string detail{};  // a line under the label; empty for none
  friend bool operator==(const PanelOption&, const PanelOption&) = default;
};

struct PanelInput {
  std::string placeholder;
  std::string value;
  friend bool operator==(const PanelInput&, const PanelInput&) = default;
};

struct Panel {
  std::string title;  // also names the panel in an option's message
  std::string description;
  std::vector<PanelOption> options;
  // The pending request the panel answers; sent back with every click.
  std::optional<std::string> request;
  std::optional<PanelInput> input;
  std::size_t selected = 0;  // past the last option: none highlighted
  // The agent's questions: the current one counted from 1, and how many.
  std::optional<std::pair<std::size_t, std::size_t>> progress;
  // Drawn as a dialog over the conversation rather than in its place.
  bool confirm = false;
  // The keys the panel answers to, as a line under its options; empty:
  // none shown.
  std::string hint;
  // The description is a terminal's screen, one line per row: kept in a
  // fixed-width font, unwrapped, so its columns line up.
  bool monospace = false;
  friend bool operator==(const Panel&, const Panel&) = default;
};

}  // namespace kelvo_desktop::model
