// `kelvo install|remove|update <...>` and `kelvo packages <...>`: the
// command-line front ends of the package store. Each parses its words,
// calls one package operation and prints a plain-text report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_config/foreign_sections.hpp"
#include "kelvo_config/packages/paths.hpp"

namespace kelvo::commands {

// The page of `kelvo packages help`.
extern const std::string_view kPackagesHelp;
// The refusals of install, remove and update without their words.
extern const std::string_view kInstallUsage;
extern const std::string_view kRemoveUsage;
extern const std::string_view kUpdateUsage;

// "none", or "1 extension (notify); 2 skills (review, triage)" by kind order.
std::string package_resource_summary(const std::vector<kelvo_api::packages::PackageResource>& resources);

// Writes the package scaffold into `target` (as typed) and its report to
// `out`; refuses a folder that already holds a kelvo.toml.
void run_packages_init(const std::string& target, std::string& out);

// Each runs in `paths` and appends its report to `out`; throws
// kelvo_base::Error with the message the user sees.
void run_packages_with(const Words& words, const kelvo_config::packages::PackagePaths& paths, std::string& out);
void run_install_with(const Words& words, const kelvo_config::packages::PackagePaths& paths, std::string& out);
void run_remove_with(const Words& words, const kelvo_config::packages::PackagePaths& paths, std::string& out);
void run_update_with(const Words& words, const kelvo_config::packages::PackagePaths& paths, std::string& out);

// The configured process extensions followed by those of enabled, approved
// packages (ephemeral ones included); a package extension whose id is
// already taken is dropped with a warning line through `warn`.
std::vector<kelvo_config::ProcessExtensionConfig> merged_process_extensions(
    std::vector<kelvo_config::ProcessExtensionConfig> configured,
    const std::optional<std::filesystem::path>& workspace, const std::function<void(const std::string&)>& warn);

// Takes "-e SPEC", "--extension SPEC", "--extension=SPEC" and
// "--approve-ephemeral-extensions" out of the terminal UI's words, makes
// each spec a package folder (a local folder in place, anything else
// fetched into a fresh temporary store) and publishes them through
// KELVO_EPHEMERAL_PACKAGES and KELVO_EPHEMERAL_APPROVE. Called before any
// other thread reads the environment. The other words, in order.
Words apply_ephemeral_package_args(Words words);

// The dispatcher's entries: the package paths of the current folder.
kelvo_base::Task<void> run_packages_cli(Command command, Words words);
kelvo_base::Task<void> run_install_cli(Command command, Words words);
kelvo_base::Task<void> run_remove_cli(Command command, Words words);
kelvo_base::Task<void> run_update_cli(Command command, Words words);

}  // namespace kelvo::commands
