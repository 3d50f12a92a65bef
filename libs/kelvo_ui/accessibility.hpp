#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  Slider,
  // A grid of rows and cells (a markdown table): the table carries its
  // size, each cell (and column header) its row and column.
  Table,
  Row,
  Cell,
  ColumnHeader,
};

// A cell's place in its table, or a table's size, counted from 0 (the
// header row is row 0).
struct GridSpot {
  GridSpot() = default;
  GridSpot(std::size_t r, std::size_t c) : row(r), column(c) {}
  std::size_t row = 0;
  std::size_t column = 0;
  friend bool operator==(const GridSpot&, const GridSpot&) = default;
};

// The numeric value of a slider-like control.
struct AccessRange {
  float now = 0;
  float min = 0;
  float max = 0;
  float step = 0;
  friend bool operator==(const AccessRange&, const AccessRange&) = default;
};

// What assistive technology sees of an element. The shortcut spells the
// modifier out ("Control+K").
struct Accessibility {
  Role role = Role::None;
  std::string name;
  std::string description;
  std::string shortcut;
  bool selected = false;
  // The item the keys act on inside a container that keeps the focus itself
  // (a list's cursor row): read as focused while the nearest element around
  // it that tracks a focus has it.
  bool active = false;
  std::string value;  // a control's value as text ("42%")
  std::optional<AccessRange> range;
  std::optional<GridSpot> cell;  // a cell's row and column
  std::optional<GridSpot> grid;  // a table's row and column counts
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
  bool adjustable = false;  // it has increment and decrement actions
  std::vector<AccessNode> children;

  // Depth-first search by accessible name; nullptr when absent.
  const AccessNode* find_by_name(std::string_view name) const;
  // All text below this node (names of text leaves), joined by new lines.
  std::string all_text() const;
};

}  // namespace kelvo_ui
