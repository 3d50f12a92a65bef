// The skills that ship inside the program as fixed SKILL.md texts, present
// in every workspace's registry unless configuration rules switch them off.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "kelvo_api/skills.hpp"

namespace kelvo_skills::builtin {

struct BuiltinSkillText {
  std::string_view name;
  std::string_view markdown;  // a complete SKILL.md
};

// In their fixed order: vcs-snapshot, pagewick, chrome, kelvo-config,
// zinto-sandboxes.
std::span<const BuiltinSkillText> builtin_skill_texts() noexcept;

// "kelvo-builtin://<name>/SKILL.md".
std::string builtin_canonical_path(std::string_view name);

// The parsed built-in skills in their fixed order: source builtIn, default
// exposure direct_only, no agent metadata. A text that fails to parse is
// left out silently (every shipped text parses; a test holds them to it).
std::vector<kelvo_api::skills::Skill> builtin_skills();

}  // namespace kelvo_skills::builtin
