/*
 * Collects the folders that may hold skills for a workspace and loads them into one registry
 * together with the built-in skills. Roots are gathered in a fixed order: workspace, user home,
 * installed plugins, then packages. Plugins and packages are optional sources, whose exceptions
 * are swallowed so that the roots found elsewhere still load. Environment values are read through
 * the lookup in the sources argument, which lets a caller substitute its own.
 */
#include "kelvo_skills/workspace.hpp"

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/packages/snapshot.hpp"
#include "kelvo_config/skill_roots.hpp"

namespace kelvo_skills::workspace {

namespace fs = std::filesystem;
namespace source = kelvo_api::skills::skill_source;

namespace {

fs::path marketplace_store_path(const kelvo_config::EnvLookup& env) {
  // A variable that is set but empty counts as unset and falls through to the config folder.
  if (auto path = env("KELVO_MARKETPLACES_PATH"); path && !path->empty()) return *path;
  return kelvo_config::config_dir(env) / "marketplaces.json";
}

// The installed plugins of marketplaces.json, in the store's order. Only the
// three fields the roots need are read, so that a store written by a newer
// version still yields its plugins; any failure yields none.
void append_plugin_roots(const kelvo_config::EnvLookup& env, std::vector<registry::SkillRoot>& roots) {
  try {
    std::optional<std::string> text =
        kelvo_base::read_regular_file(marketplace_store_path(env), kelvo_base::kMaxHandWrittenFileBytes);
    // No text means there is no store to read, which is not an error: no plugin roots are added.
    if (!text) return;
    kelvo_base::Json store = kelvo_base::parse_json(*text);
    const kelvo_base::Json* plugins = store.find("installedPlugins");
    if (plugins == nullptr || !plugins->is_array()) return;
    for (const kelvo_base::Json& record : plugins->get_array()) {
      const kelvo_base::Json* state = record.find("state");
      const kelvo_base::Json* id = record.find("pluginId");
      const kelvo_base::Json* path = record.find("installPath");
      // The null checks come before the calls on each pointer. A record that is not installed or
      // lacks a string id or path is skipped alone, and the loop goes on to the next.
      if (state == nullptr || state->as_str() != "installed" || id == nullptr || !id->is_string() ||
          path == nullptr || !path->is_string()) {
        continue;
      }
      roots.push_back({source::Plugin{id->get_string()}, fs::path(path->get_string()) / "skills",
                       "plugin://" + id->get_string() + "/skills"});
    }
  } catch (const std::exception&) {
    // An unreadable store contributes no roots; the workspace's still load.
  }
}

// The skill folders that enabled packages of the user's and the
// workspace's package settings declare, read afresh.
std::vector<PackageSkillRoot> enabled_package_skill_roots(const fs::path& workspace, const kelvo_config::EnvLookup& env) {
  std::vector<PackageSkillRoot> out;
  const auto paths = kelvo_config::packages::PackagePaths::standard(workspace, env);
  // The binding is a non-const reference, so the moves below empty the elements of the returned
  // list, which lives until the loop ends.
  for (auto& [id, folder, label] : kelvo_config::packages::package_skill_roots(paths)) {
    out.push_back({std::move(id), std::move(folder), std::move(label)});
  }
  return out;
}

}  // namespace

// The order matters when two roots yield the same canonical path, because the registry keeps the
// first one loaded.
std::vector<registry::SkillRoot> workspace_skill_roots(const fs::path& workspace, const WorkspaceSkillSources& sources) {
  std::vector<registry::SkillRoot> roots;
  for (const kelvo_config::LocalSkillRoot& local : kelvo_config::local_skill_roots(workspace)) {
    roots.push_back({source::Workspace{}, local.path, local.source});
  }
  // Without a home folder the user root is simply left out.
  if (std::optional<fs::path> home = kelvo_config::home_dir(sources.env)) {
    roots.push_back({source::User{}, *home / ".codex" / "skills", "user://.codex/skills"});
  }
  append_plugin_roots(sources.env, roots);
  try {
    // A callback set by the caller takes the place of the package settings. The whole list is
    // fetched before any root is added, so a failing lookup adds none.
    std::vector<PackageSkillRoot> packages =
        sources.package_roots ? sources.package_roots(workspace) : enabled_package_skill_roots(workspace, sources.env);
    for (PackageSkillRoot& package : packages) {
      // Packages share the plugin source type, and the prefix tells them apart: package tools
      // becomes pkg-tools, distinct from a plugin called tools.
      roots.push_back({source::Plugin{"pkg-" + package.package_id}, std::move(package.path), std::move(package.label)});
    }
  } catch (const std::exception&) {
    // Package roots never stop the other roots from loading.
  }
  return roots;
}

registry::SkillRegistry build_skills_registry(fs::path workspace,
                                              const std::optional<std::vector<config::SkillConfigRule>>& rules,
                                              const WorkspaceSkillSources& sources) {
  registry::SkillRegistryOptions options;
  // This has to run before the next line, which moves workspace away.
  options.roots = workspace_skill_roots(workspace, sources);
  options.cwd = std::move(workspace);
  // Without a value the options keep their default rules.
  if (rules) options.rules = *rules;
  options.include_builtins = true;
  return registry::SkillRegistry::load(std::move(options));
}

registry::SkillRegistry build_skills_registry(const std::string& workspace,
                                              const std::optional<std::vector<config::SkillConfigRule>>& rules,
                                              const WorkspaceSkillSources& sources) {
  // The explicit conversion selects the path overload; passing the string itself would call this
  // function again without end.
  return build_skills_registry(fs::path(workspace), rules, sources);
}

}  // namespace kelvo_skills::workspace
