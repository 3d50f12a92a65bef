// The command registry and expansion requests of one workspace as the app
// server and the `commands` subcommand build them from the configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_commands/expand.hpp"
#include "kelvo_commands/registry.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_commands::workspace {

inline constexpr std::string_view kCommandsDisabled = "commands are disabled by configuration";

// A command folder declared by an enabled package.
struct PackageCommandDirectory {
  std::string package_id;
  std::filesystem::path path;
};

// The command folders that enabled packages of the user's and the
// workspace's package settings declare, read afresh; never fails (a broken
// settings file contributes none).
std::vector<PackageCommandDirectory> enabled_package_command_dirs(
    const std::filesystem::path& workspace, const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The folders in registry order: packages, the user's folder, the
// workspace's folder (when configured), then the user's and the
// workspace's workflow folders.
std::pair<std::vector<registry::CommandDirectory>, std::vector<registry::WorkflowCommandDirectory>>
command_directories(const kelvo_config::Config& config, const std::filesystem::path& workspace,
                    const std::vector<PackageCommandDirectory>& packages,
                    const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Built-ins included, built-in overrides refused. Throws kCommandsDisabled
// when the commands table turns commands off, else the registry's error.
registry::CommandsRegistry build_workspace_commands_registry(
    const kelvo_config::Config& config, const std::filesystem::path& workspace,
    const std::vector<PackageCommandDirectory>& packages = {},
    const kelvo_config::EnvLookup& env = kelvo_config::process_env(),
    registry::BuiltInClash clash = registry::BuiltInClash::Fail);

// The include settings of the commands table copied into a request (no
// shell runner or URL fetcher: the caller adds them when it has them).
expand::CommandExpansionRequest expansion_request(
    const kelvo_config::Config& config, spec::CommandSpec command, std::string arguments,
    std::filesystem::path workspace, kelvo_api::policy_mode::PolicyMode policy_mode,
    std::shared_ptr<const kelvo_skills::registry::SkillRegistry> skills);

}  // namespace kelvo_commands::workspace
