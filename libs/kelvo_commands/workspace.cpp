/*
 * Applies the configuration to the command system: which folders are scanned, and which limits an
 * expansion gets. The package folders are looked up separately and passed in by the caller.
 * command_directories then puts them in front of the user and workspace folders, and the registry
 * is built from that list, where a later source can replace an earlier one. A configuration
 * without a commands table counts as enabled and uses default folders and limits.
 */
#include "kelvo_commands/workspace.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_config/dynamic_workflows.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/packages/snapshot.hpp"

namespace kelvo_commands::workspace {

namespace fs = std::filesystem;
namespace src = spec::command_source;

// Finds the command folders of packages. An empty workspace path is passed on as no workspace, and
// a failed lookup gives an empty list.
std::vector<PackageCommandDirectory> enabled_package_command_dirs(const fs::path& workspace,
                                                                 const kelvo_config::EnvLookup& env) {
  std::vector<PackageCommandDirectory> out;
  try {
    const auto paths = kelvo_config::packages::PackagePaths::standard(
        workspace.empty() ? std::nullopt : std::optional<fs::path>(workspace), env);
    for (auto& [id, folder] : kelvo_config::packages::package_command_dirs(paths)) {
      out.push_back({std::move(id), std::move(folder)});
    }
  } catch (const std::exception&) {
    // Packages never keep the other command folders from loading.
  }
  return out;
}

// Lists the folders as packages, user, workspace. The order carries the precedence: the registry
// lets a workspace command replace a user command inserted earlier, but reports a duplicate the
// other way round.
std::pair<std::vector<registry::CommandDirectory>, std::vector<registry::WorkflowCommandDirectory>>
command_directories(const kelvo_config::Config& config, const fs::path& workspace,
                    const std::vector<PackageCommandDirectory>& packages, const kelvo_config::EnvLookup& env) {
  std::vector<registry::CommandDirectory> dirs;
  for (const PackageCommandDirectory& package : packages) dirs.push_back({src::Package{package.package_id}, package.path});

  const std::optional<kelvo_config::CommandsConfig>& table = config.commands;
  // A table without user_dir still falls back to the default user folder, unlike workspace_dir
  // below, where a missing setting drops the folder.
  if (table && table->user_dir) {
    dirs.push_back({src::User{}, kelvo_config::expand_tilde(*table->user_dir, env)});
  } else {
    dirs.push_back({src::User{}, kelvo_config::config_dir(env) / "commands"});
  }
  // Without the table the workspace folder is ".kelvo/commands"; a table
  // without the setting scans no workspace folder.
  std::optional<std::string> workspace_dir = table ? table->workspace_dir : std::optional<std::string>(".kelvo/commands");
  if (workspace_dir) {
    // A relative setting is joined to the workspace, so "cmds" under /ws becomes /ws/cmds, while
    // /srv/cmds is used as it stands. A leading "~" is expanded for user_dir but not here.
    fs::path dir(*workspace_dir);
    dirs.push_back({src::Workspace{}, dir.is_absolute() ? dir : workspace / dir});
  }

  // The workflow folders come from their own part of the configuration, so the commands table has
  // no effect on them. Both are listed without a check for existence, because the scan treats a
  // missing folder as empty.
  auto [user_workflows, workspace_workflows] =
      kelvo_config::resolve_workflow_directories(config.dynamic_workflows, workspace, env);
  std::vector<registry::WorkflowCommandDirectory> workflows{{src::User{}, user_workflows},
                                                            {src::Workspace{}, workspace_workflows}};
  return {std::move(dirs), std::move(workflows)};
}

registry::CommandsRegistry build_workspace_commands_registry(const kelvo_config::Config& config,
                                                             const fs::path& workspace,
                                                             const std::vector<PackageCommandDirectory>& packages,
                                                             const kelvo_config::EnvLookup& env,
                                                             registry::BuiltInClash clash) {
  // Tested before the folders are worked out, so a disabled configuration reads nothing from disk.
  if (config.commands && !config.commands->enabled) throw kelvo_base::Error(std::string(kCommandsDisabled));
  auto [dirs, workflows] = command_directories(config, workspace, packages, env);
  // Built-in commands are loaded and may not be replaced. The clash argument decides what a file
  // with a built-in name leads to: with KeepBuiltIn the built-in command stays and an audit record
  // is added.
  return registry::CommandsRegistry::from_directories_with_workflows(dirs, workflows, true, false, clash);
}

expand::CommandExpansionRequest expansion_request(const kelvo_config::Config& config, spec::CommandSpec command,
                                                  std::string arguments, fs::path workspace,
                                                  kelvo_api::policy_mode::PolicyMode policy_mode,
                                                  std::shared_ptr<const kelvo_skills::registry::SkillRegistry> skills) {
  expand::CommandExpansionRequest request;
  request.command = std::move(command);
  request.arguments = std::move(arguments);
  request.workspace_root = std::move(workspace);
  request.policy_mode = policy_mode;
  request.skill_registry = std::move(skills);
  // Without a table the request keeps the defaults of its own type. With one, the include
  // permissions are copied as they are.
  if (const auto& table = config.commands) {
    request.allow_shell_includes = table->allow_shell_includes;
    request.allow_url_includes = table->allow_url_includes;
    request.allowed_url_hosts = table->allowed_url_hosts;
    // The fallbacks, 5 seconds and 65536 bytes (64 KiB), equal the defaults of a request made
    // without a table. They stand in for an absent setting; a setting of 0 is passed on as 0.
    request.include_timeout_seconds = table->include_timeout_seconds.value_or(5);
    request.max_include_bytes = table->max_include_bytes.value_or(65536);
  }
  return request;
}

}  // namespace kelvo_commands::workspace
