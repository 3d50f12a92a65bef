/*
 * Answers queries by passing the prebuilt index to the cascade, with a one-node path or depth 0.
 */
#include "kelvo_theme/style_map.hpp"

namespace kelvo_theme {

ComputedStyle StyleMap::computed(const StyledNode& node) const {
  const StyledNode* const path[] = {&node};
  return detail::compute_indexed(sheet_, path, index_);
}

std::string StyleMap::resolve(std::string_view value) const { return detail::resolve_indexed(value, index_, 0); }

}  // namespace kelvo_theme
