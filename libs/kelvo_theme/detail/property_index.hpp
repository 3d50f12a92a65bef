// The root properties by name, for callers that resolve many values of one
// stylesheet: built once instead of once per computed style.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvo_theme/ast.hpp"
#include "kelvo_theme/cascade.hpp"

namespace kelvo_theme::detail {

// The last value of each name; views into the properties it was built from.
using PropertyIndex = std::unordered_map<std::string_view, std::string_view>;

PropertyIndex index_properties(std::span<const Property> properties);

ComputedStyle compute_indexed(const Stylesheet& sheet, NodePath path, const PropertyIndex& index);
std::string resolve_indexed(std::string_view value, const PropertyIndex& index, std::size_t depth);

}  // namespace kelvo_theme::detail
