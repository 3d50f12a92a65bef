// What a package says about itself: `kelvo.toml` at its root, else the
// "kelvo" key of its package.json, else the conventional folders
// (extensions/, skills/, commands/, themes/). Entries are kept as written;
// resources.hpp turns them into resources.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/packages.hpp"

namespace kelvo_config::packages {

enum class ManifestOrigin { KelvoToml, PackageJson, Conventional };

struct ResourceEntries {
  std::vector<std::string> extensions;
  std::vector<std::string> skills;
  std::vector<std::string> commands;
  std::vector<std::string> themes;
  bool empty() const { return extensions.empty() && skills.empty() && commands.empty() && themes.empty(); }
};

struct LoadedPackageManifest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  ResourceEntries entries;
  ManifestOrigin origin = ManifestOrigin::Conventional;
  std::vector<std::string> diagnostics;
};

// Throws kelvo_base::Error with the context "read manifest <path>", "parse
// manifest <path>", "manifest <path>" (a bad id), "parse `kelvo` key in
// <path>" or "derived package id for <root>". `source` only gives the id
// when the manifest has none.
LoadedPackageManifest load_package_manifest(const std::filesystem::path& root,
                                            const kelvo_api::packages::PackageSource& source);
ResourceEntries conventional_resources(const std::filesystem::path& root);

}  // namespace kelvo_config::packages
