// The folders of skills and rules that coding agents keep inside a project
// by convention, for one workspace: every such folder from the root of the
// surrounding repository down to the workspace itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_config {

struct LocalSkillRoot {
  std::filesystem::path path;
  // "workspace://" + the folder's path relative to the repository root,
  // with "/" separators.
  std::string source;
  friend bool operator==(const LocalSkillRoot&, const LocalSkillRoot&) = default;
};

// The root is the nearest directory at or above the workspace holding
// ".git" (file or folder), else the highest holding "Cargo.toml", else the
// workspace. For each directory from the root down to the workspace, its
// ".agents/skills", ".claude/skills", ".cursor/skills" and ".cursor/rules"
// when they exist; the workspace's four are always listed. Never fails.
std::vector<LocalSkillRoot> local_skill_roots(const std::filesystem::path& workspace);

}  // namespace kelvo_config
