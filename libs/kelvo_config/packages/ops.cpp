/*
 * Carries out the package operations on the settings files of the two scopes, and on the package
 * store where files are involved. A query is matched both as written and through the identity it
 * resolves to, so parsed_query_identity runs before record_matches. Changing operations first look
 * without the lock, then search again inside update_settings, because the file may have changed in
 * between. Edits by query try the project scope before the user scope, whereas remove and install
 * work on the scope they are given. Approvals and script permission for project packages are also
 * kept per user through project_trust and save_project_trust.
 */
#include "kelvo_config/packages/ops.hpp"

#include <algorithm>
#include <set>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/packages/fetch.hpp"
#include "kelvo_config/packages/fsutil.hpp"
#include "kelvo_config/packages/manifest.hpp"
#include "kelvo_config/packages/resources.hpp"
#include "kelvo_config/packages/trust.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
namespace src = kelvo_api::packages::source;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;

// What change_one hands back: a copy of the edited record, independent of the settings it came
// from.
struct Changed {
  PackageRecord record;
  PackageScope scope;  // the file it was found in
};

// The first record of the project file (when there is a workspace), else of
// the user file, that the query names; `change` edits it under the file's
// lock and a copy is returned.
template <typename F>
Changed change_one(const PackagePaths& paths, std::string_view query, F change) {
  // May be nullopt, for instance when the query is a plain package id that parses as no source;
  // record_matches still receives the query text itself.
  auto identity = parsed_query_identity(query);
  std::vector<PackageScope> scopes;
  // Project goes first, so when both scopes hold the package only the project record is edited.
  if (paths.workspace) scopes.push_back(PackageScope::Project);
  scopes.push_back(PackageScope::User);
  for (PackageScope scope : scopes) {
    fs::path file = paths.settings_path(scope);
    // Unlocked first look, so that a miss writes nothing.
    PackagesSettings peek = load_settings(file);
    if (std::none_of(peek.packages.begin(), peek.packages.end(),
                     [&](const PackageRecord& r) { return record_matches(r, query, identity); })) {
      continue;
    }
    std::optional<PackageRecord> changed;
    update_settings(file, [&](PackagesSettings& settings) {
      for (auto& record : settings.packages) {
        if (!record_matches(record, query, identity)) continue;
        change(record);
        changed = record;
        return;
      }
    });
    // Still empty when the record vanished between the first look and the lock; the loop then
    // moves on to the next scope, and past the last one the "not installed" error is thrown.
    if (changed) return Changed{std::move(*changed), scope};
  }
  throw Error("package " + kelvo_base::debug_quote(query) + " is not installed");
}

}  // namespace

// Gives local paths one stable form, since the identity used to match records is taken from the
// result; npm and git sources pass through unchanged. With `base_dir` /work/app, the path ../tools
// becomes /work/app/../tools, and then /work/tools if that exists and no links are involved.
PackageSource resolve_spec_source(std::string_view spec, const std::optional<fs::path>& base_dir) {
  PackageSource source = kelvo_api::packages::parse_package_spec(spec);
  auto* local = std::get_if<src::LocalPath>(&source.value);
  if (local == nullptr) return source;
  fs::path path;
  // Only the "~/" prefix expands. A bare "~" or "~name/x" takes the other branch and is treated as
  // a relative path.
  if (local->path.rfind("~/", 0) == 0) {
    auto home = kelvo_config::home_dir();
    if (!home) throw Error("cannot resolve `~`: no home directory");
    path = *home / local->path.substr(2);
  } else {
    path = local->path;
  }
  if (!path.is_absolute()) {
    if (base_dir) {
      path = *base_dir / path;
    } else {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) throw Error(kelvo_base::os_error_message(ec.value())).context("resolve relative package path");
      path = cwd / path;
    }
  }
  std::error_code ec;
  // canonical fails for a path that does not exist; the absolute but unresolved path is then kept,
  // so a package whose folder is gone can still be named.
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) path = canonical;
  return PackageSource{src::LocalPath{path_text(path)}};
}

std::optional<std::string> parsed_query_identity(std::string_view query) {
  try {
    // With no base folder, a relative local query is resolved against the current folder, so the
    // same text can name different packages from different places.
    return resolve_spec_source(query, std::nullopt).identity();
  } catch (const std::exception&) {
    // a query that names no source has no identity
    return std::nullopt;
  }
}

std::vector<std::string> resolve_npm_command(const std::optional<std::vector<std::string>>& explicit_command) {
  // An explicit but empty command counts as not given, which ensures that callers get at least one
  // element, the program to run.
  if (explicit_command && !explicit_command->empty()) return *explicit_command;
  try {
    Config config = load_config();
    if (config.packages) {
      kelvo_base::Json table(config.packages->table);
      if (const auto* value = table.find("npm_command");
          value != nullptr && value->is_array() && !value->get_array().empty()) {
        std::vector<std::string> command;
        for (const auto& item : value->get_array()) {
          // One bad element discards the whole setting: ["pnpm", 1] gives {"npm"}, not a command
          // cut short.
          if (!item.is_string()) return {"npm"};
          command.push_back(item.get_string());
        }
        return command;
      }
    }
  } catch (const std::exception&) {
    // an unreadable npm setting falls back to plain npm
  }
  return {"npm"};
}

// The install path wins over the source. An npm or git record without one has no root, hence
// nullopt. The path is returned as recorded, with no check against the store;
// confined_package_root adds that.
std::optional<std::string> package_root(const PackageRecord& record) {
  if (record.install_path) return record.install_path;
  if (const auto* local = std::get_if<src::LocalPath>(&record.source.value)) return local->path;
  return std::nullopt;
}

std::optional<fs::path> confined_package_root(const PackagePaths& paths, PackageScope scope,
                                             const PackageRecord& record) {
  auto root = package_root(record);
  if (!root) return std::nullopt;
  // A local package lives wherever its folder is, outside the store, so the containment check does
  // not apply. A local record that does carry an install path is checked like the others.
  if (std::holds_alternative<src::LocalPath>(record.source.value) && !record.install_path) return fs::path(*root);
  if (!path_is_within(*root, paths.store_root(scope))) return std::nullopt;
  return fs::path(*root);
}

std::vector<ListedPackage> list_packages(const PackagePaths& paths) {
  std::vector<ListedPackage> out;
  // Filled completely before the user records are read, because shadowing is decided by looking up
  // each user identity in it. Without a workspace it stays empty and nothing is shadowed.
  std::set<std::string> project_identities;
  if (paths.workspace) {
    for (auto& record : load_settings(paths.settings_path(PackageScope::Project)).packages) {
      project_identities.insert(record.identity.text);
      out.push_back(ListedPackage{std::move(record), false});
    }
  }
  for (auto& record : load_settings(paths.settings_path(PackageScope::User)).packages) {
    // Worked out before the record is moved from on the next line. Only the identity counts: a
    // disabled project record shadows the user's one too.
    bool shadowed = project_identities.count(record.identity.text) > 0;
    out.push_back(ListedPackage{std::move(record), shadowed});
  }
  return out;
}

PackageRecord remove_package(const PackagePaths& paths, PackageScope scope, std::string_view query) {
  fs::path file = paths.settings_path(scope);
  auto identity = parsed_query_identity(query);
  std::string missing = "package " + kelvo_base::debug_quote(query) + " is not installed in " +
                        std::string(kelvo_api::packages::to_string(scope)) + " scope";
  // This look without the lock lets a miss throw before update_settings is entered.
  PackagesSettings peek = load_settings(file);
  if (std::none_of(peek.packages.begin(), peek.packages.end(),
                   [&](const PackageRecord& r) { return record_matches(r, query, identity); })) {
    throw Error(missing);
  }
  PackageRecord removed = update_settings(file, [&](PackagesSettings& settings) {
    auto it = std::find_if(settings.packages.begin(), settings.packages.end(),
                           [&](const PackageRecord& r) { return record_matches(r, query, identity); });
    // Another process may have removed the record since the first look, so the search under the
    // lock can miss as well.
    if (it == settings.packages.end()) throw Error(missing);
    // Copied out first, because erase invalidates the iterator and the caller still needs the
    // install path.
    PackageRecord record = *it;
    settings.packages.erase(it);
    return record;
  });
  // Runs after the record has left the settings. Local packages installed from a folder have no
  // install path, so the user's own folder is left alone.
  if (removed.install_path) {
    // A hand-edited path pointing out of the store is never deleted.
    fs::path install(*removed.install_path);
    fs::path store = paths.store_root(scope);
    std::error_code ec;
    // path_is_within excludes the store root itself, so a path equal to the store does not delete
    // every package in it. symlink_status examines a link rather than its target, and a folder
    // already gone is not an error.
    if (path_is_within(install, store) && fs::exists(fs::symlink_status(install, ec))) {
      fs::remove_all(install, ec);
      if (ec) {
        throw Error(kelvo_base::os_error_message(ec.value())).context("delete package store " + *removed.install_path);
      }
    }
  }
  return removed;
}

// Replaces the filters as a whole; nothing of the earlier ones is merged in.
PackageRecord set_filters(const PackagePaths& paths, std::string_view query, PackageResourceFilters filters) {
  return change_one(paths, query, [&](PackageRecord& record) { record.filters = filters; }).record;
}

PackageRecord approve_extensions(const PackagePaths& paths, std::string_view query, bool approved) {
  if (paths.workspace) {
    // A project package's approval is this user's decision, for the content
    // on disk now, kept in the user's data folder: the committed file stays
    // byte for byte (its field launches nothing).
    auto identity = parsed_query_identity(query);
    for (PackageRecord& record : load_settings(paths.settings_path(PackageScope::Project)).packages) {
      if (!record_matches(record, query, identity)) continue;
      std::optional<std::string> hash;
      // Without a root, as without a readable one, `hash` stays nullopt and is passed on like
      // that.
      if (auto root = package_root(record)) {
        try {
          hash = content_hash(*root);
        } catch (const Error&) {
          // a package whose content cannot be hashed matches no trust
        }
      }
      // Read first so that the script permission already given for this content survives: saving
      // writes both flags together, and approving extensions must not change the other one. With
      // no earlier trust it becomes false.
      auto before = project_trust(paths, record, hash);
      save_project_trust(paths, record, hash, PackageTrust{approved, before && before->allow_scripts});
      // Alters only the loaded copy, so that the caller sees the new state; settings are not saved
      // on this path.
      record.extensions_approved = approved;
      return record;
    }
  }
  // Reached without a workspace or when no project record matched; here the approval is stored in
  // the record itself.
  return change_one(paths, query, [&](PackageRecord& record) { record.extensions_approved = approved; }).record;
}

PackageRecord set_package_enabled(const PackagePaths& paths, std::string_view query, bool enabled) {
  return change_one(paths, query, [&](PackageRecord& record) { record.enabled = enabled; }).record;
}

PackageRecord set_resource_enabled(const PackagePaths& paths, std::string_view resource_id, bool enabled) {
  // The package is found through the package part of the resource id, while the list keeps full
  // resource ids.
  auto parsed = kelvo_api::packages::parse_package_resource_id(resource_id);
  std::string id(resource_id);
  return change_one(paths, parsed.package_id, [&](PackageRecord& record) {
    auto& list = record.disabled_resources;
    // Keeps the list sorted and free of repeats: disabling "b" in {"a", "c"} gives {"a", "b",
    // "c"}, and doing it again changes nothing. Enabling erases each occurrence, and an id not in
    // the list is no error.
    if (enabled) {
      std::erase(list, id);
    } else if (std::find(list.begin(), list.end(), id) == list.end()) {
      list.push_back(id);
      std::sort(list.begin(), list.end());
    }
  }).record;
}

// Runs in a fixed order: resolve the source, fetch it unless local, read the manifest, hash the
// content, write the record, save trust, enumerate resources. The manifest and hash need the
// fetched files, and the lock is taken only after the slow fetch.
InstalledPackage install_package(const PackagePaths& paths, PackageScope scope, std::string_view spec,
                                 const InstallOptions& options) {
  PackageSource source = resolve_spec_source(spec, options.base_dir);
  std::string identity = source.identity();
  fs::path settings_file = paths.settings_path(scope);
  // A settings file that cannot be read fails before anything is fetched.
  (void)load_settings(settings_file);
  std::vector<std::string> npm_command = resolve_npm_command(options.npm_command);

  InstalledPackage installed;
  fs::path root;
  std::optional<std::string> install_path;
  std::optional<std::string> resolved;
  if (const auto* local = std::get_if<src::LocalPath>(&source.value)) {
    root = local->path;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      throw Error("local package path " + local->path + " does not exist or is not a directory");
    }
  } else {
    // The optional is dereferenced unchecked; this branch sees only npm and git sources.
    root = *paths.store_path(scope, source);
    FetchResult fetched;
    if (const auto* git = std::get_if<src::Git>(&source.value)) {
      fetched = git_fetch_into_store(git->url, git->ref_name, root, npm_command, options.allow_scripts);
    } else {
      const auto& npm = std::get<src::Npm>(source.value);
      fetched = npm_fetch_into_store(npm_command, npm.name, npm.version, options.allow_scripts, root);
    }
    installed.diagnostics = std::move(fetched.diagnostics);
    resolved = std::move(fetched.resolved);
    install_path = path_text(root);
  }

  LoadedPackageManifest manifest = load_package_manifest(root, source);
  installed.diagnostics.insert(installed.diagnostics.end(), manifest.diagnostics.begin(), manifest.diagnostics.end());

  std::string content;
  try {
    // Hashes what is on disk after the fetch, and for local packages the folder in place, so the
    // record describes the content as installed.
    content = content_hash(root);
  } catch (const Error& e) {
    throw Error(e).context("hash package contents at " + path_text(root));
  }

  std::string scope_name(kelvo_api::packages::to_string(scope));
  std::optional<PackageTrust> previous_trust;
  PackageRecord record = update_settings(settings_file, [&](PackagesSettings& settings) {
    // Checked again under the lock: another install may have landed since.
    for (const auto& other : settings.packages) {
      // An id belongs to one source per scope. If "tools" came from npm, a git package also
      // calling itself "tools" is refused, while the same identity passes and counts as a
      // reinstall.
      if (other.package_id == manifest.id && other.identity.text != identity) {
        throw Error("package id " + kelvo_base::debug_quote(manifest.id) + " is already used by " +
                    other.identity.text + " in " + scope_name + " scope; remove it first with `kelvo remove " +
                    other.source.spec() + "`");
      }
    }
    // Points into settings.packages, so everything needed from it must be read before upsert
    // changes that vector.
    const PackageRecord* previous = nullptr;
    for (const auto& other : settings.packages) {
      if (other.identity.text == identity) {
        previous = &other;
        break;
      }
    }
    PackageRecord fresh;
    fresh.package_id = manifest.id;
    fresh.identity = kelvo_api::packages::PackageIdentity(identity);
    fresh.source = source;
    fresh.scope = scope;
    fresh.install_path = install_path;
    fresh.resolved = resolved;
    // A new package starts enabled; a reinstall keeps the user's choice, so a disabled one stays
    // disabled. The disabled resources below carry over likewise, but script permission and
    // filters come from this call's options.
    fresh.enabled = previous == nullptr || previous->enabled;
    fresh.allow_scripts = options.allow_scripts;
    fresh.extensions_approved = previous != nullptr && previous->extensions_approved;
    fresh.installed_at = kelvo_base::DateTime::now_utc();
    fresh.content_hash = content;
    fresh.filters = options.filters;
    if (previous != nullptr) fresh.disabled_resources = previous->disabled_resources;
    if (previous != nullptr && scope == PackageScope::Project) {
      // Looked up with the hash of the earlier record, since the new content may hash differently,
      // and before upsert replaces that record.
      previous_trust = project_trust(paths, *previous, previous->content_hash);
    }
    settings.upsert(fresh);
    return fresh;
  });
  if (scope == PackageScope::Project) {
    // This user's own install: what it allowed holds for what it fetched.
    save_project_trust(paths, record, content,
                       PackageTrust{previous_trust && previous_trust->extensions_approved, options.allow_scripts});
  }

  // Uses the saved record, so filters and carried-over disabled resources take part; it must come
  // before the record is moved into the result.
  EnumeratedResources resources = enumerate_resources(root, manifest, record);
  installed.diagnostics.insert(installed.diagnostics.end(), resources.diagnostics.begin(),
                               resources.diagnostics.end());
  installed.resources = std::move(resources.resources);
  installed.record = std::move(record);
  return installed;
}

}  // namespace kelvo_config::packages
