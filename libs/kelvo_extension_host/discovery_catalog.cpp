/*
 * Builds a tree of JSON and Markdown files that describes the tools, workflow imports, skills and
 * sub-agents of a runtime, with one index for the whole and one per group. A refresh first
 * condenses its inputs into a short text and compares that, and the marks of the files on disk,
 * with a stamp left by an earlier build; only a mismatch starts a build. The build loads the
 * promotion records first, because the state of the items and the hidden counts follow from them.
 * The group builders then write one file per item and return groups, which are sorted and written
 * as indexes. During a refresh three thread-local pointers link it to the file writer, which
 * reports what it wrote, sweeps each folder once and asks whether to stop; in a build called
 * directly they are null and the writer does without them.
 */
#include "kelvo_extension_host/discovery_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_extension_host/marketplace.hpp"

namespace kelvo_extension_host::discovery_catalog {

namespace fs = std::filesystem;
namespace skills = kelvo_api::skills;
namespace wf = kelvo_api::workflow;
using Kind = dc::DiscoverySourceKind;

namespace {

// Leaves room for ".schema.json" within the usual 255-byte name limit.
constexpr std::size_t kMaxSegmentBytes = 200;

// The catalog's index and build stamp are rewritten when they cannot be
// read: one past this is something else in their place, not loaded whole.
constexpr std::size_t kMaxCatalogFileBytes = std::size_t{64} << 20;

// These names are path parts, both for the group indexes and below "workflow-imports/", so
// changing one moves files. The return after the switch covers a value outside the enumerators.
std::string_view kind_folder(Kind kind) {
  switch (kind) {
    case Kind::InternalTools: return "tools";
    case Kind::McpTools: return "mcp";
    case Kind::Skills: return "skills";
    case Kind::Commands: return "commands";
    case Kind::Plugins: return "plugins";
    case Kind::Subagents: return "subagents";
    case Kind::ArtifactTools: return "artifact-tools";
    case Kind::WorkflowImports: return "workflow-imports";
  }
  return "plugins";
}

// The display name is copied from the id before the id is moved away; the other order would leave
// it without its text.
dc::DiscoveryCatalogSource plain_source(Kind kind, std::string id) {
  dc::DiscoveryCatalogSource source;
  source.kind = kind;
  source.display_name = id;
  source.id = std::move(id);
  source.auth_state = dc::DiscoveryAuthState::NotRequired;
  return source;
}

// The error code is turned into an exception here, so callers need no check of their own and the
// message names the folder.
void create_folders(const fs::path& dir) {
  std::error_code ec;
  kelvo_base::create_private_directories(dir, ec);
  if (ec) {
    kelvo_base::Error error(kelvo_base::os_error_message(ec.value()));
    throw std::move(error.context("create folder " + dir.string()));
  }
}

// The path for the promotion file. Unlike write_catalog_text it does not report to written_marks,
// so a refresh has to take that file's mark from the disk.
void write_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    create_folders(path.parent_path());
    kelvo_base::sweep_stale_temporaries(path.parent_path());
  }
  kelvo_base::with_context("write " + path.string(), [&] { kelvo_base::write_file_atomic(path, text); });
}

// The error number is a parameter rather than read from errno here, because callers close and
// unlink before they fail and both calls can change errno.
[[noreturn]] void fail_write(const fs::path& path, const std::string& what, int error_number) {
  kelvo_base::Error error(what + ": " + kelvo_base::os_error_message(error_number));
  throw std::move(error.context("write " + path.string()));
}

// Whether `path` is a regular file (not a link) whose bytes are `text`; one
// open, and no read at all when the size differs. Unreadable counts as no.
// O_NONBLOCK: a FIFO in the file's place must not wait for a writer.
bool holds_text(const fs::path& path, std::string_view text, struct stat& st) {
  // With O_NOFOLLOW a link at the path fails to open, which counts as different text, and the
  // later rename then replaces the link itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // `st` is meaningful to the caller only when the result is true. For an empty text and an empty
  // regular file the loop below does not run and the answer is yes.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == text.size();
  std::size_t done = 0;
  char buffer[16384];
  while (same && done < text.size()) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, text.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here means that the file shrank after fstat. The test for n <= 0 comes first
    // because a negative count cast to size_t would make memcmp run far past the buffer.
    if (n <= 0 || std::memcmp(buffer, text.data() + done, static_cast<std::size_t>(n)) != 0) {
      same = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same;
}

// While a build for the stamp runs on this thread: each catalogue file's
// identity as this build wrote or verified it (not as it is afterwards, when
// another process may have replaced it).
thread_local std::vector<std::pair<fs::path, struct stat>>* written_marks = nullptr;

// Does nothing outside a refresh, so the writer can call it unconditionally.
void note_written(const fs::path& path, const struct stat& st) {
  if (written_marks != nullptr) written_marks->emplace_back(path, st);
}

// The folders this build already swept of stale temporaries: a folder of a
// server's thousands of tool schemas is listed once, not once per file.
thread_local std::unordered_set<std::string>* swept_folders = nullptr;

// The insertion fails for a folder seen before, and that ends the call. Without a set, outside a
// refresh's build, every call sweeps.
void sweep_once(const fs::path& folder) {
  if (swept_folders != nullptr && !swept_folders->insert(folder.native()).second) return;
  kelvo_base::sweep_stale_temporaries(folder);
}

// While a refresh that can be stopped runs on this thread: asked before each
// file (a server's thousands of tools make thousands of files).
thread_local const std::function<bool()>* stop_asked = nullptr;

// Catalogue files are derived data that every start rebuilds, so they are
// replaced atomically (a reader never sees half a file) but not synced: at
// start-up the syncs of some forty files cost more than the rest of a turn.
// A file that already holds the text is left alone.
void write_catalog_text(const fs::path& path, std::string_view text) {
  // Asked before anything of this file is touched. The exception leaves the files already written
  // in place, but the build does not reach its stamp, so a later refresh does the work again.
  if (stop_asked != nullptr && *stop_asked && (*stop_asked)()) {
    throw kelvo_base::Error("discovery catalog build stopped");
  }
  // A bare file name has an empty parent path, which could not be created or listed; "." stands in
  // for it.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  create_folders(folder);
  // What a killed writer left here goes now that the folder is written.
  sweep_once(folder);
  // A file left alone is reported too, since the stamp needs a mark for each file of the catalogue
  // and not just for the changed ones. Leaving it alone also keeps its inode and modification
  // time.
  struct stat kept {};
  if (holds_text(path, text, kept)) {
    note_written(path, kept);
    return;
  }
  // Marked with this process and locked while written, so that a sweep
  // elsewhere knows it for a write in progress.
  fs::path temp;
  int fd = -1;
  kelvo_base::UniqueFd lock;  // held until the rename or the removal
  // Only a temporary lost to a sweep leads to another round; a failed open throws at once.
  // Attempts 0 to 8 may each lose their file, and the ninth loss gives up with EEXIST.
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary lies in the target's own folder, so the rename stays within one file system,
    // without which it could not be atomic.
    temp = folder / kelvo_base::atomic_write_temporary_name(path.filename().native(),
                                                            kelvo_base::new_uuid_v4().substr(0, 8));
    // O_EXCL makes sure that the file is a new one and not something another process is still
    // writing. Mode 0600 keeps it private to the user from the start.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail_write(path, "cannot create a temporary file in " + folder.string(), errno);
    bool swept = false;
    lock.reset(kelvo_base::lock_atomic_write_temporary(fd, swept));
    if (swept) {
      // A sweep took it between its making and its lock: another name.
      ::close(fd);
      ::unlink(temp.c_str());
      // Sets the loop's condition again, so that the next round opens a file under a fresh name.
      fd = -1;
      if (attempt >= 8) fail_write(path, "cannot create a temporary file in " + folder.string(), EEXIST);
    }
  }
  std::size_t done = 0;
  // write may take fewer bytes than it was given: of 10000 bytes a first call may take 4096, and
  // the next then starts at offset 4096 with 5904 left. An interrupted call is repeated from the
  // same offset.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close and unlink, either of which may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail_write(path, "cannot write the temporary file", error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Taken while the descriptor is still open, so it describes exactly the file this call wrote.
  // The rename keeps size, inode and modification time, so the mark also fits the file under its
  // final name.
  struct stat written {};
  const bool known = ::fstat(fd, &written) == 0;
  // Closing can report a write error that came late, so it has to succeed before the rename puts
  // the file in place of a good one.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail_write(path, "cannot write the temporary file", error);
  }
  // Readers see either the old file or the whole new one. On failure the old file stays and the
  // temporary is removed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail_write(path, "cannot rename the temporary file over it", error);
  }
  // Noted only once the rename has succeeded. If fstat failed nothing is noted, and the refresh
  // looks at the file on disk instead.
  if (known) note_written(path, written);
}

// The time of the index file at `index` when, apart from "builtAt", it holds
// exactly `catalog`.
std::optional<kelvo_base::DateTime> unchanged_since(const fs::path& index, const dc::DiscoveryCatalog& catalog) {
  // Puts the file's own time into a copy of the new catalogue, serialises that and compares it
  // with the file byte for byte. A difference in layout alone therefore counts as a change, as
  // does a file without a time.
  try {
    const std::optional<std::string> text = kelvo_base::read_regular_file(index, kMaxCatalogFileBytes);
    if (!text) return std::nullopt;
    dc::DiscoveryCatalog same = catalog;
    same.built_at = kelvo_base::from_json_text<dc::DiscoveryCatalog>(*text).built_at;
    if (same.built_at && kelvo_base::to_json_pretty(kelvo_base::to_json(same)) == *text) return same.built_at;
  } catch (const std::exception&) {
    // Unreadable: it is rewritten.
  }
  return std::nullopt;
}

// Sorting by id keeps the index independent of the order in which providers list their items;
// items with equal ids keep the order they came in.
void sort_items(std::vector<dc::DiscoveryCatalogItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const dc::DiscoveryCatalogItem& a, const dc::DiscoveryCatalogItem& b) { return a.id < b.id; });
}

// The tag goes onto the item as it is; the kind chooses the item's folder and its group. The tag
// views a string literal, so it may outlive the import.
struct ImportKind {
  std::string_view tag;
  Kind kind;
};

// Several types share a kind: hooks, plugins and unknown imports all land among the plugins and
// differ only in their tag. Each kind returned here must also stand in kOrder of workflow_groups,
// or the item would be put in no group.
ImportKind import_kind(wf::WorkflowSourceType type) {
  switch (type) {
    case wf::WorkflowSourceType::Guidance: return {"guidance", Kind::WorkflowImports};
    case wf::WorkflowSourceType::Skill: return {"skill", Kind::Skills};
    case wf::WorkflowSourceType::McpServer: return {"mcpserver", Kind::McpTools};
    case wf::WorkflowSourceType::SlashCommand: return {"slashcommand", Kind::Commands};
    case wf::WorkflowSourceType::Hook: return {"hook", Kind::Plugins};
    case wf::WorkflowSourceType::Plugin: return {"plugin", Kind::Plugins};
    case wf::WorkflowSourceType::Unknown: return {"unknown", Kind::Plugins};
  }
  return {"unknown", Kind::Plugins};
}

// The text goes into the Markdown summary of a skill; the lower-case words in its tags are chosen
// separately in skill_groups.
std::string_view activation_name(skills::SkillActivationState state) {
  switch (state) {
    case skills::SkillActivationState::Enabled: return "Enabled";
    case skills::SkillActivationState::Disabled: return "Disabled";
    case skills::SkillActivationState::Experimental: return "Experimental";
  }
  return "Enabled";
}

}  // namespace

// Each folder has its own override, and one can be set without the other. With neither set and a
// configuration folder /c, the catalogue goes to /c/discovery and the promotion records to
// /c/threads/discovery-state/discovery/promotions.json.
DiscoveryCatalogPaths DiscoveryCatalogPaths::from_env(const kelvo_config::EnvLookup& env) {
  const fs::path config = kelvo_config::config_dir(env);
  DiscoveryCatalogPaths paths;
  auto root = env("KELVO_DISCOVERY_CATALOG_DIR");
  paths.catalog_root = root ? fs::path(*root) : config / "discovery";
  auto state = env("KELVO_DISCOVERY_STATE_DIR");
  paths.promotion_state_dir = state ? fs::path(*state) : config / "threads" / "discovery-state";
  return paths;
}

// Turns free text into one path part of ASCII letters, digits, "-", "." and "_". Different texts
// can give the same result: "a/b c" and "a-b-c" both give "a-b-c", which is why item files go
// through PathClaims.
std::string safe_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out += c;
      ++i;
    } else {
      out += '-';
      // Steps over the whole decoded sequence, so a character of several bytes gives one "-" and
      // not one per byte.
      i += kelvo_base::decode_utf8(text, i).length;
    }
  }
  // "", "." and ".." would name the folder itself or its parent.
  if (out.find_first_not_of('.') == std::string::npos) out.assign(std::max<std::size_t>(out.size(), 1), '-');
  // A file name longer than the file system allows would fail the whole
  // build: long names keep a prefix and a hash of the whole segment.
  if (out.size() > kMaxSegmentBytes) {
    // The result is exactly kMaxSegmentBytes long: prefix, "-" and hash. As everything in it is
    // ASCII by now, the cut cannot split a character. The hash is of the replaced text, so names
    // that differ only in replaced characters still give one segment.
    const std::string hash = marketplace::install::content_hash(kelvo_base::Json(out));
    out = out.substr(0, kMaxSegmentBytes - hash.size() - 1) + "-" + hash;
  }
  return out;
}

namespace {

// Distinct names can give one segment ("a b" and "a-b"). The first keeps
// the plain file name; a later one adds a short hash of its own name, so
// that no item's file overwrites another's.
class PathClaims {
 public:
  // Returns a path relative to the catalogue root that this object has not given out before. After
  // "a b" has taken "f/a-b.json", the name "a-b" gets "f/a-b-" plus its hash plus ".json". Who
  // keeps the plain name depends on the order of the calls, so callers must go through their items
  // in a steady order.
  std::string claim(std::string_view folder, std::string_view name, std::string_view extension) {
    const std::string segment = safe_segment(name);
    std::string uri = std::string(folder) + segment + std::string(extension);
    // The round seeds the hash, so if the hashed name is taken as well the next round tries a
    // different one.
    for (std::uint64_t round = 0; !taken_.insert(uri).second; ++round) {
      const std::string hash = kelvo_base::hash_hex16(kelvo_base::siphash13(name, round)).substr(0, 8);
      // The segment is cut to make room for the suffix: with a hash of 8 characters at most 191
      // bytes of it remain, and the whole stays within 200.
      const std::size_t keep = std::min(segment.size(), kMaxSegmentBytes - hash.size() - 1);
      uri = std::string(folder) + segment.substr(0, keep) + "-" + hash + std::string(extension);
    }
    return uri;
  }

 private:
  // The full relative paths given out so far, folder and extension included, so equal names in
  // different folders do not disturb each other.
  std::unordered_set<std::string> taken_;
};

}  // namespace

// unchanged_since compares the index with the same pretty form; if one of them were serialised
// differently, the index would get a new time at each build.
void write_json(const fs::path& path, const kelvo_base::Json& value) {
  write_catalog_text(path, kelvo_base::to_json_pretty(value));
}

// Expects items whose promotion state has already been applied, since the hidden count is taken
// from it.
dc::DiscoveryCatalogGroup group(std::string_view prefix, std::string_view source_id, Kind kind,
                                std::string description, std::vector<dc::DiscoveryCatalogItem> items) {
  dc::DiscoveryCatalogGroup g;
  g.id = std::string(prefix) + ":" + safe_segment(source_id);
  g.catalog_id = std::string(dc::kDefaultCatalogId);
  g.source = plain_source(kind, std::string(source_id));
  g.title = std::string(source_id);
  g.description = std::move(description);
  g.status = dc::DiscoveryItemStatus::Available;
  // Both counts are taken before the items are moved into the group below.
  g.item_count = items.size();
  g.hidden_item_count = static_cast<std::uint64_t>(
      std::count_if(items.begin(), items.end(), [](const dc::DiscoveryCatalogItem& item) {
        return item.promotion == dc::DiscoveryPromotionState::NotPromoted;
      }));
  g.items = std::move(items);
  return g;
}

// Gives one group per contributor, even for one without tools, while the other builders leave out
// empty groups. The claims span all contributors, because two ids can give the same folder
// segment.
std::vector<dc::DiscoveryCatalogGroup> tool_groups(const CatalogSources& runtime, const fs::path& root,
                                                   std::span<const dc::DiscoveryPromotionRecord> promotions) {
  std::vector<dc::DiscoveryCatalogGroup> groups;
  PathClaims claims;
  for (const auto& contributor : runtime.tool_contributors) {
    const std::string id = contributor->id();
    // A fresh registry for each contributor keeps its tools apart from those of the others.
    // stamp_inputs calls contribute as well, so a contributor has to bear being asked more than
    // once.
    kelvo_api::tools::ToolRegistry registry;
    contributor->contribute(registry);
    std::vector<dc::DiscoveryCatalogItem> items;
    for (const kelvo_api::tools::ToolSpec& spec : registry.specs()) {
      const std::string uri = claims.claim("tools/" + safe_segment(id) + "/", spec.name, ".schema.json");
      write_json(root / uri, spec.parameters);
      dc::DiscoveryCatalogItem item;
      item.id = "tool:" + id + "/" + spec.name;
      item.group_id = "tools:" + id;
      item.source = plain_source(Kind::InternalTools, id);
      item.name = spec.name;
      item.title = spec.name;
      item.description = spec.description;
      item.status = dc::DiscoveryItemStatus::Available;
      item.schema = dc::DiscoverySchemaReference{dc::DiscoverySchemaFormat::JsonSchema, uri, std::nullopt,
                                                 std::nullopt, {}};
      item.tags = {"tool"};
      dc::apply_promotion_state(item, promotions);
      // Only the item's source kind changes. The group keeps InternalTools, so these tools stay in
      // the index under "tools/" together with the rest of their contributor.
      if (spec.name == "read_artifact" || spec.name == "grep_artifact" || spec.name == "tail_artifact") {
        item.source.kind = Kind::ArtifactTools;
        item.tags.push_back("artifact");
        item.hints.push_back("Inspect file-backed context artifacts by id.");
      }
      items.push_back(std::move(item));
    }
    sort_items(items);
    groups.push_back(group("tools", id, Kind::InternalTools, "Internal tool provider", std::move(items)));
  }
  return groups;
}

// All dispatchers share the one group "subagents:dispatchers"; which dispatcher an item belongs to
// shows in its id, its source and the folder of its file.
std::vector<dc::DiscoveryCatalogGroup> subagent_groups(const CatalogSources& runtime, const fs::path& root,
                                                       std::span<const dc::DiscoveryPromotionRecord> promotions) {
  std::vector<dc::DiscoveryCatalogItem> items;
  PathClaims claims;
  for (const auto& dispatcher : runtime.subagent_dispatchers) {
    const std::string id = dispatcher->id();
    for (const auto& definition : dispatcher->definitions()) {
      const std::string uri = claims.claim("subagents/" + safe_segment(id) + "/", definition.agent_type, ".json");
      write_json(root / uri, kelvo_base::to_json(definition));
      dc::DiscoveryCatalogItem item;
      item.id = "subagent:" + id + "/" + definition.agent_type;
      item.group_id = "subagents:dispatchers";
      item.source = plain_source(Kind::Subagents, id);
      item.name = definition.agent_type;
      item.title = definition.agent_type;
      item.description = definition.description;
      item.schema = dc::DiscoverySchemaReference{dc::DiscoverySchemaFormat::Json, uri, std::nullopt, std::nullopt, {}};
      item.tags = {"subagent"};
      item.hints = {"Promote before delegating specialized work."};
      dc::apply_promotion_state(item, promotions);
      items.push_back(std::move(item));
    }
  }
  // Without definitions there is no group, and so no index file for sub-agents.
  if (items.empty()) return {};
  sort_items(items);
  std::vector<dc::DiscoveryCatalogGroup> groups;
  groups.push_back(group("subagents", "dispatchers", Kind::Subagents, "Subagent dispatcher definitions", std::move(items)));
  return groups;
}

// The label is used as a folder name, as the source id and as a tag. The visitor has no catch-all,
// so a new kind of source does not compile until it is given a label here and a title in
// source_title.
std::string source_label(const skills::SkillDescriptor& skill) {
  struct Label {
    std::string operator()(const skills::skill_source::Workspace&) const { return "workspace"; }
    std::string operator()(const skills::skill_source::User&) const { return "user"; }
    std::string operator()(const skills::skill_source::Plugin& p) const { return "plugin-" + p.plugin_id; }
    std::string operator()(const skills::skill_source::Imported& i) const { return "imported-" + i.import_id; }
    std::string operator()(const skills::skill_source::BuiltIn&) const { return "built-in"; }
  };
  return std::visit(Label{}, skill.source);
}

// The wording for readers, used in the summary and as the display name, while source_label gives
// the form for paths and tags.
std::string source_title(const skills::SkillDescriptor& skill) {
  struct Title {
    std::string operator()(const skills::skill_source::Workspace&) const { return "Workspace skills"; }
    std::string operator()(const skills::skill_source::User&) const { return "User skills"; }
    std::string operator()(const skills::skill_source::Plugin& p) const { return "Plugin skills: " + p.plugin_id; }
    std::string operator()(const skills::skill_source::Imported& i) const { return "Imported skill: " + i.import_id; }
    std::string operator()(const skills::skill_source::BuiltIn&) const { return "Built-in skills"; }
  };
  return std::visit(Title{}, skill.source);
}

// Writes a Markdown summary per skill, not the skill's own text, and lists all skills in one
// group. Disabled skills are listed too, marked by status, tag and hint.
std::vector<dc::DiscoveryCatalogGroup> skill_groups(const std::vector<skills::SkillDescriptor>& all,
                                                    const fs::path& root,
                                                    std::span<const dc::DiscoveryPromotionRecord> promotions) {
  if (all.empty()) return {};
  std::vector<dc::DiscoveryCatalogItem> items;
  PathClaims claims;
  for (const skills::SkillDescriptor& skill : all) {
    const std::string label = source_label(skill);
    const std::string title = source_title(skill);
    // The name comes from the canonical path, not the skill's name, so skills of the same name
    // keep separate files. A user skill at "/a/b" gets "skills/user/-a-b.md".
    const std::string uri = claims.claim("skills/" + safe_segment(label) + "/", skill.canonical_path, ".md");
    const bool global = skill.exposure == skills::SkillExposure::Global;
    std::string summary = "# Skill: " + skill.name + "\n\nDescription: " + skill.description + "\n\nSource: " + title +
                          "\nCanonical path: " + skill.canonical_path + "\nActivation: " +
                          std::string(activation_name(skill.activation)) + "\nExposure: " +
                          (global ? "Global" : "DirectOnly") + "\nDiagnostics: " +
                          (skill.diagnostics.empty() ? "none" : kelvo_base::join(skill.diagnostics, "\n- ")) + "\n";
    write_catalog_text(root / uri, summary);

    dc::DiscoveryCatalogItem item;
    item.id = "skill:" + skill.canonical_path;
    item.group_id = "skills:registry";
    item.source = plain_source(Kind::Skills, label);
    item.source.display_name = title;
    item.source.origin = skill.canonical_path;
    item.name = skill.name;
    item.title = skill.name;
    item.description = skill.description;
    const bool disabled = skill.activation == skills::SkillActivationState::Disabled;
    // Experimental skills count as available; only their tag tells them from enabled ones.
    item.status = disabled ? dc::DiscoveryItemStatus::Disabled : dc::DiscoveryItemStatus::Available;
    item.schema = dc::DiscoverySchemaReference{dc::DiscoverySchemaFormat::Markdown, uri, std::nullopt, std::nullopt, {}};
    item.tags = {"skill", label,
                 disabled ? "disabled"
                 : skill.activation == skills::SkillActivationState::Experimental ? "experimental"
                                                                                  : "enabled",
                 global ? "global" : "direct-only"};
    if (std::holds_alternative<skills::skill_source::BuiltIn>(skill.source)) item.tags.push_back("built-in");
    item.hints = {global ? "Visible in the global skill index when enabled."
                         : "Promote or invoke directly with $skill-name before use."};
    if (disabled) item.hints.push_back("Disabled by skill configuration.");
    dc::apply_promotion_state(item, promotions);
    items.push_back(std::move(item));
  }
  sort_items(items);
  std::vector<dc::DiscoveryCatalogGroup> groups;
  groups.push_back(group("skills", "registry", Kind::Skills, "Skill registry", std::move(items)));
  return groups;
}

// Walks the value depth first and collects the path of each object member whose text is exactly
// "[redacted]". Called with "$", {"env":{"K":"[redacted]"}} gives "$.env.K", and a member "k" of
// the first element of an array "a" gives "$.a[0].k". Other scalars end the recursion.
void collect_redacted_fields(const kelvo_base::Json& value, const std::string& path, std::vector<std::string>& out) {
  if (const kelvo_base::JsonArray* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      collect_redacted_fields((*array)[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if (const kelvo_base::JsonObject* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      const std::string member_path = path + "." + key;
      if (const std::string* text = member.if_string(); text != nullptr && *text == "[redacted]") {
        out.push_back(member_path);
      } else {
        collect_redacted_fields(member, member_path, out);
      }
    }
  }
}

std::vector<dc::DiscoveryCatalogGroup> workflow_groups(const std::vector<wf::WorkflowImportItem>& imports,
                                                       const fs::path& root,
                                                       std::span<const dc::DiscoveryPromotionRecord> promotions) {
  // Entry k of this list belongs to by_kind[k], so both are read with the same index. The entries
  // must be distinct, because the loop below moves the item into the slot that matches.
  constexpr Kind kOrder[] = {Kind::McpTools, Kind::Skills, Kind::Commands, Kind::Plugins, Kind::WorkflowImports};
  std::vector<dc::DiscoveryCatalogItem> by_kind[std::size(kOrder)];
  PathClaims claims;
  for (const wf::WorkflowImportItem& import : imports) {
    const ImportKind kind = import_kind(import.source.source_type);
    const std::string folder(kind_folder(kind.kind));
    const std::string uri = claims.claim("workflow-imports/" + folder + "/", import.id, ".json");
    write_json(root / uri, import.preview);
    std::vector<std::string> redacted;
    collect_redacted_fields(import.preview, "$", redacted);
    // One record of the redacted paths is copied to the source, the schema and the item, so each
    // tells the same even when read on its own.
    dc::DiscoveryRedaction redaction{!redacted.empty(), redacted, {}};

    dc::DiscoveryCatalogItem item;
    item.id = "workflow:" + import.id;
    item.group_id = "workflow-imports:" + folder;
    item.source.kind = kind.kind;
    // An import without a name uses its path as source id here, but its title as the item's name
    // further down.
    item.source.id = import.source.name.value_or(import.source.path);
    item.source.display_name = import.title;
    item.source.origin = import.source.path;
    item.source.auth_state =
        import.approval_required ? dc::DiscoveryAuthState::Required : dc::DiscoveryAuthState::NotRequired;
    item.source.redaction = redaction;
    item.name = import.source.name.value_or(import.title);
    item.title = import.title;
    item.description = import.summary;
    // An import that can run commands is listed as disabled whether or not it needs approval; the
    // need for approval shows separately in the authentication state, a tag and the hint.
    item.status = import.command_capable ? dc::DiscoveryItemStatus::Disabled : dc::DiscoveryItemStatus::Available;
    item.schema = dc::DiscoverySchemaReference{dc::DiscoverySchemaFormat::Json, uri, import.source.hash, std::nullopt,
                                               redaction};
    item.tags = {std::string(kind.tag)};
    if (import.command_capable) item.tags.push_back("command-capable");
    if (import.approval_required) item.tags.push_back("approval-required");
    item.hints = {import.approval_required ? "Requires approval before activation."
                                           : "Passive import can be promoted as context."};
    item.redaction = redaction;
    item.last_refreshed_at = import.source.detected_at;
    dc::apply_promotion_state(item, promotions);
    // At most one entry matches, so the item is moved once, although the loop runs on afterwards.
    for (std::size_t k = 0; k < std::size(kOrder); ++k) {
      if (kOrder[k] == kind.kind) by_kind[k].push_back(std::move(item));
    }
  }
  std::vector<dc::DiscoveryCatalogGroup> groups;
  for (std::size_t k = 0; k < std::size(kOrder); ++k) {
    if (by_kind[k].empty()) continue;
    sort_items(by_kind[k]);
    // The folder name serves as the source id. MCP imports form the group "workflow-imports:mcp",
    // whose index is written to "mcp/mcp/index.json", while the files of its items lie below
    // "workflow-imports/mcp/".
    groups.push_back(group("workflow-imports", kind_folder(kOrder[k]), kOrder[k], "Workflow import source",
                           std::move(by_kind[k])));
  }
  return groups;
}

// Writes the whole catalogue whatever the stamp says; write_catalog_text still spares files whose
// text has not changed. An error in any step leaves by exception, with the files written so far in
// place.
FileBackedDiscoveryCatalog build_file_backed_catalog_with_skills(const CatalogSources& runtime,
                                                                 const std::vector<wf::WorkflowImportItem>& imports,
                                                                 const std::vector<skills::SkillDescriptor>& all_skills,
                                                                 const DiscoveryCatalogPaths& paths) {
  create_folders(paths.catalog_root);
  create_folders(paths.promotion_state_dir);
  const PromotionStore store(paths.promotion_state_dir);
  // Loaded before any catalogue file is written, so a promotion file that does not parse ends the
  // build with the old catalogue untouched.
  const std::vector<dc::DiscoveryPromotionRecord> promotions = store.load();
  const kelvo_base::DateTime built_at = kelvo_base::DateTime::now_utc();

  std::vector<dc::DiscoveryCatalogGroup> groups = tool_groups(runtime, paths.catalog_root, promotions);
  for (auto& g : workflow_groups(imports, paths.catalog_root, promotions)) groups.push_back(std::move(g));
  for (auto& g : skill_groups(all_skills, paths.catalog_root, promotions)) groups.push_back(std::move(g));
  for (auto& g : subagent_groups(runtime, paths.catalog_root, promotions)) groups.push_back(std::move(g));
  // The builders run in their own order; sorting by id gives the index one that does not depend on
  // it.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const dc::DiscoveryCatalogGroup& a, const dc::DiscoveryCatalogGroup& b) { return a.id < b.id; });

  FileBackedDiscoveryCatalog out;
  out.catalog.id = std::string(dc::kDefaultCatalogId);
  out.catalog.title = "Kelvo capability discovery";
  out.catalog.description = "Lazy discovery catalog for tools, workflow imports, subagents, and artifact surfaces.";
  // Has to run before the groups are moved into the catalogue on the next line.
  for (const auto& g : groups) out.catalog.hidden_item_count += g.hidden_item_count;
  out.catalog.groups = std::move(groups);
  out.catalog.built_at = built_at;
  out.catalog_root = paths.catalog_root;
  out.promotion_state_dir = paths.promotion_state_dir;

  const fs::path index = paths.catalog_root / "index.json";
  // An index that differs only in "builtAt" keeps its file and its time.
  if (const std::optional<kelvo_base::DateTime> built = unchanged_since(index, out.catalog)) {
    // With the old time taken over, the write below produces the same bytes as the file holds, so
    // the file is kept. The write is still needed, as it reports the index to the refresh.
    out.catalog.built_at = *built;
  }
  write_json(index, kelvo_base::to_json(out.catalog));
  out.written_files.push_back(index);
  for (const dc::DiscoveryCatalogGroup& g : out.catalog.groups) {
    // A tool contributor "git" gets "tools/git/index.json", in the same folder as the schemas of
    // its tools.
    const fs::path file = paths.catalog_root / std::string(kind_folder(g.source.kind)) / safe_segment(g.source.id) /
                          "index.json";
    write_json(file, kelvo_base::to_json(g));
    out.written_files.push_back(file);
  }
  // Creates the promotion file when there is none, and lists it with the indexes so that the stamp
  // covers it too. The files of single items are not in this list.
  out.written_files.push_back(store.ensure());
  return out;
}

namespace {

constexpr std::string_view kStampName = ".build-stamp.json";

// The length in front keeps neighbouring fields apart: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". Plain joining would give "abc" for both and hide a change.
void append_field(std::string& key, std::string_view text) {
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// Everything a build's files follow from, in one text. The program is in
// it because another build of it may lay the catalogue out differently.
std::string stamp_inputs(const CatalogSources& runtime, const std::vector<wf::WorkflowImportItem>& imports,
                         const std::vector<skills::SkillDescriptor>& all_skills, const DiscoveryCatalogPaths& paths) {
  // Changing this first line makes every existing stamp stale, which forces a build.
  std::string key = "catalogue 1\n";
  struct stat program {};
  // The link leads to the running program; its device, inode, size and modification time stand for
  // its content without reading it. If it cannot be examined, the key simply lacks this part.
  if (::stat("/proc/self/exe", &program) == 0) {
    key += std::to_string(program.st_dev) + " " + std::to_string(program.st_ino) + " " +
           std::to_string(program.st_size) + " " + std::to_string(program.st_mtim.tv_sec) + "." +
           std::to_string(program.st_mtim.tv_nsec) + "\n";
  }
  append_field(key, paths.catalog_root.native());
  append_field(key, paths.promotion_state_dir.native());
  for (const auto& contributor : runtime.tool_contributors) {
    kelvo_api::tools::ToolRegistry registry;
    contributor->contribute(registry);
    key += "\ntools ";
    append_field(key, contributor->id());
    // The order of the tools is part of the key, so a contributor that lists the same tools in
    // another order causes a build.
    for (const kelvo_api::tools::ToolSpec& spec : registry.specs()) {
      append_field(key, spec.name);
      append_field(key, spec.description);
      append_field(key, kelvo_base::to_json_string(spec.parameters));
    }
  }
  for (const auto& dispatcher : runtime.subagent_dispatchers) {
    key += "\nsubagents ";
    append_field(key, dispatcher->id());
    for (const auto& definition : dispatcher->definitions()) append_field(key, kelvo_base::to_json_string(definition));
  }
  key += "\nskills ";
  for (const skills::SkillDescriptor& skill : all_skills) append_field(key, kelvo_base::to_json_string(skill));
  key += "\nimports ";
  for (const wf::WorkflowImportItem& import : imports) append_field(key, kelvo_base::to_json_string(import));
  // A missing promotion file is the empty list the build writes.
  key += "\npromotions ";
  // The raw text is used, so any edit of the promotion file leads to a build. Counting a missing
  // file as "[]" matters for the first build: it creates the file, and would otherwise make its
  // own stamp stale at once.
  const std::optional<std::string> promotions =
      kelvo_base::read_regular_file(PromotionStore(paths.promotion_state_dir).path());
  append_field(key, promotions ? *promotions : std::string("[]"));
  // Only a hash and the length of the key are kept, so the stamp stays small however large the
  // schemas are.
  return kelvo_base::hash_hex16(kelvo_base::siphash13(key)) + "-" + std::to_string(key.size());
}

// [size, inode, seconds, nanoseconds] of a regular file (not a link), all
// unsigned so that they compare equal to the numbers read back.
kelvo_base::Json mark_of(const struct stat& st) {
  return kelvo_base::Json::array({kelvo_base::Json(static_cast<std::uint64_t>(st.st_size)),
                                  kelvo_base::Json(static_cast<std::uint64_t>(st.st_ino)),
                                  kelvo_base::Json(static_cast<std::uint64_t>(st.st_mtim.tv_sec)),
                                  kelvo_base::Json(static_cast<std::uint64_t>(st.st_mtim.tv_nsec))});
}

// Uses lstat, so a link put in a file's place gives no mark and is not taken for the file it
// points to.
std::optional<kelvo_base::Json> file_mark(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return mark_of(st);
}

// True when the inputs are the same and each recorded file still has its mark. File contents are
// not read: a replaced file shows by its inode, an edited one by its size or modification time.
bool stamp_holds(const fs::path& stamp, const std::string& inputs) {
  try {
    const std::optional<std::string> text = kelvo_base::read_regular_file(stamp, kMaxCatalogFileBytes);
    if (!text) return false;
    const kelvo_base::Json value = kelvo_base::parse_json(*text);
    const kelvo_base::Json* recorded = value.find("inputs");
    const kelvo_base::Json* files = value.find("files");
    // The inputs are compared before any file is looked at, so a changed input costs no lstat per
    // file.
    if (recorded == nullptr || recorded->if_string() == nullptr || *recorded->if_string() != inputs) return false;
    if (files == nullptr || files->if_object() == nullptr) return false;
    std::vector<fs::path> folders;
    std::unordered_set<std::string> seen;
    for (const auto& [path, mark] : *files->if_object()) {
      const fs::path file(path);
      const std::optional<kelvo_base::Json> now = file_mark(file);
      if (!now || *now != mark) return false;
      // Folders are gathered without repeats, since many files share one, and are cleaned only
      // after all the marks have fitted.
      if (seen.insert(file.parent_path().native()).second) folders.push_back(file.parent_path());
    }
    // What a writer killed mid-build left still goes, as after a build.
    const auto now = std::chrono::system_clock::now();
    for (const fs::path& folder : folders) kelvo_base::remove_stale_temporaries(folder, now);
    return true;
  } catch (const std::exception&) {
    return false;  // unreadable: built again
  }
}

}  // namespace

// Returns false when the catalogue on disk still holds and true after a build, even if no stamp
// could be written for it. A failed or stopped build leaves by exception.
bool refresh_file_backed_catalog(const CatalogSources& runtime, const std::vector<wf::WorkflowImportItem>& imports,
                                 const std::vector<skills::SkillDescriptor>& all_skills,
                                 const DiscoveryCatalogPaths& paths, const std::function<bool()>& stopped) {
  // Taken before the build. If the promotion file changes while the build runs, the stamp still
  // carries the old inputs, and the next refresh builds again.
  const std::string inputs = stamp_inputs(runtime, imports, all_skills, paths);
  const fs::path stamp = paths.catalog_root / kStampName;
  if (stamp_holds(stamp, inputs)) return false;
  std::vector<std::pair<fs::path, struct stat>> written;
  std::unordered_set<std::string> swept;
  written_marks = &written;
  swept_folders = &swept;
  stop_asked = &stopped;
  // Clears the pointers on every way out, exceptions included, since they point to locals and a
  // parameter of this call. It is declared after those locals and therefore destroyed before them.
  struct StopNoting {
    ~StopNoting() {
      written_marks = nullptr;
      swept_folders = nullptr;
      stop_asked = nullptr;
    }
  } stop_noting;
  const FileBackedDiscoveryCatalog built = build_file_backed_catalog_with_skills(runtime, imports, all_skills, paths);
  // The stamp's own write must not be noted: `latest` below holds pointers into `written`, which
  // may not grow from here on. stop_asked stays set, so a stop can still keep the stamp from being
  // written.
  written_marks = nullptr;
  swept_folders = nullptr;
  std::vector<fs::path> files = built.written_files;
  // written_files holds the indexes and the promotion file; the files of the items are added from
  // the paths in their schemas.
  for (const dc::DiscoveryCatalogGroup& g : built.catalog.groups) {
    for (const dc::DiscoveryCatalogItem& item : g.items) {
      if (item.schema) files.push_back(paths.catalog_root / item.schema->uri);
    }
  }
  // The latest of this build's own writes of each file; looked up by name,
  // as a server's thousands of tools make thousands of files.
  std::unordered_map<std::string, const struct stat*> latest;
  latest.reserve(written.size());
  for (const auto& [path, st] : written) latest.insert_or_assign(path.native(), &st);
  kelvo_base::JsonObject marks;
  std::unordered_set<std::string> marked;
  for (const fs::path& file : files) {
    if (marked.contains(file.native())) continue;
    // Else the file now (the promotion file, which the build does not write
    // through here).
    std::optional<kelvo_base::Json> mark;
    // The mark of this build's own write is preferred to the file as it is now. If another process
    // has replaced the file since, the recorded mark does not fit the disk and the next refresh
    // builds again.
    if (auto it = latest.find(file.native()); it != latest.end()) mark = mark_of(*it->second);
    if (!mark) mark = file_mark(file);
    // A file that is not there as written cannot be vouched for: no stamp.
    if (!mark) return true;
    marked.insert(file.native());
    marks.push_back_new(file.native(), std::move(*mark));
  }
  kelvo_base::JsonObject record;
  record.push_back_new("inputs", kelvo_base::Json(inputs));
  record.push_back_new("files", kelvo_base::Json(std::move(marks)));
  // The stamp comes last, after every file has its mark, so a build cut short leaves no stamp that
  // vouches for it. A failure or stop here is swallowed because the catalogue itself is complete.
  try {
    write_catalog_text(stamp, kelvo_base::to_json_string(kelvo_base::Json(std::move(record))));
  } catch (const std::exception&) {
    // Without a stamp the next start builds again: nothing is lost.
  }
  return true;
}

// Only works out the path; nothing is read or created until one of the methods is called.
PromotionStore::PromotionStore(const fs::path& promotion_state_dir)
    : path_(promotion_state_dir / "discovery" / "promotions.json") {}

// A file that is missing, or whose status cannot be had, gives an empty list. One that is there
// but cannot be read or parsed throws, so that broken records are not taken for none.
std::vector<dc::DiscoveryPromotionRecord> PromotionStore::load() const {
  std::error_code ec;
  fs::file_status status = fs::status(path_, ec);
  if (ec || !fs::exists(status)) return {};
  std::string text = kelvo_base::read_required_regular_file(path_);
  try {
    // The text is parsed twice, because the typed records no longer show whether reusedCount was
    // given or filled in. The typed parse comes first and fails on anything but a list, so the
    // second can go straight through the array.
    auto records = kelvo_base::from_json_text<std::vector<dc::DiscoveryPromotionRecord>>(text);
    // The shared record defaults reusedCount, but a promotion file without
    // it was not written by us: refuse it rather than reset the count.
    const kelvo_base::Json raw = kelvo_base::parse_json(text);
    for (const kelvo_base::Json& record : raw.get_array()) {
      if (!record.contains("reusedCount")) throw kelvo_base::JsonError("missing field `reusedCount`");
    }
    return records;
  } catch (const kelvo_base::JsonError& e) {
    // Both parses end up here and gain the file's path; a failure to read the file happens before
    // the try and keeps its own message.
    kelvo_base::Error error(e.what());
    throw std::move(error.context("parse " + path_.string()));
  }
}

// Replaces the whole list, so a caller who wants to keep earlier records must pass them too. The
// folder is created on the way.
fs::path PromotionStore::save(const std::vector<dc::DiscoveryPromotionRecord>& records) const {
  write_text(path_, kelvo_base::to_json_pretty(records));
  return path_;
}

fs::path PromotionStore::ensure() const {
  std::error_code ec;
  // Looks at the entry itself, so a link counts as present even when its target is missing, and is
  // left as it is. An existing file is not opened or checked here; load does that.
  fs::file_status status = fs::symlink_status(path_, ec);
  if (ec || !fs::exists(status)) return save({});
  return path_;
}

}  // namespace kelvo_extension_host::discovery_catalog
