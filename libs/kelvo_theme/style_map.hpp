// A stylesheet held for answering style queries about single nodes.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_theme/ast.hpp"
#include "kelvo_theme/cascade.hpp"
#include "kelvo_theme/detail/property_index.hpp"
#include "kelvo_theme/node.hpp"

namespace kelvo_theme {

// Immutable once built; any number of queries, from any thread. The root
// properties are indexed once for all queries.
class StyleMap {
 public:
  explicit StyleMap(Stylesheet sheet)
      : sheet_(std::move(sheet)), index_(detail::index_properties(sheet_.root_properties)) {}
  StyleMap(const StyleMap& other) : StyleMap(other.sheet_) {}
  StyleMap& operator=(const StyleMap& other) {
    if (this != &other) *this = StyleMap(other.sheet_);
    return *this;
  }
  // Moving keeps the properties' text where it is, so the index stays valid.
  StyleMap(StyleMap&&) noexcept = default;
  StyleMap& operator=(StyleMap&&) noexcept = default;

  // The style of `node` on its own: a path with no ancestors, so selectors
  // with combinators never match.
  ComputedStyle computed(const StyledNode& node) const;
  // resolve_inner over this stylesheet's root properties, from depth 0.
  std::string resolve(std::string_view value) const;

  const Stylesheet& sheet() const { return sheet_; }
  // The stylesheet itself, for a caller done with its queries.
  Stylesheet take_sheet() && { return std::move(sheet_); }

 private:
  Stylesheet sheet_;
  detail::PropertyIndex index_;
};

}  // namespace kelvo_theme
