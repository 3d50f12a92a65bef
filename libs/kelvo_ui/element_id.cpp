/*
 * Renders element ids and their paths as text, and hashes a path part by part, so the order of its
 * parts counts.
 */
#include "kelvo_ui/element_id.hpp"

namespace kelvo_ui {

std::string ElementId::to_string() const {
  if (!number) {
    return name;
  }
  return name + "#" + std::to_string(*number);
}

std::string GlobalElementId::to_string() const {
  std::string out;
  for (const auto& id : path) {
    if (!out.empty()) {
      out += '/';
    }
    out += id.to_string();
  }
  return out;
}

std::size_t GlobalElementIdHash::operator()(const GlobalElementId& id) const noexcept {
  std::size_t h = 1469598103934665603ull;
  auto mix = [&](std::size_t v) { h = (h ^ v) * 1099511628211ull; };
  for (const auto& part : id.path) {
    mix(std::hash<std::string>{}(part.name));
    // The added 1 keeps number 0 apart from no number where std::hash returns integers unchanged.
    mix(part.number ? std::hash<std::uint64_t>{}(*part.number) + 1 : 0);
  }
  return h;
}

}  // namespace kelvo_ui
