// The parsed form of a theme stylesheet: rules with their selectors and
// declarations, and the custom properties declared on ":root". Values stay
// text here; properties.hpp and cascade.hpp give them meaning.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_theme {

// How a selector part relates to the part on its right; End marks the last.
enum class Combinator : std::uint8_t { Descendant, Child, End };

// "[name]" (no value) or "[name=value]".
struct AttrSelector {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const AttrSelector&, const AttrSelector&) = default;
};

// One compound selector: the text between two combinators. Always holds at
// least one class, attribute, pseudo-class or id; there are no element-type
// or universal selectors.
struct SimpleSelector {
  std::vector<std::string> classes;
  std::vector<AttrSelector> attributes;
  std::vector<std::string> pseudo_classes;
  std::optional<std::string> id;  // of several "#a#b", the last
  friend bool operator==(const SimpleSelector&, const SimpleSelector&) = default;
};

// (ids, classes + attributes + pseudo-classes, element types), compared
// lexicographically. The last count is always 0.
struct Specificity {
  std::uint32_t ids = 0;
  std::uint32_t others = 0;
  std::uint32_t types = 0;
  friend auto operator<=>(const Specificity&, const Specificity&) = default;
};

struct SelectorPart {
  SimpleSelector simple;
  Combinator combinator = Combinator::End;
  friend bool operator==(const SelectorPart&, const SelectorPart&) = default;
};

// Parts from left to right; never empty.
struct Selector {
  std::vector<SelectorPart> parts;
  Specificity specificity() const;
  friend bool operator==(const Selector&, const Selector&) = default;
};

struct Declaration {
  std::string property;  // trimmed, case kept
  std::string value;     // trimmed, without a trailing "!important"
  bool important = false;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

struct Rule {
  std::vector<Selector> selectors;  // never empty
  std::vector<Declaration> declarations;
  std::size_t order = 0;  // index in Stylesheet::rules
  friend bool operator==(const Rule&, const Rule&) = default;
};

// A property declared on ":root": custom properties without their "--",
// "background-color" stored as "background".
struct Property {
  std::string name;
  std::string value;
  friend bool operator==(const Property&, const Property&) = default;
};

struct Stylesheet {
  std::vector<Rule> rules;
  std::vector<Property> root_properties;
  friend bool operator==(const Stylesheet&, const Stylesheet&) = default;
};

}  // namespace kelvo_theme
