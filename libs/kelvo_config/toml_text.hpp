// Our TOML emitter: turns the tree that the record tables write
// (toml_record.hpp) into the text of config.toml.
//
// Layout: the root's plain keys first, then each table in the order it was
// reached; inside a table its plain keys before its sub-tables. An object
// becomes a table ("[a.b]"), a non-empty array whose elements are all
// objects an array of tables ("[[a.b]]"), anything else a `key = value`
// line. A table that holds only sub-tables gets no header line of its own;
// an empty one gets its bare header, so that it reads back as present.
// Tables are separated by one blank line. Nulls have no TOML form: a null
// member or element is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_config {

// Throws kelvo_base::Error when a value has no TOML form: an integer above
// 2^63 - 1, or text that is not valid UTF-8.
std::string emit_toml_document(const kelvo_base::JsonObject& root);

// One key as written in a header or a `key = value` line: bare when it is
// made of ASCII letters, digits, "_" and "-", else a quoted string.
std::string toml_key(std::string_view key);

// The TOML reader builds, and later walks and frees, each table a dotted
// key or header names by recursion: `[a.a.a…]` 100,000 keys deep overflows
// the stack. This scan finds, without recursion, the first place where a
// header, a dotted key, inline tables and arrays together nest deeper than
// kTomlMaxDepth, so that such a text is refused before it is read.
inline constexpr std::size_t kTomlMaxDepth = 256;
struct TomlNestingFault {
  std::uint32_t line = 0;  // 1-based
  std::uint32_t column = 0;
};
std::optional<TomlNestingFault> find_deep_toml_nesting(std::string_view text);

}  // namespace kelvo_config
