// Every TOML text kelvo reads goes through here: the reader recurses once per
// table level, so a text nested past kTomlMaxDepth is refused first, as a
// toml::parse_error that its callers already handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "kelvo_config/toml_text.hpp"

namespace kelvo_config {

inline toml::table parse_toml(std::string_view text, std::string_view source_path = {}) {
  if (const auto deep = find_deep_toml_nesting(text)) {
    const std::string reason = "tables nest more than " + std::to_string(kTomlMaxDepth) + " levels deep";
    toml::source_path_ptr path;
    if (!source_path.empty()) path = std::make_shared<const std::string>(source_path);
    throw toml::parse_error(reason.c_str(), toml::source_position{deep->line, deep->column}, path);
  }
  return toml::parse(text, source_path);
}

}  // namespace kelvo_config
