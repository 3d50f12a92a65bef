// Installed packages fetched again from their sources, and a project's
// committed package list materialised where its folders are missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_config/packages/paths.hpp"

namespace kelvo_config::packages {

enum class UpdateStatus { Updated, SkippedPinned, Failed };
struct UpdateOutcome {
  UpdateStatus status = UpdateStatus::Updated;
  std::optional<std::string> resolved;  // Updated
  std::string message;                  // Failed: the whole error chain
  std::string package_id;
  std::string identity;
  PackageScope scope = PackageScope::User;
};

enum class SyncStatus { Materialized, AlreadyPresent, Failed };
struct SyncOutcome {
  SyncStatus status = SyncStatus::AlreadyPresent;
  std::optional<std::string> resolved;  // Materialized
  std::string message;                  // Failed
  std::string package_id;
  std::string identity;
};

enum class UpdateScope { User, Project, Both };

// Fetches or reconciles the package, then records its resolved value and
// content hash in the scope's file (when the record is still there).
std::optional<std::string> refresh_record(const PackagePaths& paths, PackageScope scope,
                                          const kelvo_api::packages::PackageRecord& record,
                                          const std::vector<std::string>& npm_command);
UpdateOutcome update_one(const PackagePaths& paths, PackageScope scope,
                         const kelvo_api::packages::PackageRecord& record,
                         const std::vector<std::string>& npm_command);
std::vector<UpdateOutcome> update_packages(const PackagePaths& paths, UpdateScope selection,
                                           const std::optional<std::string>& query);
std::vector<SyncOutcome> sync_project_packages(const PackagePaths& paths);

}  // namespace kelvo_config::packages
