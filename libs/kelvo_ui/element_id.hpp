#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_ui {

// An element's id: a fixed name, numbered where the element repeats
// (("close-tab", 7) for the close button of project 7).
struct ElementId {
  std::string name;
  std::optional<std::uint64_t> number;

  ElementId() = default;
  ElementId(const char* n) : name(n) {}  // NOLINT: ids are written as plain strings
  ElementId(std::string n) : name(std::move(n)) {}  // NOLINT
  ElementId(std::string n, std::uint64_t num) : name(std::move(n)), number(num) {}

  friend bool operator==(const ElementId&, const ElementId&) = default;
  std::string to_string() const;
};

// An element's identity across frames: the ids of its ancestors that have
// one, then its own. Keyed state, animations, hover and tooltips hang on it.
struct GlobalElementId {
  std::vector<ElementId> path;
  friend bool operator==(const GlobalElementId&, const GlobalElementId&) = default;
  std::string to_string() const;  // "workspace/tabs/close-tab#7"
};

struct GlobalElementIdHash {
  std::size_t operator()(const GlobalElementId& id) const noexcept;
};

}  // namespace kelvo_ui
