// The package operations of both scopes: list, remove, filter, approve,
// enable, and install from npm, git or a local folder. Every operation loads
// packages.json afresh; those that change it hold its lock across load,
// change and save.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_config/packages/paths.hpp"
#include "kelvo_config/packages/settings.hpp"

namespace kelvo_config::packages {

using kelvo_api::packages::PackageResource;
using kelvo_api::packages::PackageResourceFilters;

// A local path made absolute (against `base_dir`, else the current folder;
// "~/" from the home folder) and canonical when it exists.
PackageSource resolve_spec_source(std::string_view spec, const std::optional<std::filesystem::path>& base_dir);
std::optional<std::string> parsed_query_identity(std::string_view query);
// The explicit command when non-empty, else `[packages] npm_command` of
// config.toml, else "npm".
std::vector<std::string> resolve_npm_command(const std::optional<std::vector<std::string>>& explicit_command);
std::optional<std::string> package_root(const PackageRecord& record);
// package_root, refusing an npm or git install path that a hand-edited (or
// committed) file points out of the scope's package store.
std::optional<std::filesystem::path> confined_package_root(const PackagePaths& paths, PackageScope scope,
                                                           const PackageRecord& record);

struct ListedPackage {
  PackageRecord record;
  bool shadowed_by_project = false;
};
// Project records first, then user records, each in file order.
std::vector<ListedPackage> list_packages(const PackagePaths& paths);
PackageRecord remove_package(const PackagePaths& paths, PackageScope scope, std::string_view query);
PackageRecord set_filters(const PackagePaths& paths, std::string_view query, PackageResourceFilters filters);
PackageRecord approve_extensions(const PackagePaths& paths, std::string_view query, bool approved);
PackageRecord set_package_enabled(const PackagePaths& paths, std::string_view query, bool enabled);
PackageRecord set_resource_enabled(const PackagePaths& paths, std::string_view resource_id, bool enabled);

struct InstallOptions {
  PackageResourceFilters filters;
  std::optional<std::filesystem::path> base_dir;
  std::optional<std::vector<std::string>> npm_command;
  bool allow_scripts = false;
};
struct InstalledPackage {
  PackageRecord record;
  std::vector<PackageResource> resources;
  std::vector<std::string> diagnostics;  // fetch, then manifest, then resources
};
InstalledPackage install_package(const PackagePaths& paths, PackageScope scope, std::string_view spec,
                                 const InstallOptions& options);

}  // namespace kelvo_config::packages
