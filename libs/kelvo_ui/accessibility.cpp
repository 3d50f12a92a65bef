/*
 * Recursive depth-first walks over an accessibility tree, each taking a node before its children
 * and the children in their stored order.
 */
#include "kelvo_ui/accessibility.hpp"

namespace kelvo_ui {

const AccessNode* AccessNode::find_by_name(std::string_view n) const {
  if (info.name == n) return this;
  for (const auto& c : children) {
    if (const AccessNode* f = c.find_by_name(n)) return f;
  }
  return nullptr;
}

std::string AccessNode::all_text() const {
  std::string out;
  if (info.role == Role::StaticText && !info.name.empty()) out = info.name;
  for (const auto& c : children) {
    std::string t = c.all_text();
    // A child without text adds no separator, so it leaves no blank line.
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

}  // namespace kelvo_ui
