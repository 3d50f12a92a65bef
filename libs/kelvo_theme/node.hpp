// What the caller styles: a node described by its classes, attributes and id.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_theme {

struct StyledNode {
  std::vector<std::string> classes;
  // Several pairs may share a name; "[name=value]" looks at the first.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::optional<std::string> id;
  // Carried for the caller; the cascade never reads it.
  std::vector<StyledNode> children;

  // Appends a class, so that a node can be built in one expression:
  // StyledNode{}.with_class("a").with_class("b").
  StyledNode& with_class(std::string name) & {
    classes.push_back(std::move(name));
    return *this;
  }
  StyledNode with_class(std::string name) && {
    classes.push_back(std::move(name));
    return std::move(*this);
  }

  friend bool operator==(const StyledNode&, const StyledNode&) = default;
};

}  // namespace kelvo_theme
