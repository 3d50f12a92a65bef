// JSON helpers shared by the tool timeline's sources.
#pragma once

#include <optional>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_tui::app::tool_timeline {

// The parsed text, or nothing when it is not valid JSON.
inline std::optional<kelvo_base::Json> try_parse(std::string_view text) {
  try {
    return kelvo_base::parse_json(text);
  } catch (const kelvo_base::JsonError&) {
    // nothing, as said above
    return std::nullopt;
  }
}

}  // namespace kelvo_tui::app::tool_timeline
