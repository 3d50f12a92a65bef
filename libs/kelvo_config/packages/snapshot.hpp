// The enabled packages of the project and user scopes and of this run's
// ephemeral roots, read afresh at every call, and what the registries ask of
// them: theme folders, command folders, skill roots and the launch settings
// of approved process extensions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_api/process_extension.hpp"
#include "kelvo_config/packages/manifest.hpp"
#include "kelvo_config/packages/paths.hpp"

namespace kelvo_config::packages {

struct PackageSnapshot {
  kelvo_api::packages::PackageRecord record;  // packageId from the manifest when it was empty
  std::filesystem::path root;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  ResourceEntries entries;
  std::vector<kelvo_api::packages::PackageResource> resources;
  bool ephemeral = false;  // from KELVO_EPHEMERAL_PACKAGES, for this run only
};

struct DeclaredDir {
  std::string package_id;
  std::filesystem::path dir;
  std::string entry;  // normalised
};

PackageSnapshot snapshot_package(const kelvo_api::packages::PackageRecord& record, const std::filesystem::path& root);
// Project packages shadow user packages of the same identity; ephemeral roots
// come last. Never fails: problems are diagnostics.
std::pair<std::vector<PackageSnapshot>, std::vector<std::string>> enabled_package_resources(
    const PackagePaths& paths);
std::vector<DeclaredDir> declared_dirs_with_enabled_resources(const PackagePaths& paths,
                                                              kelvo_api::packages::PackageResourceKind kind);
std::vector<std::filesystem::path> package_theme_dirs(const PackagePaths& paths);
std::vector<std::pair<std::string, std::filesystem::path>> package_command_dirs(const PackagePaths& paths);
// (package id, folder, "package://<id>/<entry>").
std::vector<std::tuple<std::string, std::filesystem::path, std::string>> package_skill_roots(
    const PackagePaths& paths);
// Approved packages only: user packages by their record, project packages by
// this user's own approval of their current content (trust.hpp), ephemeral
// packages by KELVO_EPHEMERAL_APPROVE.
std::vector<kelvo_api::process_extension::ProcessExtensionConfig> package_process_extensions(
    const PackagePaths& paths);

}  // namespace kelvo_config::packages
