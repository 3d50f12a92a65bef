// The capability discovery catalogue on disk: an index.json with every
// group, one index.json per group, and one detail file per item (a tool's
// parameter schema, a sub-agent definition, a skill summary, an imported
// item's preview), plus the promotion file that remembers which items
// threads promoted. Rebuilt as a whole; files of items that disappeared stay.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/workflow_import.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_extension_host::discovery_catalog {

namespace dc = kelvo_api::discovery;

struct DiscoveryCatalogPaths {
  std::filesystem::path catalog_root;
  std::filesystem::path promotion_state_dir;

  // KELVO_DISCOVERY_CATALOG_DIR, else "discovery" in the configuration
  // directory; KELVO_DISCOVERY_STATE_DIR, else "threads/discovery-state" there.
  static DiscoveryCatalogPaths from_env(const kelvo_config::EnvLookup& env = kelvo_config::process_env());
};

struct FileBackedDiscoveryCatalog {
  dc::DiscoveryCatalog catalog;
  std::filesystem::path catalog_root;
  std::filesystem::path promotion_state_dir;
  std::vector<std::filesystem::path> written_files;  // in the order written
};

// What a build reads of the runtime, each list in registration order.
struct CatalogSources {
  std::vector<std::shared_ptr<kelvo_api::tools::ToolContributor>> tool_contributors;
  std::vector<std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher>> subagent_dispatchers;
};

// Builds and writes the catalogue; throws the first error met (files
// written before it stay).
FileBackedDiscoveryCatalog build_file_backed_catalog_with_skills(
    const CatalogSources& runtime, const std::vector<kelvo_api::workflow::WorkflowImportItem>& workflow_imports,
    const std::vector<kelvo_api::skills::SkillDescriptor>& skills, const DiscoveryCatalogPaths& paths);

// What the start-up runs: build_file_backed_catalog_with_skills, unless the
// stamp "<catalog root>/.build-stamp.json" of the last build names the same
// inputs (tool specs, sub-agent definitions, skills, imports, the promotion
// file, the folders and the program) and every file that build left is
// still the one it left (size, time, inode); then nothing is written.
// Returns whether it built. Throws what the build throws, and
// kelvo_base::Error("discovery catalog build stopped") once `stopped`
// (asked before each file is written) gives true: the files written so far
// stay, each whole, and without a stamp the next start builds again.
bool refresh_file_backed_catalog(const CatalogSources& runtime,
                                 const std::vector<kelvo_api::workflow::WorkflowImportItem>& workflow_imports,
                                 const std::vector<kelvo_api::skills::SkillDescriptor>& skills,
                                 const DiscoveryCatalogPaths& paths, const std::function<bool()>& stopped = {});

// ASCII letters, digits, "-", "." and "_" kept, every other character (a
// multi-byte one counted once) one "-". A segment that would be empty or
// only dots (".", "..") is made of dashes instead, so that no name leads
// out of its folder; one longer than 200 bytes keeps its first 183 bytes,
// "-" and 16 hex digits of a hash of the whole.
std::string safe_segment(std::string_view text);

// Indented JSON written atomically (not synced: catalogue files are rebuilt
// at every start), creating the parent folders; a file that already holds
// the same text is not rewritten.
void write_json(const std::filesystem::path& path, const kelvo_base::Json& value);

// The group of `items` with id "<prefix>:<safe_segment(source_id)>".
dc::DiscoveryCatalogGroup group(std::string_view prefix, std::string_view source_id, dc::DiscoverySourceKind kind,
                                std::string description, std::vector<dc::DiscoveryCatalogItem> items);

// Builders of the groups; each writes its items' detail files below `root`.
std::vector<dc::DiscoveryCatalogGroup> tool_groups(const CatalogSources& runtime, const std::filesystem::path& root,
                                                   std::span<const dc::DiscoveryPromotionRecord> promotions);
std::vector<dc::DiscoveryCatalogGroup> subagent_groups(const CatalogSources& runtime,
                                                       const std::filesystem::path& root,
                                                       std::span<const dc::DiscoveryPromotionRecord> promotions);
std::vector<dc::DiscoveryCatalogGroup> skill_groups(const std::vector<kelvo_api::skills::SkillDescriptor>& skills,
                                                    const std::filesystem::path& root,
                                                    std::span<const dc::DiscoveryPromotionRecord> promotions);
std::vector<dc::DiscoveryCatalogGroup> workflow_groups(
    const std::vector<kelvo_api::workflow::WorkflowImportItem>& items, const std::filesystem::path& root,
    std::span<const dc::DiscoveryPromotionRecord> promotions);

// "workspace", "user", "plugin-<id>", "imported-<id>", "built-in".
std::string source_label(const kelvo_api::skills::SkillDescriptor& skill);
// "Workspace skills", "User skills", "Plugin skills: <id>", ...
std::string source_title(const kelvo_api::skills::SkillDescriptor& skill);

// Appends the paths ("$.a[0].b") of object members whose value is exactly
// "[redacted]"; array elements and the whole value are not reported.
void collect_redacted_fields(const kelvo_base::Json& value, const std::string& path, std::vector<std::string>& out);

// The promotion file "<state dir>/discovery/promotions.json": a JSON array
// of promotion records in the order saved.
class PromotionStore {
 public:
  explicit PromotionStore(const std::filesystem::path& promotion_state_dir);

  // None when the file does not exist; throws on a read or parse failure.
  std::vector<dc::DiscoveryPromotionRecord> load() const;
  // Replaces the whole file (atomically); returns its path.
  std::filesystem::path save(const std::vector<dc::DiscoveryPromotionRecord>& records) const;
  // Writes "[]" when the file does not exist; never replaces one that does.
  std::filesystem::path ensure() const;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvo_extension_host::discovery_catalog
