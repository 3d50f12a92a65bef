// Where the skills of "$" completions come from: the app server's
// "skills/list" when it names any, else the skill folders on disk (the
// workspace's, through the skill registry, and those found directly in the
// workspace and every folder above it).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/skills.hpp"
#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/startup.hpp"

namespace kelvo_tui::app::inline_completions {

// One skill folder below a base folder and the label its skills' canonical
// paths start with.
struct SkillFolder {
  std::string_view folder;
  std::string_view label;
};
inline constexpr SkillFolder kSkillFolders[] = {
    {".agents/skills", "workspace://.agents/skills"},
    {".claude/skills", "workspace://.claude/skills"},
};

// A folder for the skill registry to scan.
struct CompletionSkillRoot {
  std::filesystem::path path;
  std::string label;
  friend bool operator==(const CompletionSkillRoot&, const CompletionSkillRoot&) = default;
};

// Loads the skill registry for a workspace folder and workspace-source roots,
// built-in skills included, and returns its descriptors in registry order.
// Must not throw. An empty loader contributes no skills.
using SkillRegistryLoader = std::function<std::vector<kelvo_api::skills::SkillDescriptor>(
    const std::filesystem::path& workspace, const std::vector<CompletionSkillRoot>& roots)>;

// The composer's skill list: the server's, sorted by name bytes (stable), or
// the local skills when the server gives none and the project is local.
// Never fails.
kelvo_base::Task<std::vector<kelvo_api::skills::SkillDescriptor>> skills_list_for_composer(
    std::shared_ptr<kelvo_app_client::AppClient> client, ProjectRoot root, SkillRegistryLoader load_registry = {});

// The registry's skills for `workspace` (else the current folder), then the
// directly found ones, the first of each name kept. Never fails.
std::vector<kelvo_api::skills::SkillDescriptor> local_skill_completion_items(
    const std::optional<std::filesystem::path>& workspace, const SkillRegistryLoader& load_registry = {});

// The skills found directly in the skill folders of `folder` and of each
// folder above it, nearest first.
std::vector<kelvo_api::skills::SkillDescriptor> direct_workspace_skill_descriptors(
    const std::filesystem::path& folder);

// The skills in the subfolders of one skill folder whose "SKILL.md" opens
// with a front matter.
std::vector<kelvo_api::skills::SkillDescriptor> direct_skill_descriptors(const std::filesystem::path& skills_folder,
                                                                         std::string_view label);

// The value of the first "key:" line with a value, trimmed and unquoted; only
// that much of YAML is read.
std::optional<std::string> yaml_scalar(std::string_view front_matter, std::string_view key);

}  // namespace kelvo_tui::app::inline_completions
