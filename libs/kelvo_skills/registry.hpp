// The skills available to one workspace: the built-in skills, the skill
// folders under a list of roots, the rule files of ".cursor/rules" folders
// and skills imported from other agents' settings, each with the
// configuration rules applied, in a fixed order. A registry is a plain value
// built by one blocking load and then only read; reloading builds a new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/skills.hpp"
#include "kelvo_api/workflow_import.hpp"
#include "kelvo_skills/config.hpp"

namespace kelvo_skills::registry {

// One folder to scan.
struct SkillRoot {
  kelvo_api::skills::SkillSource source;  // given to every skill found here
  std::filesystem::path path;
  std::string label;  // e.g. "user://.codex/skills"; prefixes the canonical paths of its skills
  friend bool operator==(const SkillRoot&, const SkillRoot&) = default;
};

struct SkillRegistryOptions {
  std::filesystem::path cwd;  // base of relative paths of imported items
  std::vector<SkillRoot> roots;  // scanned in this order
  std::vector<kelvo_api::workflow::WorkflowImportItem> workflow_imports;
  std::vector<config::SkillConfigRule> rules;
  bool include_builtins = false;
};

namespace skill_resolution_error {
struct NotFound {
  kelvo_api::skills::SkillSelector selector;
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct Disabled {
  std::string canonical_path;  // of the single match
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
struct Ambiguous {
  std::string name;  // empty for a path selector
  std::vector<std::string> canonical_paths;  // every match, in registry order
  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};
}  // namespace skill_resolution_error

// Why a selector did not resolve to a usable skill.
using SkillResolutionError = std::variant<skill_resolution_error::NotFound, skill_resolution_error::Disabled,
                                          skill_resolution_error::Ambiguous>;

// "skill not found", "skill disabled: <path>", or "skill name <name> is
// ambiguous; select by canonical path: <path>, <path>".
std::string resolution_error_message(const SkillResolutionError& error);

struct SkillResolution {
  const kelvo_api::skills::Skill* skill = nullptr;  // into the registry; set on success
  std::optional<SkillResolutionError> error;        // set on failure
};

struct SkillRegistry {
  // Sorted by source (builtIn, workspace, user, plugin, imported), then name,
  // then canonical path; disabled and experimental skills included.
  std::vector<kelvo_api::skills::Skill> skills;
  std::vector<std::string> diagnostics;  // one line per file or item that failed to load

  // Never fails as a whole: unreadable roots are skipped, files that fail
  // to load become diagnostics.
  static SkillRegistry load(SkillRegistryOptions options);

  // Appends `skill` unless one with the same canonical path is present (the
  // first one found wins, silently).
  void push_skill(kelvo_api::skills::Skill skill);

  // The single skill the selector names exactly; experimental skills
  // resolve, disabled ones do not, and several matches are ambiguous even
  // when some of them are disabled.
  SkillResolution resolve(const kelvo_api::skills::SkillSelector& selector) const;
};

// The same over any list of skills in registry order (the runtime keeps its
// own copy of the registry's list).
SkillResolution resolve_skill(const std::vector<kelvo_api::skills::Skill>& skills,
                              const kelvo_api::skills::SkillSelector& selector);

// The skill name of a rule file's stem: lowercased, ASCII letters and
// digits kept, every other run of characters one "-" (none leading or
// trailing); "cursor-rule" when nothing is left.
std::string rule_file_slug(std::string_view stem);

}  // namespace kelvo_skills::registry
