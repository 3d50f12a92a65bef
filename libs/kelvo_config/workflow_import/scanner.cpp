/*
 * Looks in fixed places of a workspace, and of the global roots when asked, and turns what it
 * finds into import items. scan_workflow_imports builds one Scanner and runs its scan methods in
 * turn; they read and parse files and hand a Candidate to push, which hashes the file, derives the
 * id and appends to items_. A file that cannot be used usually adds to errors_, so the rest of the
 * scan goes on. A stop is different: it throws out of the whole scan. finish moves both lists out,
 * so it comes last and only once.
 */
#include "kelvo_config/workflow_import/scanner.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/marketplaces/store.hpp"
#include "kelvo_config/workflow_import/helpers.hpp"

namespace kelvo_config::workflow_import {

namespace fs = std::filesystem;
namespace wf = kelvo_api::workflow;
using kelvo_base::Json;
using wf::WorkflowImportRisk;
using wf::WorkflowSourceType;

namespace {

// What a scan method knows of one find before push adds hash, id and time. The scan methods fill
// it by position, so a field added or moved here shifts the values at those calls. push takes the
// preview as it is: configuration content goes through redact_json before it gets here.
struct Candidate {
  Json preview;
  fs::path path;
  std::string title;
  std::string summary;
  std::optional<std::string> name;
  bool command_capable = false;
  WorkflowImportRisk risk = WorkflowImportRisk::Unknown;
  WorkflowSourceType type = WorkflowSourceType::Unknown;
  // Told apart within one file: each MCP server of a file gets its own id.
  std::string id_suffix;
};

// True for anything that exists at the path after following links, a directory or FIFO included;
// the kind is left to the read that follows. The error_code form keeps a failed lookup from
// throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// State of a single scan: the two result lists grow as the scan methods run, and items share
// started_ as their detection time.
class Scanner {
 public:
  Scanner(fs::path workspace, kelvo_base::DateTime started, std::function<bool()> stopped)
      : root_(std::move(workspace)), started_(started), stopped_(std::move(stopped)) {}

  // A workspace full of large files takes long to read: a stop is looked
  // for before each one.
  void check_stopped() const {
    // The default for `stopped` is an empty function, and calling one throws
    // std::bad_function_call, so it is tested first.
    if (stopped_ && stopped_()) throw kelvo_base::Error("workflow import scan stopped");
  }

  // Works on the path text alone, without touching the disk. With root "/w", "/w/mcp.toml" shows
  // as "mcp.toml", while "/g/skills/a" would become "../g/skills/a" and so is shown in full. An
  // empty relative path means the two have no common base, and the full path is used then too.
  std::string display(const fs::path& path) const {
    fs::path relative = path.lexically_relative(root_);
    bool inside = !relative.empty() && *relative.begin() != ".." && !path.lexically_relative(root_).is_absolute();
    return kelvo_base::from_utf8_lossy((inside ? relative : path).generic_string());
  }

  void push(Candidate c) {
    wf::WorkflowImportItem item;
    std::string path = display(c.path);
    std::string hash;
    // Hashing opens the file again, hence another look for a stop. It stands before the try
    // because the catch below would take the stop for an unreadable file.
    check_stopped();
    try {
      hash = file_hash(c.path);
    } catch (const std::exception&) {
      // The find is still offered when its file cannot be hashed. Its id then rests on type, path
      // and this fixed word, so it stays the same until the file can be read.
      hash = "unreadable";
    }
    // The content hash is part of the id, so an edited file comes back under a new id. Two servers
    // "a" and "b" in .mcp.json share type, path and hash; hashing ".mcp.json#a" and ".mcp.json#b"
    // keeps their ids apart, while source.path stays the plain path.
    item.id = import_id(c.type, c.id_suffix.empty() ? path : path + "#" + c.id_suffix, hash);
    item.title = std::move(c.title);
    item.summary = std::move(c.summary);
    item.preview = std::move(c.preview);
    item.source.source_type = c.type;
    item.source.path = path;
    item.source.name = std::move(c.name);
    item.source.hash = hash;
    item.source.detected_at = started_;
    item.state = wf::WorkflowImportState::Detected;
    item.risk = c.risk;
    // Approval follows from capability: an item that could run commands is also marked as needing
    // approval.
    item.command_capable = item.approval_required = c.command_capable;
    items_.push_back(std::move(item));
  }

  void push_error(const fs::path& path, std::string message) {
    errors_.push_back(wf::WorkflowImportError{display(path), std::move(message)});
  }

  // The text of an existing regular file, or an error record and none. A
  // FIFO or device in a file's place is skipped: the scan never waits.
  std::optional<std::string> read(const fs::path& path) {
    // Must stay outside the try: the stop is a kelvo_base::Error too, and the catch would turn it
    // into an error record and carry on.
    check_stopped();
    // Most places looked at may well be absent, so a missing file leaves no error record.
    if (!is_file(path)) return std::nullopt;
    try {
      return kelvo_base::read_bounded_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
    } catch (const kelvo_base::Error& e) {
      push_error(path, e.what());
      return std::nullopt;
    }
  }

  void scan_repo_root() {
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
      auto text = read(root_ / name);
      if (!text) continue;
      push(Candidate{Json{{"markdown", truncate(*text, 1200)}}, root_ / name, name,
                     "Repository guidance imported as passive context.", std::nullopt, false,
                     WorkflowImportRisk::Passive, WorkflowSourceType::Guidance, ""});
    }
    // Read directly instead of through read(), so a README that fails to load leaves no error
    // record, unlike AGENTS.md or CLAUDE.md.
    std::optional<std::string> readme;
    try {
      readme = kelvo_base::read_regular_file(root_ / "README.md", kelvo_base::kMaxHandWrittenFileBytes);
    } catch (const std::exception&) {
      // an unreadable README is not imported
    }
    if (readme) {
      std::string lower = *readme;
      // std::tolower is undefined for negative values, which bytes above 127 are where char is
      // signed; hence the cast.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A plain substring test: "Agents" matches, and so does "reagent". The lowered copy serves
      // only this search; the excerpt keeps the README's own case.
      if (lower.find("agent") != std::string::npos) {
        push(Candidate{Json{{"excerpt", truncate(*readme, 500)}}, root_ / "README.md", "README agent guidance",
                       "Repository README contains agent-facing workflow guidance.", std::nullopt, false,
                       WorkflowImportRisk::Passive, WorkflowSourceType::Guidance, ""});
      }
    }
  }

  // A missing or unreadable directory gives an empty list. An error while advancing makes the
  // iterator equal to end, so the paths gathered until then are returned. Directory order is
  // unspecified, which does not matter for items because finish sorts them.
  static std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }

  void scan_skills(const fs::path& dir) {
    for (const auto& entry : entries(dir)) {
      // A plain file among the skill folders has no SKILL.md beneath it, so read finds nothing and
      // it is passed over.
      fs::path file = entry / "SKILL.md";
      auto text = read(file);
      if (!text) continue;
      std::string folder = entry.filename().string();
      // The front matter's name wins, then the folder's. A folder name that is not valid UTF-8
      // cannot serve as JSON text, so "skill" stands in for it.
      std::string name = front_matter_value(*text, "name")
                             .value_or(kelvo_base::is_valid_utf8(folder) ? folder : std::string("skill"));
      std::string description =
          front_matter_value(*text, "description").value_or("Skill instructions imported as passive context.");
      push(Candidate{Json{{"name", name}, {"description", description}, {"markdown", truncate(*text, 1200)}}, file,
                     name, description, std::nullopt, false, WorkflowImportRisk::Passive, WorkflowSourceType::Skill,
                     ""});
    }
  }

  void scan_slash_commands(const fs::path& dir) {
    for (const auto& entry : entries(dir)) {
      // The comparison is case-sensitive: "review.md" becomes "/review", "review.MD" is skipped.
      if (entry.extension() != ".md") continue;
      check_stopped();
      std::string text;
      try {
        auto read = kelvo_base::read_bounded_regular_file(entry, kelvo_base::kMaxHandWrittenFileBytes);
        if (!read) continue;
        text = std::move(*read);
      } catch (const kelvo_base::Error& e) {
        push_error(entry, e.what());
        continue;
      }
      std::string stem = entry.stem().string();
      push(Candidate{Json{{"name", stem}, {"markdown", truncate(text, 1200)}}, entry,
                     stem.empty() ? "/command" : "/" + stem, "Slash command imported for preview before use.",
                     std::nullopt, false, WorkflowImportRisk::Passive, WorkflowSourceType::SlashCommand, ""});
    }
  }

  // No value means the file is absent, unreadable or malformed; the latter two have been recorded
  // in errors_ by then, so callers just return.
  std::optional<Json> parse(const fs::path& file) {
    auto text = read(file);
    if (!text) return std::nullopt;
    auto parsed = parse_structured(file, *text);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      push_error(file, *message);
      return std::nullopt;
    }
    return std::get<Json>(std::move(parsed));
  }

  void scan_mcp_config(const fs::path& file) {
    auto document = parse(file);
    if (!document) return;
    const Json* servers = document->find("mcpServers");
    // "servers" is tried only when "mcpServers" is absent. If "mcpServers" is there but is not an
    // object, the file ends up as the single item at the bottom.
    if (servers == nullptr) servers = document->find("servers");
    if (servers != nullptr && servers->is_object()) {
      for (const auto& [name, config] : servers->get_object()) {
        // One of the three keys is enough. An entry holding just a "url" is not command-capable,
        // though its risk is still StartsProcess.
        bool capable = config.find("command") != nullptr || config.find("args") != nullptr ||
                       config.find("transport") != nullptr;
        push(Candidate{redact_json(config), file, "MCP server " + name,
                       "MCP server import remains disabled until explicitly enabled.", name, capable,
                       WorkflowImportRisk::StartsProcess, WorkflowSourceType::McpServer, name});
      }
      // An empty server object also ends here and gives no item at all.
      return;
    }
    // Without a server table nothing is known about what the file would start, so it is marked
    // command-capable with an unknown risk.
    push(Candidate{redact_json(*document), file, "MCP config", "MCP config file detected without mcpServers entries.",
                   std::nullopt, true, WorkflowImportRisk::Unknown, WorkflowSourceType::McpServer, ""});
  }

  void scan_hook_config(const fs::path& file) {
    auto document = parse(file);
    if (!document) return;
    push(Candidate{redact_json(*document), file, "Hook config",
                   "Hook config detected; execution remains policy-controlled.", std::nullopt, true,
                   WorkflowImportRisk::RunsHook, WorkflowSourceType::Hook, ""});
  }

  void scan_plugin_manifest(const fs::path& file) {
    auto text = read(file);
    if (!text) return;
    Json manifest;
    try {
      manifest = kelvo_base::parse_json(*text);
    } catch (const std::exception& e) {
      push_error(file, e.what());
      return;
    }
    const Json* name = manifest.find("name");
    // A name that is missing or not a string falls back to "plugin": {"name": 5} is titled "Plugin
    // plugin".
    std::string plugin = name != nullptr && name->is_string() ? name->get_string() : std::string("plugin");
    push(Candidate{redact_json(manifest), file, "Plugin " + plugin,
                   "Plugin manifest detected; executable capabilities stay approval-gated.", plugin, true,
                   WorkflowImportRisk::Unknown, WorkflowSourceType::Plugin, ""});
  }

  void scan_plugins(const fs::path& dir) {
    for (const auto& entry : entries(dir)) scan_plugin_manifest(entry / "plugin.json");
  }

  void scan_installed_marketplace_plugins(const EnvLookup& env) {
    marketplaces::MarketplaceStore store;
    try {
      store = marketplaces::load_marketplace_store(env);
    } catch (const std::exception&) {
      // no readable marketplace store: no installed plugins to scan
      return;
    }
    for (const auto& record : store.installed_plugins) {
      // Records in other install states are left out.
      if (record.state != kelvo_api::marketplace::MarketplaceInstallState::Installed) continue;
      fs::path marker_path = fs::path(record.install_path) / "install-preview.json";
      Json marker;
      try {
        marker = kelvo_base::parse_json(
            kelvo_base::read_regular_file(marker_path, kelvo_base::kMaxHandWrittenFileBytes).value_or(""));
      } catch (const std::exception&) {
        // With no usable marker the store's own record stands in. It has no "manifest", so the
        // plugin is still listed, as passive and not command-capable.
        marker = Json{{"variantKey", record.variant_key},
                      {"marketplaceId", record.marketplace_id},
                      {"pluginId", record.plugin_id}};
      }
      const Json* found = marker.is_object() ? marker.find("manifest") : nullptr;
      Json manifest = found != nullptr ? *found : Json();
      bool capable = false;
      // Having one of these keys in the manifest is enough, whatever its value.
      for (const char* key : {"mcp", "mcpServers", "hooks", "apps", "lspServers", "npm", "scripts", "bin"}) {
        capable |= manifest.is_object() && manifest.find(key) != nullptr;
      }
      // Hooks outrank the rest: "hooks" with "bin" gives RunsHook, "bin" alone StartsProcess, and
      // none of the keys Passive.
      WorkflowImportRisk risk = manifest.is_object() && manifest.find("hooks") != nullptr ? WorkflowImportRisk::RunsHook
                                : capable                                                 ? WorkflowImportRisk::StartsProcess
                                                                                          : WorkflowImportRisk::Passive;
      Json preview{{"variantKey", record.variant_key},
                   {"marketplaceId", record.marketplace_id},
                   {"pluginId", record.plugin_id},
                   {"identityKey", kelvo_base::to_json(record.identity_key)},
                   {"installPath", record.install_path},
                   {"manifest", redact_json(manifest)}};
      push(Candidate{std::move(preview), marker_path, "Marketplace plugin " + record.plugin_id,
                     "Installed marketplace plugin detected; executable capabilities stay approval-gated.",
                     record.variant_key, capable, risk, WorkflowSourceType::Plugin, ""});
    }
  }

  // Callable only on an rvalue, since it empties the scanner. Sorting by id makes the item order
  // independent of directory order; items with equal ids keep the order they were found in. Errors
  // stay in the order they occurred.
  kelvo_api::workflow::WorkflowImportScan finish() && {
    std::stable_sort(items_.begin(), items_.end(),
                     [](const wf::WorkflowImportItem& a, const wf::WorkflowImportItem& b) { return a.id < b.id; });
    return {kelvo_base::from_utf8_lossy(root_.native()), std::move(items_), std::move(errors_)};
  }

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  kelvo_base::DateTime started_;
  std::function<bool()> stopped_;
  std::vector<wf::WorkflowImportItem> items_;
  std::vector<wf::WorkflowImportError> errors_;
};

}  // namespace

// The order of the calls shows only in the order of errors and of items with equal ids. With
// include_global false, neither the global roots nor the marketplace store is touched.
kelvo_api::workflow::WorkflowImportScan scan_workflow_imports(const WorkflowImportScanOptions& options,
                                                              const std::function<bool()>& stopped) {
  Scanner scanner(options.workspace, kelvo_base::DateTime::now_utc(), stopped);
  const fs::path& root = scanner.root();
  scanner.scan_repo_root();
  scanner.scan_skills(root / ".agents" / "skills");
  for (const char* dir : {".agents", ".claude", ".kelvo"}) scanner.scan_slash_commands(root / dir / "commands");
  for (const fs::path& file : {root / ".mcp.json", root / ".cursor" / "mcp.json", root / "mcp.toml", root / "mcp.yaml"}) {
    scanner.scan_mcp_config(file);
  }
  scanner.scan_hook_config(root / ".codex" / "hooks.json");
  scanner.scan_hook_config(root / ".cursor" / "hooks.json");
  scanner.scan_plugins(root / ".agents" / "plugins");
  scanner.scan_plugin_manifest(root / ".codex-plugin" / "plugin.json");
  if (options.include_global) {
    for (const auto& global : options.global_roots) {
      scanner.scan_skills(global / "skills");
      scanner.scan_slash_commands(global / "commands");
      scanner.scan_mcp_config(global / "mcp.json");
    }
    scanner.scan_installed_marketplace_plugins(options.env);
  }
  return std::move(scanner).finish();
}

}  // namespace kelvo_config::workflow_import
