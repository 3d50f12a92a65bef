// `kelvo install`, `kelvo remove`, `kelvo update` and `kelvo packages`: the
// package table and resource views, enable/disable, approve/revoke,
// resource filters and the project sync, over the package operations.
#include "kelvo_cli/commands/packages.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_process_host/host.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/packages/manifest.hpp"
#include "kelvo_config/packages/ops.hpp"
#include "kelvo_config/packages/resources.hpp"
#include "kelvo_config/packages/snapshot.hpp"
#include "kelvo_config/packages/trust.hpp"
#include "kelvo_config/packages/update.hpp"

namespace kelvo::commands {

// These usage texts double as error messages. The install and remove runners throw theirs when no
// target was given, and read_package_words throws the one it is handed on a second positional word
// or appends it to an unknown-flag error.
const std::string_view kInstallUsage = "usage: kelvo install <spec> [-l|--local] [--allow-scripts]";
const std::string_view kRemoveUsage = "usage: kelvo remove <spec-or-id> [-l|--local]";
const std::string_view kUpdateUsage = "usage: kelvo update [<spec-or-id>] [--packages-only]";

namespace {

namespace fs = std::filesystem;
namespace pkg = kelvo_config::packages;
namespace api_pkg = kelvo_api::packages;
using kelvo_base::Error;

constexpr std::string_view kPackagesUsage =
    "usage: kelvo packages <list|resources|enable|disable|approve|revoke|filter|sync|init|help>";
constexpr std::string_view kFilterUsage =
    "usage: kelvo packages filter <package-id> <extensions|skills|commands|themes> [--clear|--none|<pattern>...]";
// Thrown by install and remove when -l is given but the paths hold no workspace, which is checked
// before any package operation starts.
constexpr std::string_view kNeedsWorkspace = "-l/--local needs a workspace; run from the workspace directory";

// The text ends without a newline; run_packages_with adds one when it prints the help. A line
// added at the end should keep to that, or the output gains a blank line.
constexpr std::string_view kPackagesHelpText =
    "Kelvo packages: installable bundles of process extensions, skills, slash\n"
    "commands, and themes fetched from npm, git, or a local path.\n"
    "\n"
    "usage:\n"
    "  kelvo install <spec> [-l|--local] [--allow-scripts]\n"
    "      Install a package for your user, or into this workspace with -l.\n"
    "      Specs: npm:<name>[@version], git:<url>[@ref], a protocol URL, or a\n"
    "      local path. --allow-scripts permits npm lifecycle scripts.\n"
    "  kelvo remove <spec-or-id> [-l|--local]\n"
    "      Remove an installed package (user scope, or project scope with -l).\n"
    "  kelvo update [<spec-or-id>] [--packages-only]\n"
    "      Update installed packages in both scopes. Bulk update skips pinned\n"
    "      npm versions. --packages-only is accepted for forward compatibility\n"
    "      and currently behaves identically: binary self-update is not part of\n"
    "      `kelvo update` yet.\n"
    "  kelvo packages [list]\n"
    "      List installed packages from both scopes.\n"
    "  kelvo packages resources <package-id>\n"
    "      List a package's resources with their enabled state and resource ids.\n"
    "  kelvo packages enable|disable <package-id-or-resource-id>\n"
    "      Toggle a whole package, or one resource by id\n"
    "      (<package-id>:<kind>/<name>).\n"
    "  kelvo packages approve|revoke <package-id>\n"
    "      Allow (or forbid) a package's process extensions to launch.\n"
    "  kelvo packages filter <package-id> <kind> [--clear|--none|<pattern>...]\n"
    "      Narrow which resources of one kind load: include globs, !excludes,\n"
    "      +path/-path exact forces. --clear loads all, --none loads nothing.\n"
    "  kelvo packages sync\n"
    "      Materialize missing project-scope package stores (e.g. after cloning\n"
    "      a repo with a committed .kelvo/packages.json).\n"
    "  kelvo packages init <dir>\n"
    "      Scaffold a new package: kelvo.toml, a skill, a command, a theme, and\n"
    "      a Python process extension.\n"
    "  kelvo packages help\n"
    "      Show this help.\n"
    "\n"
    "ephemeral packages (TUI launch):\n"
    "  kelvo -e <spec> [--approve-ephemeral-extensions]\n"
    "      Load packages for this run only without installing them. Repeatable.\n"
    "      Process extensions from ephemeral packages launch only when\n"
    "      --approve-ephemeral-extensions is also passed.";

std::string scope_word(api_pkg::PackageScope scope) { return std::string(api_pkg::to_string(scope)); }

// Whether the record's package extensions may launch: a project record's
// committed flag counts only with this user's own approval of its content.
bool extensions_launch(const pkg::PackagePaths& paths, const api_pkg::PackageRecord& record) {
  // A user-scope record's own flag is enough. For the other scope the flag in the record is never
  // read here, since it can arrive with a checked-out repository.
  if (record.scope == api_pkg::PackageScope::User) return record.extensions_approved;
  // The approval is looked up with the record's current content hash, so the answer is tied to
  // that content and not just to the package id. Without a stored entry the result is false.
  const auto trust = pkg::project_trust(paths, record, record.content_hash);
  return trust && trust->extensions_approved;
}

// What could be read of one package, plus the reasons why anything is absent. An empty resource
// list together with a warning means that the package could not be read, not that it is empty.
struct RecordResources {
  std::vector<api_pkg::PackageResource> resources;
  std::vector<std::string> warnings;
};

std::string error_text(const std::exception& error) { return kelvo_base::error_chain_text(error); }

// Reads a package's resources from disk in three steps: find the root, load the manifest, walk the
// resources. A missing root, a root that is not a directory or a manifest that fails to load ends
// the work early with a warning instead of an exception, so one broken package does not stop
// print_packages_list from showing the others.
RecordResources record_resources(const api_pkg::PackageRecord& record) {
  RecordResources out;
  const std::optional<std::string> root = pkg::package_root(record);
  if (!root) {
    out.warnings.emplace_back("package has no materialized root; run `kelvo packages sync` or reinstall");
    return out;
  }
  std::error_code code;
  // The error_code overload keeps a file system error from throwing; such an error counts as a
  // missing directory and gives the same warning.
  if (!fs::is_directory(*root, code)) {
    out.warnings.push_back("package root " + *root + " is missing; run `kelvo packages sync` or reinstall");
    return out;
  }
  pkg::LoadedPackageManifest manifest;
  try {
    manifest = pkg::load_package_manifest(*root, record.source);
  } catch (const std::exception& error) {
    out.warnings.push_back(error_text(error));
    return out;
  }
  pkg::EnumeratedResources walked = pkg::enumerate_resources(*root, manifest, record);
  // Only the resources are moved out of the walk result; its diagnostics are still needed below,
  // where they follow those of the manifest.
  out.resources = std::move(walked.resources);
  out.warnings = manifest.diagnostics;
  out.warnings.insert(out.warnings.end(), walked.diagnostics.begin(), walked.diagnostics.end());
  return out;
}

// Looks at the kind alone and not at the enabled state, so a package whose extensions are all
// disabled still counts as having some.
bool has_extension(const std::vector<api_pkg::PackageResource>& resources) {
  for (const auto& resource : resources) {
    if (resource.kind == api_pkg::PackageResourceKind::Extension) return true;
  }
  return false;
}

// A source is pinned when its spec fixed an npm version or a git ref; any other kind of source,
// such as a local path, is never pinned. In this code the answer only fills the PINNED column.
// Which packages an update skips comes back from update_packages.
bool is_pinned(const api_pkg::PackageSource& source) {
  if (const auto* npm = std::get_if<api_pkg::source::Npm>(&source.value)) return npm->version.has_value();
  if (const auto* git = std::get_if<api_pkg::source::Git>(&source.value)) return git->ref_name.has_value();
  return false;
}

// Writes one tab-separated row per listed package. Each row reads the package's files again
// through record_resources, so the EXTENSIONS column reflects what is on disk now and not what was
// found at install time.
void print_packages_list(const pkg::PackagePaths& paths, std::string& out) {
  const std::vector<pkg::ListedPackage> listed = pkg::list_packages(paths);
  if (listed.empty()) {
    out += "no packages installed; run `kelvo install <spec>` (see `kelvo packages help`)\n";
    return;
  }
  out += "ID\tSOURCE\tSCOPE\tENABLED\tPINNED\tEXTENSIONS\tPATH\n";
  // Warnings are gathered while the rows are built and written after the last one, so they never
  // break up the table. Each gets its package id in front, because by then the row it belongs to
  // is no longer next to it.
  std::vector<std::string> warnings;
  for (const pkg::ListedPackage& entry : listed) {
    const api_pkg::PackageRecord& record = entry.record;
    const RecordResources found = record_resources(record);
    const std::optional<std::string> root = pkg::package_root(record);
    // Three outcomes: "-" when no extension was found, which includes a package that could not be
    // read, then "approved" or "pending" according to extensions_launch. The approval is looked up
    // only if there is an extension to approve.
    const std::string extensions =
        !has_extension(found.resources) ? "-" : (extensions_launch(paths, record) ? "approved" : "pending");
    out += record.package_id + "\t" + record.source.spec() + "\t" + scope_word(record.scope) + "\t" +
           (record.enabled ? "enabled" : "disabled") + "\t" + (is_pinned(record.source) ? "pinned" : "-") + "\t" +
           extensions + "\t" + root.value_or("-") + (entry.shadowed_by_project ? "\t[shadowed by project]" : "") + "\n";
    for (const std::string& warning : found.warnings) warnings.push_back(record.package_id + ": " + warning);
  }
  for (const std::string& warning : warnings) out += "warning: " + warning + "\n";
}

// The first listed package (project scope first) that the query names by
// id, by install spec or by identity.
api_pkg::PackageRecord find_package_record(const pkg::PackagePaths& paths, const std::string& query) {
  // Stays empty when the query does not parse as a spec. Comparing identities lets a query match
  // even when it is not spelled like the stored spec, as long as both come down to the same
  // identity.
  std::optional<std::string> identity;
  try {
    identity = api_pkg::parse_package_spec(query).identity();
  } catch (const std::exception&) {
    // Not a spec: only ids and specs as written can match.
  }
  for (const pkg::ListedPackage& entry : pkg::list_packages(paths)) {
    const api_pkg::PackageRecord& record = entry.record;
    if (record.package_id == query || record.source.spec() == query ||
        (identity && record.identity.str() == *identity)) {
      return record;
    }
  }
  throw Error("package " + kelvo_base::debug_quote(query) + " is not installed");
}

// Accepts whatever find_package_record accepts and throws if nothing matches. The first column is
// the full resource id, which can be passed as it stands to `kelvo packages enable` or `disable`.
// filter_packages also ends with this view to show the effect of a new filter.
void print_package_resources(const pkg::PackagePaths& paths, const std::string& query, std::string& out) {
  const api_pkg::PackageRecord record = find_package_record(paths, query);
  const RecordResources found = record_resources(record);
  if (found.resources.empty()) out += record.package_id + " declares no resources\n";
  for (const auto& resource : found.resources) {
    out += resource.id() + "\t" + (resource.enabled ? "enabled" : "disabled") + "\t" +
           std::string(api_pkg::to_string(resource.kind)) + "\t" + resource.path + "\n";
  }
  for (const std::string& warning : found.warnings) out += "warning: " + warning + "\n";
}

bool is_flag_word(const std::string& word) { return word.size() >= 2 && word.starts_with("--"); }

// One command serves both packages and single resources. Whether the target parses as a resource
// id decides which operation runs; a failed parse is the normal path for a package id and not an
// error.
void toggle_packages(const pkg::PackagePaths& paths, const std::string* target, bool enable, std::string& out) {
  const std::string verb = enable ? "enable" : "disable";
  if (target == nullptr) throw Error("usage: kelvo packages " + verb + " <package-id-or-resource-id>");
  bool resource = false;
  // The try block holds the parse alone. If the set calls below were inside it, their failures
  // would be swallowed here instead of reaching the user.
  try {
    (void)api_pkg::parse_package_resource_id(*target);
    resource = true;
  } catch (const std::exception&) {
    // A plain package id (or spec).
  }
  const api_pkg::PackageRecord record = resource ? pkg::set_resource_enabled(paths, *target, enable)
                                                 : pkg::set_package_enabled(paths, *target, enable);
  // Adding "d" turns the verb into its past form: "enable" gives "enabled", "disable" gives
  // "disabled". Another verb would have to fit the same pattern.
  out += verb + "d " + *target + " (" + scope_word(record.scope) + " scope)\n";
}

// Whether the extension's manifest lies inside the package's root,
// compared by whole path components.
bool extension_belongs(const kelvo_api::process_extension::ProcessExtensionConfig& extension,
                       const api_pkg::PackageRecord& record) {
  // A plain text prefix test would be wrong here: "/p/foo" is a prefix of "/p/foobar/kelvo.toml".
  // By components, "foo" and "foobar" differ and the result is false, while
  // "/p/foo/ext/kelvo.toml" matches "/", "p" and "foo" and gives true. The paths are compared as
  // written; symbolic links and ".." are not resolved.
  const std::optional<std::string> root = pkg::package_root(record);
  if (!root) return false;
  const fs::path base(*root);
  const fs::path manifest(extension.manifest);
  auto b = base.begin();
  auto m = manifest.begin();
  for (; b != base.end(); ++b, ++m) {
    if (b->empty()) continue;  // a trailing separator
    if (m == manifest.end() || *b != *m) return false;
  }
  return true;
}

// Changes the approval first and then, when approving, prints the command line of each extension
// that can now launch, so that the user sees what was allowed. Revoking returns early, as there is
// nothing to list.
void approve_packages(const pkg::PackagePaths& paths, const std::string* id, bool approved, std::string& out) {
  const std::string verb = approved ? "approve" : "revoke";
  if (id == nullptr) throw Error("usage: kelvo packages " + verb + " <package-id>");
  const api_pkg::PackageRecord record = pkg::approve_extensions(paths, *id, approved);
  if (!approved) {
    out += "revoked process extension approval for " + record.package_id + "; its extensions will no longer launch\n";
    return;
  }
  out += "approved process extensions for " + record.package_id + "\n";
  bool any = false;
  // The call yields the process extensions of all packages, so those of other packages are sorted
  // out by where their manifest lies. If none is left, the approval still stands and only the note
  // below is printed.
  for (const auto& extension : pkg::package_process_extensions(paths)) {
    if (!extension_belongs(extension, record)) continue;
    any = true;
    std::string args;
    for (const std::string& arg : extension.args) args += " " + arg;
    out += "  will launch: " + extension.id + " (" + extension.command + args + ")\n";
  }
  if (!any) out += "  no enabled process extensions found in this package\n";
}

void filter_packages(const pkg::PackagePaths& paths, const Words& words, std::string& out) {
  // words[0] is "filter".
  if (words.size() < 3) throw Error(std::string(kFilterUsage));
  const std::string& id = words[1];
  const api_pkg::PackageResourceKind kind = api_pkg::parse_resource_kind(words[2]);
  // Three states with different meanings: no value removes the filter so that everything loads, an
  // empty list loads nothing, and a filled list holds the patterns. After `filter acme skills` or
  // `filter acme skills --clear` there is no value; `--none` gives the empty list; `filter acme
  // skills a* !ab` gives the two patterns "a*" and "!ab". Folding the first two together would
  // turn "load all" into "load nothing".
  std::optional<std::vector<std::string>> patterns;
  if (words.size() > 3 && words[3] == "--none") {
    patterns.emplace();
  } else if (words.size() > 3 && words[3] != "--clear") {
    patterns.emplace(words.begin() + 3, words.end());
  }
  // set_filters takes the filters of all kinds at once, so the stored ones are read first and only
  // the chosen kind is replaced. Starting from an empty set would drop the filters of the other
  // kinds.
  api_pkg::PackageResourceFilters filters = find_package_record(paths, id).filters;
  filters.set_for_kind(kind, patterns);
  const api_pkg::PackageRecord record = pkg::set_filters(paths, id, filters);
  const std::string kind_word(api_pkg::to_string(kind));
  if (!patterns) {
    out += "cleared " + kind_word + " filter for " + record.package_id + " (loads all)\n";
  } else if (patterns->empty()) {
    out += "set " + kind_word + " filter for " + record.package_id +
           " to load nothing (use +<path> entries to force-include)\n";
  } else {
    std::string joined;
    for (const std::string& p : *patterns) joined += (joined.empty() ? "" : " ") + p;
    out += "set " + kind_word + " filter for " + record.package_id + ": " + joined + "\n";
  }
  print_package_resources(paths, record.package_id, out);
}

// Prints one row per project package, with the status word first. A failure arrives as an outcome
// with a message and not as an exception, so it appears among the rows of the other packages.
void sync_packages(const pkg::PackagePaths& paths, std::string& out) {
  const std::vector<pkg::SyncOutcome> outcomes = pkg::sync_project_packages(paths);
  if (outcomes.empty()) {
    out += "no project packages to sync\n";
    return;
  }
  for (const pkg::SyncOutcome& outcome : outcomes) {
    switch (outcome.status) {
      case pkg::SyncStatus::Materialized:
        out += "materialized\t" + outcome.package_id + "\t" + outcome.resolved.value_or("-") + "\n";
        break;
      case pkg::SyncStatus::AlreadyPresent: out += "present\t" + outcome.package_id + "\n"; break;
      case pkg::SyncStatus::Failed: out += "failed\t" + outcome.package_id + "\t" + outcome.message + "\n"; break;
    }
  }
}

// The words of install/remove/update: known flags set their switch, any
// other "--word" is refused, and one positional word at most.
struct PackageWords {
  bool local = false;
  bool allow_scripts = false;
  std::optional<std::string> target;
};

// The flags list says what the calling command accepts, so `--allow-scripts` is fine for install
// but refused for remove. For `install npm:x -l` the result has target "npm:x" and local set, in
// whichever order the words come. A missing target is not an error here; the callers that need one
// check for it themselves.
PackageWords read_package_words(const Words& words, const std::vector<std::string_view>& flags, std::string_view verb,
                                std::string_view usage) {
  PackageWords out;
  for (const std::string& w : words) {
    // The accepted flags must be tested before is_flag_word, which would otherwise refuse every
    // long one. A flag that is accepted but sets no switch, such as `--packages-only`, just passes
    // through.
    if (std::find(flags.begin(), flags.end(), w) != flags.end()) {
      if (w == "-l" || w == "--local") out.local = true;
      if (w == "--allow-scripts") out.allow_scripts = true;
    } else if (is_flag_word(w)) {
      throw Error("unknown " + std::string(verb) + " flag " + w + "\n" + std::string(usage));
    } else if (out.target) {
      throw Error(std::string(usage));
    } else {
      out.target = w;
    }
  }
  return out;
}

// The paths for a normal run, with the current directory as workspace. If that directory cannot be
// determined, for example because it was deleted, no workspace is passed on instead of failing, so
// commands that do not need one can still run.
pkg::PackagePaths standard_package_paths() {
  std::error_code code;
  fs::path cwd = fs::current_path(code);
  return pkg::PackagePaths::standard(code ? std::nullopt : std::optional<fs::path>(std::move(cwd)));
}

}  // namespace

// Gives code outside this file the same text that `kelvo packages help` prints, so there is one
// copy to maintain.
const std::string_view kPackagesHelp = kPackagesHelpText;

std::string package_resource_summary(const std::vector<api_pkg::PackageResource>& resources) {
  if (resources.empty()) return "none";
  // The map orders the groups by the enum's values, so their order does not depend on the input,
  // while names within a group keep the order they came in. Two resources a and b of a kind whose
  // word is "skill" and one t of kind "theme" yield the groups "2 skills (a, b)" and "1 theme
  // (t)", joined by "; ".
  std::map<api_pkg::PackageResourceKind, std::vector<std::string>> by_kind;
  for (const auto& resource : resources) by_kind[resource.kind].push_back(resource.name);
  std::string out;
  for (const auto& [kind, names] : by_kind) {
    if (!out.empty()) out += "; ";
    out += std::to_string(names.size()) + " " + std::string(api_pkg::to_string(kind)) + (names.size() == 1 ? "" : "s") +
           " (";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
    out += ")";
  }
  return out;
}

// Appends the extensions that packages contribute to the configured ones and returns the combined
// list. Configured entries come first and win over a package extension with the same id. Failures
// to collect or load a package's extensions go to warn and leave the configured entries as they
// were.
std::vector<kelvo_config::ProcessExtensionConfig> merged_process_extensions(
    std::vector<kelvo_config::ProcessExtensionConfig> configured, const std::optional<fs::path>& workspace,
    const std::function<void(const std::string&)>& warn) {
  std::vector<kelvo_api::process_extension::ProcessExtensionConfig> contributed;
  try {
    contributed = pkg::package_process_extensions(pkg::PackagePaths::standard(workspace));
  } catch (const std::exception& error) {
    // A broken package settings file must not keep the agent from starting.
    warn("warning: package process extensions not loaded: " + error_text(error) + "\n");
  }
  // Reads a text field from a configured entry's raw table. A missing key and a value that is not
  // a string both give an empty string, so such an entry is simply not matched by id and does not
  // raise an error.
  const auto text_of = [](const kelvo_config::ProcessExtensionConfig& entry, std::string_view key) {
    const kelvo_base::Json* value = entry.table.find(key);
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
  };
  for (const auto& extension : contributed) {
    // The search covers the growing list, so it also catches two packages that contribute the same
    // id: the first is appended and the second is then reported as shadowed. The iterator is
    // looked up anew for each extension, because push_back may move the elements.
    const auto present = std::find_if(configured.begin(), configured.end(),
                                      [&](const auto& entry) { return text_of(entry, "id") == extension.id; });
    if (present != configured.end()) {
      warn("warning: package process extension " + kelvo_base::debug_quote(extension.id) +
           " is shadowed by an existing entry (" + text_of(*present, "manifest") + ")\n");
      continue;
    }
    // A package is someone else's code: one whose manifest the host refuses
    // is left out with a warning instead of stopping every run.
    try {
      (void)kelvo_ext_process_host::load_process_extension(extension, kelvo_config::config_dir());
    } catch (const std::exception& error) {
      warn("warning: package process extension " + kelvo_base::debug_quote(extension.id) +
           " not loaded: " + error_text(error) + "\n");
      continue;
    }
    const kelvo_base::Json table = kelvo_base::to_json(extension);
    if (const kelvo_base::JsonObject* object = table.if_object()) configured.push_back({*object});
  }
  return configured;
}

// Takes the ephemeral package options out of the command line and returns the remaining words in
// their order. Each spec is turned into a directory, and the roots are handed on through
// environment variables of this process, so this must run before the code that reads them. An
// exception at any spec leaves both variables untouched, as they are set only after the loop.
Words apply_ephemeral_package_args(Words words) {
  Words kept;
  std::vector<std::string> specs;
  bool approve = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-e" || w == "--extension") {
      if (i + 1 == words.size()) throw Error(w + " requires a package spec");
      // The increment consumes the spec, so the loop does not see it again as a word of its own.
      specs.push_back(words[++i]);
    } else if (w.starts_with("--extension=")) {
      // "--extension=" is 12 characters long, so `--extension=./p` leaves "./p".
      specs.push_back(w.substr(12));
    } else if (w == "--approve-ephemeral-extensions") {
      approve = true;
    } else {
      kept.push_back(w);
    }
  }
  if (specs.empty()) {
    if (approve) {
      constexpr std::string_view kUseless = "warning: --approve-ephemeral-extensions has no effect without -e/--extension\n";
      std::fwrite(kUseless.data(), 1, kUseless.size(), stderr);
    }
    return kept;
  }
  std::string joined;
  for (const std::string& spec : specs) {
    api_pkg::PackageSource source;
    try {
      source = api_pkg::parse_package_spec(spec);
    } catch (...) {
      kelvo_base::rethrow_with_context("parse ephemeral package spec " + kelvo_base::debug_quote(spec));
    }
    fs::path root;
    // A local package is used where it lies, without a copy, so edits to it count on the next run.
    // Other sources have to be fetched into a store first.
    if (const auto* local = std::get_if<api_pkg::source::LocalPath>(&source.value)) {
      fs::path path(local->path);
      if (local->path == "~" || local->path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) throw Error("cannot resolve `~`: no home directory");
        // Dropping the two characters "~/" matters: "~/p" must become home / "p". Cutting only the
        // "~" would leave "/p", and joining an absolute path with fs::path's operator/ discards
        // the left side.
        path = local->path == "~" ? fs::path(home) : fs::path(home) / local->path.substr(2);
      } else if (path.is_relative()) {
        std::error_code code;
        const fs::path cwd = fs::current_path(code);
        if (code) throw std::move(Error(code.message()).context("resolve relative package path"));
        path = cwd / path;
      }
      std::error_code code;
      // Canonicalizing is an attempt only. If it fails, the path stays as it was and the directory
      // test below decides, which gives a message naming the path and not a bare system error.
      if (fs::path canonical = fs::canonical(path, code); !code) path = std::move(canonical);
      if (!fs::is_directory(path, code)) {
        throw Error("ephemeral package path " + path.string() + " does not exist or is not a directory");
      }
      root = std::move(path);
    } else {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      // The process id and the time in nanoseconds keep the stores of parallel runs, and of
      // several specs in one run, apart.
      const fs::path store = fs::temp_directory_path() / ("kelvo-ephemeral-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(nanos));
      std::error_code code;
      fs::create_directories(store, code);
      if (code) throw std::move(Error(code.message()).context("create ephemeral package store " + store.string()));
      pkg::PackagePaths paths;
      // The store takes the place of the user root, so the ordinary user-scope install can be
      // reused while its record and files go into the temporary directory instead of the user's
      // own packages.
      paths.user_root = store;
      pkg::InstalledPackage installed;
      try {
        installed = pkg::install_package(paths, api_pkg::PackageScope::User, spec, pkg::InstallOptions{});
      } catch (...) {
        kelvo_base::rethrow_with_context("fetch ephemeral package " + spec);
      }
      if (!installed.record.install_path) throw Error("ephemeral package " + spec + " produced no materialized root");
      root = *installed.record.install_path;
    }
    const std::string line = "ephemeral package: " + spec + " -> " + root.string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // The roots are joined with ":" below, as in "/a:/b". A root that itself holds a colon would
    // be read back as two paths, so it is refused instead.
    if (root.string().find(':') != std::string::npos) {
      throw std::move(Error("a package path holds the path-list separator \":\": " + root.string())
                          .context("join ephemeral package roots"));
    }
    joined += (joined.empty() ? "" : ":") + root.string();
  }
  // The lines above went into the stdio buffer; flushing puts them on the terminal before anything
  // later writes there by another route.
  std::fflush(stdout);
  ::setenv("KELVO_EPHEMERAL_PACKAGES", joined.c_str(), 1);
  if (approve) ::setenv("KELVO_EPHEMERAL_APPROVE", "1", 1);
  return kept;
}

// Picks the subcommand from the first word, with `list` as the default when there is none. The
// paths come in as an argument and the text goes out through a string, so the command can run
// against any package roots without touching the terminal.
void run_packages_with(const Words& words, const pkg::PackagePaths& paths, std::string& out) {
  const std::string sub = words.empty() ? std::string("list") : words[0];
  const std::string* next = word(words, 1);
  if (sub == "list") {
    print_packages_list(paths, out);
  } else if (sub == "resources") {
    if (next == nullptr) throw Error("usage: kelvo packages resources <package-id>");
    print_package_resources(paths, *next, out);
  } else if (sub == "enable" || sub == "disable") {
    toggle_packages(paths, next, sub == "enable", out);
  } else if (sub == "approve" || sub == "revoke") {
    approve_packages(paths, next, sub == "approve", out);
  } else if (sub == "filter") {
    filter_packages(paths, words, out);
  } else if (sub == "sync") {
    sync_packages(paths, out);
  } else if (sub == "init") {
    if (next == nullptr) throw Error("usage: kelvo packages init <dir>");
    run_packages_init(*next, out);
  } else if (sub == "help" || sub == "-h" || sub == "--help") {
    out += std::string(kPackagesHelpText) + "\n";
  } else {
    throw Error(std::string(kPackagesUsage));
  }
}

// Checks the words and the workspace before it installs, so a mistyped command changes nothing. A
// failed install throws with the target named in the context, and the report is written only after
// success.
void run_install_with(const Words& words, const pkg::PackagePaths& paths, std::string& out) {
  const PackageWords read = read_package_words(words, {"-l", "--local", "--allow-scripts"}, "install", kInstallUsage);
  if (!read.target) throw Error(std::string(kInstallUsage));
  if (read.local && !paths.workspace) throw Error(std::string(kNeedsWorkspace));
  pkg::InstallOptions options;
  options.allow_scripts = read.allow_scripts;
  const api_pkg::PackageScope scope = read.local ? api_pkg::PackageScope::Project : api_pkg::PackageScope::User;
  pkg::InstalledPackage installed;
  try {
    installed = pkg::install_package(paths, scope, *read.target, options);
  } catch (...) {
    kelvo_base::rethrow_with_context("install package " + *read.target);
  }
  const api_pkg::PackageRecord& record = installed.record;
  out += "installed " + record.package_id + " (" + record.identity.str() + ") in " + scope_word(record.scope) +
         " scope\n";
  if (record.resolved) out += "  resolved: " + *record.resolved + "\n";
  out += "  resources: " + package_resource_summary(installed.resources) + "\n";
  for (const std::string& warning : installed.diagnostics) out += "  warning: " + warning + "\n";
  if (has_extension(installed.resources)) {
    // Installing does not by itself mean that extensions may launch. The approval is looked up for
    // the fresh record, and if it is lacking the message gives the exact command with the package
    // id filled in.
    out += extensions_launch(paths, record)
               ? std::string("  process extensions are approved and will launch\n")
               : "  process extensions are pending approval; run `kelvo packages approve " + record.package_id +
                     "` to allow them to launch\n";
  }
}

// Without -l only the user scope is addressed; a package installed in the project has to be
// removed with -l.
void run_remove_with(const Words& words, const pkg::PackagePaths& paths, std::string& out) {
  const PackageWords read = read_package_words(words, {"-l", "--local"}, "remove", kRemoveUsage);
  if (!read.target) throw Error(std::string(kRemoveUsage));
  if (read.local && !paths.workspace) throw Error(std::string(kNeedsWorkspace));
  const api_pkg::PackageRecord record = pkg::remove_package(
      paths, read.local ? api_pkg::PackageScope::Project : api_pkg::PackageScope::User, *read.target);
  out += "removed " + record.package_id + " (" + record.identity.str() + ") from " + scope_word(record.scope) +
         " scope\n";
}

void run_update_with(const Words& words, const pkg::PackagePaths& paths, std::string& out) {
  const PackageWords read = read_package_words(words, {"--packages-only"}, "update", kUpdateUsage);
  // Both scopes are always covered. Without a target the empty optional asks for a bulk update,
  // and only an empty outcome list leads to the "no packages installed" line.
  const std::vector<pkg::UpdateOutcome> outcomes = pkg::update_packages(paths, pkg::UpdateScope::Both, read.target);
  if (outcomes.empty()) {
    out += "no packages installed\n";
    return;
  }
  for (const pkg::UpdateOutcome& outcome : outcomes) {
    const std::string scope = scope_word(outcome.scope);
    switch (outcome.status) {
      case pkg::UpdateStatus::Updated:
        out += "updated\t" + outcome.package_id + "\t" + scope + "\t" + outcome.resolved.value_or("-") + "\n";
        break;
      case pkg::UpdateStatus::SkippedPinned:
        out += "skipped\t" + outcome.package_id + "\t" + scope + "\tpinned (update it explicitly with `kelvo update " +
               outcome.package_id + "`)\n";
        break;
      case pkg::UpdateStatus::Failed:
        out += "failed\t" + outcome.package_id + "\t" + scope + "\t" + outcome.message + "\n";
        break;
    }
  }
}

// The entry points of the four commands share one shape: collect the whole text, then print it
// once. If the command throws, the partial text is dropped and only the error goes on. The
// parameters are taken by value because a coroutine keeps its own copies in its frame, while
// references could dangle if the task starts later.
kelvo_base::Task<void> run_packages_cli(Command command, Words words) {
  std::string out;
  run_packages_with(words, standard_package_paths(), out);
  command.io.out(out);
  co_return;
}

kelvo_base::Task<void> run_install_cli(Command command, Words words) {
  std::string out;
  run_install_with(words, standard_package_paths(), out);
  command.io.out(out);
  co_return;
}

kelvo_base::Task<void> run_remove_cli(Command command, Words words) {
  std::string out;
  run_remove_with(words, standard_package_paths(), out);
  command.io.out(out);
  co_return;
}

kelvo_base::Task<void> run_update_cli(Command command, Words words) {
  std::string out;
  run_update_with(words, standard_package_paths(), out);
  command.io.out(out);
  co_return;
}

}  // namespace kelvo::commands
