/*
 * Walks a package folder once and matches the manifest's entries against the sorted listing to
 * build the package's resources. Skills are folders holding a SKILL.md, commands and themes are
 * files directly inside a matched folder, and extensions are TOML manifests that are also read and
 * checked here. Matches pass through a Collector, which applies the record's filters and sets the
 * enabled flag. Problems become diagnostics instead of exceptions, and the result is finally
 * sorted and freed of duplicates.
 */
#include "kelvo_config/packages/resources.hpp"

#include <algorithm>
#include <set>

#include "kelvo_api/process_extension.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/toml_read.hpp"
#include "kelvo_config/toml_parse.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_api::packages::glob_match;
using kelvo_api::packages::PackageResource;
using kelvo_api::packages::PackageResourceKind;

namespace {

struct Walk {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

// Appends to `out` depth first, with paths relative to the package root and "/" as separator. The
// order is whatever the file system yields, so callers must sort before searching.
void walk_into(const fs::path& dir, const std::string& prefix, Walk& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // A failed increment turns the iterator into the end iterator, which ends this folder's listing
  // but keeps what was found so far.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = kelvo_base::from_utf8_lossy(it->path().filename().native());
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    std::error_code type_error;
    // Looks at the link itself and not its target, so a link is neither file nor folder here and
    // cannot lead the recursion into a cycle.
    auto status = it->symlink_status(type_error);
    if (type_error) continue;
    if (fs::is_regular_file(status)) {
      out.files.push_back(relative);
    } else if (fs::is_directory(status)) {
      if (name == "node_modules" || name == ".git") continue;
      out.folders.push_back(relative);
      walk_into(it->path(), relative, out);
    }
  }
}

std::string parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}
std::string last_segment(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Entries with "*" take every listed path they match whose parent they do not
// also match; plain entries name one listed path.
std::vector<std::string> matched(const std::string& entry, const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  if (entry.find('*') == std::string::npos) {
    if (std::binary_search(listed.begin(), listed.end(), entry)) out.push_back(entry);
    return out;
  }
  for (const auto& path : listed) {
    if (!glob_match(entry, path)) continue;
    // When a pattern matches both "themes/a" and "themes/a/b", just "themes/a" is taken, since the
    // nested path is already covered by its parent.
    if (path.find('/') != std::string::npos && glob_match(entry, parent_of(path))) continue;
    out.push_back(path);
  }
  return out;
}

// Turns matches into PackageResource values for one record. It keeps a reference to that record,
// which must outlive it.
class Collector {
 public:
  Collector(const kelvo_api::packages::PackageRecord& record) : record_(record) {}

  void add(PackageResourceKind kind, std::string path, std::string name, bool requires_approval) {
    // A filtered resource is left out altogether, whereas one named in disabled_resources is still
    // listed, with enabled set to false.
    if (!record_.filters.allows(kind, path)) return;
    PackageResource resource;
    resource.package_id = record_.package_id;
    resource.kind = kind;
    resource.path = std::move(path);
    resource.name = std::move(name);
    resource.requires_approval = requires_approval;
    // Taken once the package id, kind, path and name are filled in; disabled_resources is compared
    // against this id. A disabled record turns off its resources whatever that list says.
    std::string id = resource.id();
    resource.enabled = record_.enabled && std::find(record_.disabled_resources.begin(),
                                                    record_.disabled_resources.end(), id) ==
                                              record_.disabled_resources.end();
    resources.push_back(std::move(resource));
  }

  std::vector<PackageResource> resources;

 private:
  const kelvo_api::packages::PackageRecord& record_;
};

// Adds the files with the given extension that lie directly in a folder matched by an entry. With
// "commands" and "md", "commands/review.md" is taken but "commands/old/review.md" is not.
void enumerate_dir_files(PackageResourceKind kind, const std::vector<std::string>& entries, std::string_view extension,
                         const Walk& walk, Collector& collector, std::vector<std::string>& diagnostics) {
  std::string suffix = "." + std::string(extension);
  for (const auto& raw : entries) {
    std::string entry = normalize_entry(raw);
    if (entry.empty()) continue;
    bool any = false;
    for (const auto& folder : matched(entry, walk.folders)) {
      std::string prefix = folder + "/";
      for (const auto& file : walk.files) {
        if (file.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = file.substr(prefix.size());
        if (rest.find('/') != std::string::npos || rest.size() < suffix.size() ||
            rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) {
          continue;
        }
        // Set before the collector filters, so an entry whose files are all filtered out still
        // counts as matched and gives no diagnostic.
        any = true;
        std::string name = rest;
        // Strips repeated suffixes too: "review.md.md" is named "review".
        while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          name.resize(name.size() - suffix.size());
        }
        collector.add(kind, file, std::move(name), false);
      }
    }
    if (!any) {
      diagnostics.push_back(std::string(kelvo_api::packages::to_string(kind)) + " entry " +
                            kelvo_base::debug_quote(raw) + " matched no `." + std::string(extension) + "` files");
    }
  }
}

}  // namespace

// " ./themes/ " becomes "themes". An entry such as "./" ends up empty, and the enumeration skips
// empty entries without a diagnostic.
std::string normalize_entry(std::string_view entry) {
  std::string_view text = kelvo_base::trim(entry);
  while (text.substr(0, 2) == "./") text.remove_prefix(2);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

EnumeratedResources enumerate_resources(const fs::path& root, const LoadedPackageManifest& manifest,
                                        const kelvo_api::packages::PackageRecord& record) {
  Walk walk;
  walk_into(root, "", walk);
  // matched() relies on this order for its binary search, and it makes the order of diagnostics
  // independent of the file system.
  std::sort(walk.files.begin(), walk.files.end());
  std::sort(walk.folders.begin(), walk.folders.end());

  EnumeratedResources out;
  Collector collector(record);

  std::vector<std::string> skill_folders;
  for (const auto& file : walk.files) {
    if (file == "SKILL.md") {
      skill_folders.emplace_back();
    } else if (file.size() > 9 && file.compare(file.size() - 9, 9, "/SKILL.md") == 0) {
      skill_folders.push_back(file.substr(0, file.size() - 9));
    }
  }
  for (const auto& raw : manifest.entries.skills) {
    std::string entry = normalize_entry(raw);
    if (entry.empty()) continue;
    bool any = false;
    std::set<std::string> taken;
    for (const auto& candidate : skill_folders) {
      // Skills use glob_match directly and not matched(), so a skill folder nested below another
      // matching one is still taken.
      if (candidate.empty() || !glob_match(entry, candidate)) continue;
      any = true;
      if (!taken.insert(candidate).second) continue;
      collector.add(PackageResourceKind::Skill, candidate, last_segment(candidate), false);
    }
    if (!any) {
      out.diagnostics.push_back("skills entry " + kelvo_base::debug_quote(raw) +
                                " matched no directories containing SKILL.md");
    }
  }
  enumerate_dir_files(PackageResourceKind::Command, manifest.entries.commands, "md", walk, collector, out.diagnostics);
  enumerate_dir_files(PackageResourceKind::Theme, manifest.entries.themes, "css", walk, collector, out.diagnostics);

  for (const auto& raw : manifest.entries.extensions) {
    std::string entry = normalize_entry(raw);
    if (entry.empty()) continue;
    auto files = matched(entry, walk.files);
    if (files.empty()) {
      out.diagnostics.push_back("extensions entry " + kelvo_base::debug_quote(raw) + " matched no manifest files");
      continue;
    }
    for (const auto& file : files) {
      fs::path full = root / file;
      std::string full_text = kelvo_base::from_utf8_lossy(full.native());
      kelvo_api::process_extension::ProcessExtensionManifest parsed;
      // The inner handlers add the step and the full path to the message; the outer one turns it
      // into a diagnostic, so one broken extension does not stop the others.
      try {
        std::string text;
        try {
          text = kelvo_base::read_required_regular_file(full, kelvo_base::kMaxHandWrittenFileBytes);
        } catch (const kelvo_base::Error& e) {
          throw kelvo_base::Error("read " + full_text + ": " + e.what());
        }
        try {
          toml::table document = parse_toml(text);
          parsed = kelvo_base::from_json<kelvo_api::process_extension::ProcessExtensionManifest>(detail::to_json_value(document));
        } catch (const toml::parse_error& e) {
          throw kelvo_base::Error("parse " + full_text + ": " + std::string(e.description()));
        } catch (const std::exception& e) {
          throw kelvo_base::Error("parse " + full_text + ": " + e.what());
        }
      } catch (const kelvo_base::Error& e) {
        out.diagnostics.push_back("skipped extension " + file + ": " + e.what());
        continue;
      }
      // A manifest can parse and still have nothing to start; such an extension is reported and
      // left out of the resources.
      if (!parsed.launch || kelvo_base::trim(parsed.launch->command).empty()) {
        out.diagnostics.push_back("skipped extension " + file +
                                  ": package extensions must declare a `[launch]` section with a non-empty command");
        continue;
      }
      // Extensions are the one kind marked as requiring approval, since they name a command to
      // run. Their name is the id from the manifest and not the file name.
      collector.add(PackageResourceKind::Extension, file, parsed.id, true);
    }
  }

  auto& resources = collector.resources;
  // Overlapping entries can add the same path twice. Sorting by kind and path puts such copies
  // side by side, which std::unique needs, and the stable sort keeps the one added first.
  std::stable_sort(resources.begin(), resources.end(), [](const PackageResource& a, const PackageResource& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.path < b.path;
  });
  resources.erase(std::unique(resources.begin(), resources.end(),
                              [](const PackageResource& a, const PackageResource& b) {
                                return a.kind == b.kind && a.path == b.path;
                              }),
                  resources.end());
  out.resources = std::move(resources);
  return out;
}

}  // namespace kelvo_config::packages
