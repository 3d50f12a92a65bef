#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_ui/geometry.hpp"

namespace kelvo_ui {

enum class Role : std::uint8_t {
  None,
  Window,
  Group,
  Button,
  StaticText,
  TextInput,
  List,
  ListItem,
  TabList,
  Tab,
  Menu,
  MenuItem,
  Dialog,
  Tooltip,
  Alert,
  Image,
  Toolbar,
  CheckBox,
  ScrollArea,
  Splitter,
};

// What assistive technology sees of an element. The shortcut spells the
// modifier out ("Control+K").
struct Accessibility {
  Role role = Role::None;
  std::string name;
  std::string description;
  std::string shortcut;
  bool selected = false;
  friend bool operator==(const Accessibility&, const Accessibility&) = default;
};

// One frame's accessibility tree: nodes with a role, nested by element
// nesting (elements without a role pass their children up).
struct AccessNode {
  Accessibility info;
  std::string id;  // the element's global id, when it has one
  Bounds bounds;
  bool focusable = false;
  bool focused = false;
  std::vector<AccessNode> children;

  // Depth-first search by accessible name; nullptr when absent.
  const AccessNode* find_by_name(std::string_view name) const;
  // All text below this node (names of text leaves), joined by new lines.
  std::string all_text() const;
};

}  // namespace kelvo_ui
