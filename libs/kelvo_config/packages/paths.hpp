// Where the package settings files and stores of the user and project
// scopes lie, and the name of each package's folder in a store. Package
// names and repository URLs are outside input: a store folder is always one
// plain name below its kind's folder, never "..", absolute or empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config::packages {

using kelvo_api::packages::PackageScope;
using kelvo_api::packages::PackageSource;

struct PackagePaths {
  std::filesystem::path user_root;  // the configuration directory
  std::optional<std::filesystem::path> workspace;
  std::vector<std::filesystem::path> ephemeral_roots;  // KELVO_EPHEMERAL_PACKAGES, in order
  bool approve_ephemeral = false;                      // KELVO_EPHEMERAL_APPROVE is "1"

  static PackagePaths standard(std::optional<std::filesystem::path> workspace, const EnvLookup& env = process_env());

  // Throw "project-scope packages need a workspace; ..." for the project
  // scope without workspace.
  std::filesystem::path settings_path(PackageScope scope) const;
  std::filesystem::path store_root(PackageScope scope) const;
  // None for a local path, which is used where it lies.
  std::optional<std::filesystem::path> store_path(PackageScope scope, const PackageSource& source) const;
};

// (host component, repository component) of a git URL, each one safe name.
std::pair<std::string, std::string> git_store_components(std::string_view url);
// ASCII lower-cased, [a-z0-9._-] kept and everything else "-", leading and
// trailing "-" and "." removed; `fallback` when nothing is left.
std::string sanitize_store_component(std::string_view text, std::string_view fallback);

}  // namespace kelvo_config::packages
