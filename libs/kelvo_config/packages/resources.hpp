// A package's skills, slash commands, themes and process extensions: the
// manifest's entries matched against one walk of the package folder (links
// neither followed nor listed, node_modules and .git never entered), so a
// resource path always lies inside the package.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_config/packages/manifest.hpp"

namespace kelvo_config::packages {

struct EnumeratedResources {
  std::vector<kelvo_api::packages::PackageResource> resources;  // by kind, then path
  std::vector<std::string> diagnostics;
};

// Never fails: unreadable folders are absent, unusable entries diagnostics.
EnumeratedResources enumerate_resources(const std::filesystem::path& root, const LoadedPackageManifest& manifest,
                                        const kelvo_api::packages::PackageRecord& record);
// Trimmed, leading "./" and surrounding "/" removed.
std::string normalize_entry(std::string_view entry);

}  // namespace kelvo_config::packages
