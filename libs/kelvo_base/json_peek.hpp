// Reading one value of a JSON text without building the text's tree: a
// look at a huge document before deciding what to keep while it is parsed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_base {

// What a path of object keys leads to: its kind, an array's length, a
// string's text, a boolean's as "true" or "false".
struct JsonPeek {
  Json::Kind kind = Json::Kind::Null;
  std::size_t size = 0;
  std::string text;
};

// None when the text is not JSON (as parse_json reads it) or the path leads
// nowhere; of repeated keys the later counts, as parse_json keeps it.
std::optional<JsonPeek> peek_json(std::string_view text, std::initializer_list<std::string_view> path);

}  // namespace kelvo_base
