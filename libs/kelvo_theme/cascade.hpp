// The cascade: which declarations of a stylesheet apply to a node, in which
// order (importance, specificity, rule order, declaration order), and the
// computed style they fold into. Nothing is inherited: ancestors in a path
// only take part in matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_theme/ast.hpp"
#include "kelvo_theme/node.hpp"
#include "kelvo_theme/properties.hpp"

namespace kelvo_theme {

enum class Display : std::uint8_t { Block, Inline, None };
enum class TextDecoration : std::uint8_t { None, Underline, LineThrough };

struct ComputedStyle {
  std::optional<Color> color;
  std::optional<Color> background;
  std::optional<Color> border_color;
  // Absent means no declaration; BorderShape::None asks for no border.
  std::optional<BorderShape> border;
  Padding padding;
  Display display = Display::Block;
  bool bold = false;
  bool italic = false;
  TextDecoration text_decoration = TextDecoration::None;
  friend bool operator==(const ComputedStyle&, const ComputedStyle&) = default;
};

// Nodes from the outermost ancestor to the node being styled, which is last.
using NodePath = std::span<const StyledNode* const>;

// Bounds of custom-property substitution: references nest at most
// kMaxVarDepth deep; a resolved value longer than kMaxResolvedBytes, or one
// that needs a substitution after kMaxSubstitutions in the same computed
// style, becomes empty text. Without them a small stylesheet whose values
// each name another several times grows exponentially.
inline constexpr std::size_t kMaxVarDepth = 9;
inline constexpr std::size_t kMaxResolvedBytes = 8192;
inline constexpr std::size_t kMaxSubstitutions = 10000;

ComputedStyle compute(const Stylesheet& sheet, NodePath path);

// Whether the selector matches the last node of the path, its earlier parts
// matched right to left against the nearest fitting ancestors (never a
// farther one); an empty path matches nothing.
bool selector_matches(const Selector& selector, NodePath path);
// Whether one compound matches one node: id, classes and attributes exactly;
// ":root" matches every node and any other pseudo-class none.
bool simple_matches(const SimpleSelector& simple, const StyledNode& node);

// `value` with each "var(--name)" replaced by the last root property of that
// name (empty text for none), resolved in turn one level deeper; from depth
// kMaxVarDepth on the value is taken as it is. Bounded as above, with a
// fresh substitution budget.
std::string resolve_inner(std::string_view value, std::span<const Property> root_properties, std::size_t depth);

}  // namespace kelvo_theme
