/*
 * Gathers the packages in effect for a workspace and derives from them the folders and process
 * extensions the rest of the program uses. enabled_package_resources merges project, user and
 * ephemeral packages, with the first record of an identity winning, and takes a snapshot of each
 * usable one. The functions after it build on that call and read the disk anew each time, so
 * results are not cached between them. They use the snapshots and drop the accompanying
 * diagnostics. Extensions pass a further approval check before they are turned into
 * configurations.
 */
#include "kelvo_config/packages/snapshot.hpp"

#include <iostream>
#include <set>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/detail/toml_read.hpp"
#include "kelvo_config/packages/fsutil.hpp"
#include "kelvo_config/packages/ops.hpp"
#include "kelvo_config/packages/resources.hpp"
#include "kelvo_config/packages/settings.hpp"
#include "kelvo_config/packages/trust.hpp"
#include "kelvo_config/toml_parse.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_api::packages::PackageRecord;
using kelvo_api::packages::PackageResourceKind;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;

// Follows links, and treats an error such as a missing path as "not a folder" instead of throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// `root` must be an existing package folder; an Error from loading the manifest goes to the
// caller. The diagnostics of the enumeration are not kept.
PackageSnapshot snapshot_package(const PackageRecord& record, const fs::path& root) {
  LoadedPackageManifest manifest = load_package_manifest(root, record.source);
  PackageSnapshot snapshot;
  snapshot.record = record;
  // Filled in before the enumeration, because resources copy the package id from this record.
  // Ephemeral records arrive without one.
  if (snapshot.record.package_id.empty()) snapshot.record.package_id = manifest.id;
  snapshot.resources = enumerate_resources(root, manifest, snapshot.record).resources;
  snapshot.root = root;
  snapshot.id = manifest.id;
  snapshot.name = manifest.name;
  snapshot.version = manifest.version;
  snapshot.description = manifest.description;
  // Moved last, since enumerate_resources above still reads the manifest's entries.
  snapshot.entries = std::move(manifest.entries);
  return snapshot;
}

std::pair<std::vector<PackageSnapshot>, std::vector<std::string>> enabled_package_resources(
    const PackagePaths& paths) {
  std::vector<PackageSnapshot> snapshots;
  std::vector<std::string> diagnostics;
  // Identities seen so far, shared by the settings files and the ephemeral roots below.
  std::set<std::string> taken;
  std::vector<PackageRecord> records;
  std::vector<PackageScope> scopes;
  // Project comes first so that its record hides a user record of the same identity.
  if (paths.workspace) scopes.push_back(PackageScope::Project);
  scopes.push_back(PackageScope::User);
  for (PackageScope scope : scopes) {
    try {
      for (auto& record : load_settings(paths.settings_path(scope)).packages) {
        // Done before the enabled check further down, so a package disabled in the project also
        // hides the user's enabled one.
        if (!taken.insert(record.identity.text).second) continue;
        // The file a record was found in decides its scope, whatever it says.
        record.scope = scope;
        records.push_back(std::move(record));
      }
    } catch (const Error& e) {
      diagnostics.push_back(e.format_chain());
    }
  }
  for (const auto& record : records) {
    if (!record.enabled) continue;
    // A record without a package root is skipped silently, unlike the failures below, which leave
    // a diagnostic.
    if (!package_root(record)) continue;
    std::optional<fs::path> root;
    try {
      // Resolved against the record's scope, which was set above from the file it came from. An
      // empty result means the recorded path is not accepted as a root, and the package is
      // skipped.
      root = confined_package_root(paths, record.scope, record);
    } catch (const Error& e) {
      diagnostics.push_back(e.format_chain());
      continue;
    }
    if (!root) {
      diagnostics.push_back("package " + record.package_id + " install path " + *package_root(record) +
                            " lies outside the package store; reinstall it");
      continue;
    }
    if (!is_dir(*root)) {
      diagnostics.push_back("package " + record.package_id + " root " + path_text(*root) +
                            " is missing; run `kelvo packages sync` or reinstall");
      continue;
    }
    // A package that cannot be loaded becomes a diagnostic, and the loop goes on with the next.
    try {
      snapshots.push_back(snapshot_package(record, *root));
    } catch (const Error& e) {
      diagnostics.push_back(e.format_chain());
    }
  }
  for (const auto& given : paths.ephemeral_roots) {
    std::error_code ec;
    // Resolves links and relative parts, so two spellings of one folder get the same path and thus
    // the same identity. If that fails, the given path is kept for the message below.
    fs::path root = fs::canonical(given, ec);
    if (ec) root = given;
    if (!is_dir(root)) {
      diagnostics.push_back("ephemeral package root " + path_text(root) + " does not exist");
      continue;
    }
    PackageRecord record;
    record.source = PackageSource{kelvo_api::packages::source::LocalPath{path_text(root)}};
    record.identity = kelvo_api::packages::PackageIdentity::of(record.source);
    // An ephemeral root whose identity already occurs in a settings file is dropped in favour of
    // that record, even if the record is disabled.
    if (!taken.insert(record.identity.text).second) continue;
    record.scope = PackageScope::Project;
    record.enabled = true;
    // Ephemeral packages take their approval from the environment setting. They carry project
    // scope, but the `ephemeral` flag set below exempts them from the trust lookup in
    // package_process_extensions.
    record.extensions_approved = paths.approve_ephemeral;
    record.installed_at = kelvo_base::DateTime::now_utc();
    try {
      snapshots.push_back(snapshot_package(record, root));
      // Reached only if the snapshot was added; a throw from snapshot_package skips it, so back()
      // is the new element.
      snapshots.back().ephemeral = true;
    } catch (const Error& e) {
      diagnostics.push_back(e.format_chain());
    }
  }
  return {std::move(snapshots), std::move(diagnostics)};
}

// Lists the folders named by plain manifest entries that hold at least one enabled resource of
// `kind`. An entry listed twice in the manifest gives its folder twice.
std::vector<DeclaredDir> declared_dirs_with_enabled_resources(const PackagePaths& paths, PackageResourceKind kind) {
  std::vector<DeclaredDir> out;
  // Binding the loop to the `first` member keeps the whole returned pair alive until the loop
  // ends.
  for (const auto& snapshot : enabled_package_resources(paths).first) {
    const auto& entries = kind == PackageResourceKind::Skill     ? snapshot.entries.skills
                          : kind == PackageResourceKind::Command ? snapshot.entries.commands
                          : kind == PackageResourceKind::Theme   ? snapshot.entries.themes
                                                                 : std::vector<std::string>{};
    for (const auto& raw : entries) {
      std::string entry = normalize_entry(raw);
      // A pattern does not name one folder, so it has no declared folder to return, though its
      // matches remain in the snapshot's resources.
      if (entry.empty() || entry.find('*') != std::string::npos) continue;
      fs::path dir = snapshot.root / entry;
      if (!is_dir(dir)) continue;
      for (const auto& resource : snapshot.resources) {
        if (resource.kind != kind || !resource.enabled) continue;
        // Equality covers a skill, whose path is the folder itself. The added "/" keeps "themes"
        // from claiming "themes-old/dark.css".
        if (resource.path == entry || resource.path.rfind(entry + "/", 0) == 0) {
          out.push_back(DeclaredDir{snapshot.record.package_id, dir, entry});
          // One enabled resource is enough, and stopping here keeps the entry from being added
          // once per resource.
          break;
        }
      }
    }
  }
  return out;
}

std::vector<fs::path> package_theme_dirs(const PackagePaths& paths) {
  std::vector<fs::path> out;
  for (auto& d : declared_dirs_with_enabled_resources(paths, PackageResourceKind::Theme)) out.push_back(d.dir);
  return out;
}

std::vector<std::pair<std::string, fs::path>> package_command_dirs(const PackagePaths& paths) {
  std::vector<std::pair<std::string, fs::path>> out;
  for (auto& d : declared_dirs_with_enabled_resources(paths, PackageResourceKind::Command)) {
    out.emplace_back(d.package_id, d.dir);
  }
  return out;
}

std::vector<std::tuple<std::string, fs::path, std::string>> package_skill_roots(const PackagePaths& paths) {
  std::vector<std::tuple<std::string, fs::path, std::string>> out;
  for (auto& d : declared_dirs_with_enabled_resources(paths, PackageResourceKind::Skill)) {
    out.emplace_back(d.package_id, d.dir, "package://" + d.package_id + "/" + d.entry);
  }
  return out;
}

// Returns launch configurations for the enabled extensions of approved packages. Packages without
// an enabled extension are passed over early, which spares them the content hash.
std::vector<kelvo_api::process_extension::ProcessExtensionConfig> package_process_extensions(
    const PackagePaths& paths) {
  std::vector<kelvo_api::process_extension::ProcessExtensionConfig> out;
  for (const auto& snapshot : enabled_package_resources(paths).first) {
    bool approved = snapshot.record.extensions_approved;
    bool has_extensions = false;
    for (const auto& r : snapshot.resources) has_extensions |= r.kind == PackageResourceKind::Extension && r.enabled;
    if (!has_extensions) continue;
    // For an installed project package the record's own extensions_approved is replaced by the
    // answer from project_trust, which is asked with a hash of the current content. User and
    // ephemeral packages keep the flag from their record.
    if (snapshot.record.scope == PackageScope::Project && !snapshot.ephemeral) {
      std::optional<std::string> hash;
      try {
        hash = content_hash(snapshot.root);
      } catch (const Error&) {
        // a package whose content cannot be hashed matches no trust
      }
      auto trust = project_trust(paths, snapshot.record, hash);
      approved = trust && trust->extensions_approved;
    }
    if (!approved) continue;
    for (const auto& resource : snapshot.resources) {
      if (resource.kind != PackageResourceKind::Extension || !resource.enabled) continue;
      fs::path manifest_path = snapshot.root / resource.path;
      kelvo_api::process_extension::ProcessExtensionManifest manifest;
      // The manifest is read again because the snapshot keeps just its path and id. It may have
      // changed since the enumeration, so failures are handled again; with no diagnostics in the
      // return value, they go to stderr.
      try {
        toml::table document = parse_toml(
            kelvo_base::read_required_regular_file(manifest_path, kelvo_base::kMaxHandWrittenFileBytes));
        manifest = kelvo_base::from_json<kelvo_api::process_extension::ProcessExtensionManifest>(
            detail::to_json_value(document));
      } catch (const std::exception& error) {
        std::cerr << "kelvo: skipped the extension manifest " << manifest_path.string() << ": "
                  << kelvo_base::error_chain_text(error) << '\n';
        continue;
      }
      // Also checked during the enumeration, but repeated for this fresh read, as the fields below
      // are taken from `launch`.
      if (!manifest.launch) continue;
      fs::path base = manifest_path.has_parent_path() ? manifest_path.parent_path() : snapshot.root;
      fs::path cwd = base;
      if (manifest.launch->cwd) {
        // A relative cwd is resolved against the manifest's folder, not the package root: "bin" in
        // ext/lint/tool.toml gives <root>/ext/lint/bin. Without a cwd the manifest's folder is
        // used.
        fs::path given(*manifest.launch->cwd);
        cwd = given.is_absolute() ? given : base / given;
      }
      kelvo_api::process_extension::ProcessExtensionConfig config;
      config.id = manifest.id;
      config.enabled = true;
      config.command = manifest.launch->command;
      config.args = manifest.launch->args;
      config.env = manifest.launch->env;
      config.cwd = path_text(cwd);
      config.manifest = path_text(manifest_path);
      // Ten seconds when the manifest sets no timeout.
      config.startup_timeout_ms = manifest.launch->startup_timeout_ms.value_or(10000);
      config.event_filter.kinds = manifest.launch->event_filter_kinds;
      out.push_back(std::move(config));
    }
  }
  return out;
}

}  // namespace kelvo_config::packages
