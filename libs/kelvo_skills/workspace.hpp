// The skill registry of one workspace: which folders hold its skills and in
// which order they are scanned (workspace, the user's home, installed
// marketplace plugins, enabled packages), with the built-in skills and the
// configured rules.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_config/env.hpp"
#include "kelvo_skills/config.hpp"
#include "kelvo_skills/registry.hpp"

namespace kelvo_skills::workspace {

// A skill folder of an enabled package.
struct PackageSkillRoot {
  std::string package_id;
  std::filesystem::path path;
  std::string label;
};

struct WorkspaceSkillSources {
  kelvo_config::EnvLookup env = kelvo_config::process_env();
  // The skill folders of enabled packages for the workspace; unset: those
  // of the package settings files (user and project scope) under `env`.
  std::function<std::vector<PackageSkillRoot>(const std::filesystem::path& workspace)> package_roots;
};

// The roots in scan order. Failures drop a root silently.
std::vector<registry::SkillRoot> workspace_skill_roots(const std::filesystem::path& workspace,
                                                       const WorkspaceSkillSources& sources = {});

// Never fails: unreadable roots and stores are skipped, bad skills become
// the registry's diagnostics.
registry::SkillRegistry build_skills_registry(std::filesystem::path workspace,
                                              const std::optional<std::vector<config::SkillConfigRule>>& rules,
                                              const WorkspaceSkillSources& sources = {});
registry::SkillRegistry build_skills_registry(const std::string& workspace,
                                              const std::optional<std::vector<config::SkillConfigRule>>& rules,
                                              const WorkspaceSkillSources& sources = {});

}  // namespace kelvo_skills::workspace
