#include "kelvo_config/packages/update.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/packages/fetch.hpp"
#include "kelvo_config/packages/fsutil.hpp"
#include "kelvo_config/packages/ops.hpp"
#include "kelvo_config/packages/settings.hpp"
#include "kelvo_config/packages/trust.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
namespace src = kelvo_api::packages::source;
using kelvo_api::packages::PackageRecord;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;

std::vector<PackageScope> visited(const PackagePaths& paths, UpdateScope selection) {
  switch (selection) {
    case UpdateScope::User:
      return {PackageScope::User};
    case UpdateScope::Project:
      return paths.workspace ? std::vector<PackageScope>{PackageScope::Project} : std::vector<PackageScope>{};
    case UpdateScope::Both:
      break;
  }
  return paths.workspace ? std::vector<PackageScope>{PackageScope::Project, PackageScope::User}
                         : std::vector<PackageScope>{PackageScope::User};
}

}  // namespace

std::optional<std::string> refresh_record(const PackagePaths& paths, PackageScope scope, const PackageRecord& record,
                                          const std::vector<std::string>& npm_command) {
  // A project file's "allowScripts" is anyone's to write: scripts run only
  // when this user allowed them for this package and content.
  std::optional<PackageTrust> trust;
  bool allow_scripts = record.allow_scripts;
  if (scope == PackageScope::Project) {
    trust = project_trust(paths, record, record.content_hash);
    allow_scripts = trust && trust->allow_scripts;
  }
  fs::path root;
  std::optional<std::string> resolved;
  if (const auto* npm = std::get_if<src::Npm>(&record.source.value)) {
    root = *paths.store_path(scope, record.source);
    resolved = npm_fetch_into_store(npm_command, npm->name, npm->version, allow_scripts, root).resolved;
  } else if (const auto* git = std::get_if<src::Git>(&record.source.value)) {
    root = *paths.store_path(scope, record.source);
    std::error_code ec;
    if (!fs::exists(root / ".git", ec)) {
      resolved = git_fetch_into_store(git->url, git->ref_name, root, npm_command, allow_scripts).resolved;
    } else {
      resolved = git_reconcile_existing(root, git->ref_name, npm_command, allow_scripts);
    }
  } else {
    const auto& local = std::get<src::LocalPath>(record.source.value);
    root = local.path;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw Error("local package path " + local.path + " no longer exists");
    resolved = record.resolved;
  }
  std::string hash;
  try {
    hash = content_hash(root);
  } catch (const Error& e) {
    throw Error(e).context("hash package contents at " + path_text(root));
  }
  update_settings(paths.settings_path(scope), [&](PackagesSettings& settings) {
    for (auto& other : settings.packages) {
      if (other.identity != record.identity) continue;
      other.resolved = resolved;
      other.content_hash = hash;
      // An install path out of the store is never trusted; the package now
      // lies in its store folder.
      if (other.install_path && !std::holds_alternative<src::LocalPath>(other.source.value) &&
          !path_is_within(*other.install_path, paths.store_root(scope))) {
        other.install_path = path_text(root);
      }
      return;
    }
  });
  // This user's own update: what they allowed follows the new content.
  if (trust) save_project_trust(paths, record, hash, *trust);
  return resolved;
}

UpdateOutcome update_one(const PackagePaths& paths, PackageScope scope, const PackageRecord& record,
                         const std::vector<std::string>& npm_command) {
  UpdateOutcome outcome;
  outcome.package_id = record.package_id;
  outcome.identity = record.identity.text;
  outcome.scope = scope;
  try {
    outcome.resolved = refresh_record(paths, scope, record, npm_command);
    outcome.status = UpdateStatus::Updated;
  } catch (const Error& e) {
    outcome.status = UpdateStatus::Failed;
    outcome.message = e.format_chain();
  }
  return outcome;
}

std::vector<UpdateOutcome> update_packages(const PackagePaths& paths, UpdateScope selection,
                                           const std::optional<std::string>& query) {
  std::vector<std::string> npm_command = resolve_npm_command(std::nullopt);
  std::vector<UpdateOutcome> out;
  auto scopes = visited(paths, selection);
  if (query) {
    auto identity = parsed_query_identity(*query);
    for (PackageScope scope : scopes) {
      for (const auto& record : load_settings(paths.settings_path(scope)).packages) {
        if (record_matches(record, *query, identity)) return {update_one(paths, scope, record, npm_command)};
      }
    }
    throw Error("package " + kelvo_base::debug_quote(*query) + " is not installed");
  }
  for (PackageScope scope : scopes) {
    for (const auto& record : load_settings(paths.settings_path(scope)).packages) {
      const auto* npm = std::get_if<src::Npm>(&record.source.value);
      if (npm != nullptr && npm->version) {
        UpdateOutcome pinned;
        pinned.status = UpdateStatus::SkippedPinned;
        pinned.package_id = record.package_id;
        pinned.identity = record.identity.text;
        pinned.scope = scope;
        out.push_back(std::move(pinned));
        continue;
      }
      out.push_back(update_one(paths, scope, record, npm_command));
    }
  }
  return out;
}

std::vector<SyncOutcome> sync_project_packages(const PackagePaths& paths) {
  fs::path file = paths.settings_path(PackageScope::Project);
  std::vector<std::string> npm_command;
  bool npm_resolved = false;
  std::vector<SyncOutcome> out;
  for (const auto& record : load_settings(file).packages) {
    SyncOutcome outcome;
    outcome.package_id = record.package_id;
    outcome.identity = record.identity.text;
    std::error_code ec;
    std::optional<fs::path> root;
    try {
      root = confined_package_root(paths, PackageScope::Project, record);
    } catch (const Error&) {
      // a root outside the project's packages is not updated
    }
    if (root && fs::is_directory(*root, ec)) {
      outcome.status = SyncStatus::AlreadyPresent;
    } else if (std::holds_alternative<src::LocalPath>(record.source.value)) {
      outcome.status = SyncStatus::Failed;
      outcome.message = "local package path " + record.source.spec() + " is missing on this machine";
    } else {
      if (!npm_resolved) {
        npm_command = resolve_npm_command(std::nullopt);
        npm_resolved = true;
      }
      try {
        outcome.resolved = refresh_record(paths, PackageScope::Project, record, npm_command);
        outcome.status = SyncStatus::Materialized;
      } catch (const Error& e) {
        outcome.status = SyncStatus::Failed;
        outcome.message = e.format_chain();
      }
    }
    out.push_back(std::move(outcome));
  }
  return out;
}

}  // namespace kelvo_config::packages
