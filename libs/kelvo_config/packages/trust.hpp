// What this user allowed of a project's packages. A project's
// .kelvo/packages.json is committed with the project, so anyone who can push
// to it could set "extensionsApproved" or "allowScripts" there; those fields
// are kept as written but never launch an extension or run an install
// script. The user's own decisions live in "package-trust.json" of the
// configuration directory, keyed by the workspace (canonical), the package
// identity and install spec, and the content hash the decision was made for:
// content or a source that changed by any other hand needs approving again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_api/packages.hpp"
#include "kelvo_config/packages/paths.hpp"

namespace kelvo_config::packages {

struct PackageTrust {
  bool extensions_approved = false;
  bool allow_scripts = false;
};

// The user's decision for this project record and content hash, if any.
std::optional<PackageTrust> project_trust(const PackagePaths& paths, const kelvo_api::packages::PackageRecord& record,
                                          const std::optional<std::string>& content_hash);
// Records (or replaces) the decision for a project record's identity and
// content hash. Without a workspace nothing is recorded.
void save_project_trust(const PackagePaths& paths, const kelvo_api::packages::PackageRecord& record,
                        const std::optional<std::string>& content_hash, PackageTrust trust);

}  // namespace kelvo_config::packages
