// The loader's inner steps, for the registry and for tests that compare the
// quick front-matter reader with the YAML one. Only this library and its
// tests include it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/skills.hpp"

namespace kelvo_skills::metadata::detail {

// The keys of SKILL.md front matter that the loader reads.
struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> short_description;
  std::optional<kelvo_api::skills::SkillExposure> exposure;
  bool experimental = false;
  std::optional<bool> always_apply;
  friend bool operator==(const Frontmatter&, const Frontmatter&) = default;
};

// Reads the front matter as YAML. Throws kelvo_base::Error.
Frontmatter read_frontmatter_yaml(std::string_view yaml_text);

// The front matter nearly every skill has, "key: value" lines of plain
// ASCII text with at most one level of indented "key: value" lines under a
// key without a value, read without a YAML parser. None when the text uses
// anything more (quotes, comments, lists, tabs, continuation lines,
// non-ASCII text, repeated keys, values of the wrong type): the YAML reader
// then decides, and reports the errors.
std::optional<Frontmatter> read_simple_frontmatter(std::string_view yaml_text);

// Loads <path> as load_skill_from_paths does, but none when the file's
// metadata cannot be read (it does not exist), found by opening it rather
// than by a stat beforehand.
std::optional<kelvo_api::skills::Skill> load_skill_if_present(const std::filesystem::path& path,
                                                              kelvo_api::skills::SkillSource source,
                                                              std::string canonical_path,
                                                              kelvo_api::skills::SkillExposure default_exposure);

}  // namespace kelvo_skills::metadata::detail
