// Sections of config.toml whose records belong to other libraries: the skill
// rules ([skills]), the package settings ([packages]) and the process
// extensions ([[process_extensions]]).
//
// The configuration keeps each one whole, as the tree of values its table
// holds (in document order), and writes it back unchanged; the owning
// library reads its record from `table` with its own JSON reader. TOML
// date-times in them become RFC 3339 text.
#pragma once

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_config {

struct SkillsConfig {
  kelvo_base::JsonObject table;
  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

struct PackagesConfig {
  kelvo_base::JsonObject table;
  friend bool operator==(const PackagesConfig&, const PackagesConfig&) = default;
};

struct ProcessExtensionConfig {
  kelvo_base::JsonObject table;
  friend bool operator==(const ProcessExtensionConfig&, const ProcessExtensionConfig&) = default;
};

namespace detail {
inline kelvo_base::JsonObject read_foreign_table(const kelvo_base::Json& value, const char* expected) {
  if (const kelvo_base::JsonObject* table = value.if_object()) return *table;
  kelvo_base::throw_invalid_type(value, expected);
}
}  // namespace detail

inline kelvo_base::Json json_write(const SkillsConfig& v) { return kelvo_base::Json(v.table); }
inline SkillsConfig json_read(kelvo_base::JsonTag<SkillsConfig>, const kelvo_base::Json& j) {
  return SkillsConfig{detail::read_foreign_table(j, "struct SkillsConfig")};
}
inline kelvo_base::Json json_write(const PackagesConfig& v) { return kelvo_base::Json(v.table); }
inline PackagesConfig json_read(kelvo_base::JsonTag<PackagesConfig>, const kelvo_base::Json& j) {
  return PackagesConfig{detail::read_foreign_table(j, "struct PackagesConfig")};
}
inline kelvo_base::Json json_write(const ProcessExtensionConfig& v) { return kelvo_base::Json(v.table); }
inline ProcessExtensionConfig json_read(kelvo_base::JsonTag<ProcessExtensionConfig>, const kelvo_base::Json& j) {
  return ProcessExtensionConfig{detail::read_foreign_table(j, "struct ProcessExtensionConfig")};
}

}  // namespace kelvo_config
