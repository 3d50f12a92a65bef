/*
 * Builds discovery catalogues in scratch directories and checks both the returned structure and
 * the files on disk. Fake contributors and dispatchers supply tools and subagents, which a build
 * turns into groups, items and files below a catalogue root, while promotion records live below a
 * separate state root. The stamp tests go through the refresh entry point, which builds only when
 * its stamp no longer matches. Inode numbers and file times tell a file that was kept from one
 * replaced by identical text. Several tests build repeatedly in one scratch directory, so the
 * order of their steps matters.
 */
#include "kelvo_extension_host/discovery_catalog.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_extension_host::discovery_catalog {
namespace {

namespace fs = std::filesystem;
namespace tools = kelvo_api::tools;
namespace sub = kelvo_api::subagents::dispatcher;
using kelvo_base::Json;

// Both roots sit below one temporary directory, so a test can compare paths from the catalogue and
// the state side by side and snapshot the two together.
class Scratch {
 public:
  const fs::path& path() const { return dir_.path(); }
  DiscoveryCatalogPaths paths() const { return {dir_.path() / "catalog", dir_.path() / "state"}; }

 private:
  kelvo_base::testing::TempDir dir_;
};

// Only the name varies between instances. The description and the one-key schema are fixed, which
// is why the grouping test can expect the exact text of grep.schema.json.
class FakeTool : public tools::ToolExecutor {
 public:
  explicit FakeTool(std::string name) : spec_{std::move(name), "does things", Json{{"type", "object"}}} {}
  tools::ToolSpec spec() const override { return spec_; }
  tools::ToolExecutionMode execution_mode() const override { return tools::ToolExecutionMode::Parallel; }
  // Echoes the call's id and name to satisfy the interface; no test here calls it directly.
  kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall call, tools::ToolExecutionContext) const override {
    co_return tools::ToolResult{call.id, call.name, "ok", Json()};
  }

 private:
  tools::ToolSpec spec_;
};

// Registers one FakeTool per name. An empty name list registers nothing, which is how the grouping
// test gets a group without items.
class FakeContributor : public tools::ToolContributor {
 public:
  FakeContributor(std::string id, std::vector<std::string> names) : id_(std::move(id)), names_(std::move(names)) {}
  std::string id() const override { return id_; }
  // Makes new tools on each call, in the order of the names, so one contributor can serve several
  // builds with fresh registries.
  void contribute(tools::ToolRegistry& registry) const override {
    for (const auto& name : names_) registry.register_tool(std::make_shared<FakeTool>(name));
  }

 private:
  std::string id_;
  std::vector<std::string> names_;
};

// Supplies subagent definitions and nothing else of use: both dispatch methods return a default
// result. The fixed id shows up as the directory in uris such as
// subagents/in-process/reviewer.json.
class FakeDispatcher : public sub::SubagentDispatcher {
 public:
  explicit FakeDispatcher(std::vector<sub::SubagentDefinition> definitions) : definitions_(std::move(definitions)) {}
  std::string id() const override { return "in-process"; }
  std::vector<sub::SubagentDefinition> definitions() const override { return definitions_; }
  kelvo_base::Task<sub::SubagentResult> dispatch(std::string, std::string, sub::SubagentRequest) override {
    co_return sub::SubagentResult{};
  }
  kelvo_base::Task<sub::SubagentResult> dispatch_traced(std::string, std::string, sub::SubagentRequest,
                                                        std::shared_ptr<kelvo_api::trace::SubagentTraceSink>) override {
    co_return sub::SubagentResult{};
  }

 private:
  std::vector<sub::SubagentDefinition> definitions_;
};

// Keeps the order of written_files, so a comparison pins the sequence of the files as well as
// their names. The paths are handled as text, without looking at the disk.
std::vector<std::string> relative(const FileBackedDiscoveryCatalog& built, const fs::path& base) {
  std::vector<std::string> out;
  for (const fs::path& p : built.written_files) out.push_back(p.lexically_relative(base).string());
  return out;
}

TEST(DiscoverySegments, KeepSafeCharactersOnly) {
  // Letters, digits, dot, underscore and dash pass through unchanged.
  EXPECT_EQ(safe_segment("a-b.c_D9"), "a-b.c_D9");
  // Each unsafe character gives one dash and runs are not merged, so "://" becomes three. The two
  // bytes of the final accented letter count as one character and give a single dash.
  EXPECT_EQ(safe_segment("user://x/y z:caf\xC3\xA9"), "user---x-y-z-caf-");
  // Names that would point at the folder itself or its parent never do.
  EXPECT_EQ(safe_segment(""), "-");
  // Dots are replaced only when the whole name consists of them, so "..." gives "---" while "..a"
  // below stays as it is.
  EXPECT_EQ(safe_segment("."), "-");
  EXPECT_EQ(safe_segment(".."), "--");
  EXPECT_EQ(safe_segment("..."), "---");
  EXPECT_EQ(safe_segment("..a"), "..a");
  // A name of 300 characters is cut to 200: 183 kept characters, a dash and a 16-character tail.
  // The tail depends on the whole name, so 300 and 301 x's differ although their kept parts are
  // equal.
  const std::string long_name(300, 'x');
  const std::string shortened = safe_segment(long_name);
  EXPECT_EQ(shortened.size(), 200u);
  EXPECT_EQ(shortened.substr(0, 184), std::string(183, 'x') + "-");
  EXPECT_NE(shortened, safe_segment(std::string(301, 'x')));
  // Exactly 200 characters still fit and come back without a tail, which fixes the limit as
  // inclusive.
  EXPECT_EQ(safe_segment(std::string(200, 'y')), std::string(200, 'y'));
}

TEST(DiscoveryCatalogBuild, EmptyRuntimeWritesTheIndexAndThePromotionFile) {
  Scratch scratch;
  // With no sources there are no groups, yet both the top index and an empty promotion list are
  // still written.
  FileBackedDiscoveryCatalog built = build_file_backed_catalog_with_skills({}, {}, {}, scratch.paths());
  EXPECT_EQ(relative(built, scratch.path()),
            (std::vector<std::string>{"catalog/index.json", "state/discovery/promotions.json"}));
  Json index = kelvo_base::parse_json(kelvo_base::read_file(scratch.path() / "catalog/index.json"));
  // An empty group list is left out of the JSON rather than written as an empty array, so a reader
  // must treat the missing key as no groups.
  EXPECT_FALSE(index.contains("groups"));
  EXPECT_EQ(index.at("hiddenItemCount"), Json(0));
  EXPECT_EQ(index.at("title"), Json("Kelvo capability discovery"));
  EXPECT_EQ(kelvo_base::read_file(scratch.path() / "state/discovery/promotions.json"), "[]");
}

TEST(DiscoveryCatalogBuild, GroupsToolsSubagentsSkillsAndImports) {
  Scratch scratch;
  CatalogSources runtime;
  // The names are deliberately unsorted, and the space in "core tools" shows where the raw id is
  // kept and where its safe form is used.
  runtime.tool_contributors = {std::make_shared<FakeContributor>("core tools", std::vector<std::string>{
                                                                                   "read_artifact", "grep", "read_artifacts"}),
                               std::make_shared<FakeContributor>("empty", std::vector<std::string>{})};
  sub::SubagentDefinition reviewer;
  reviewer.agent_type = "reviewer";
  reviewer.description = "reviews";
  runtime.subagent_dispatchers = {std::make_shared<FakeDispatcher>(std::vector<sub::SubagentDefinition>{reviewer})};

  kelvo_api::skills::SkillDescriptor skill;
  // The canonical path holds characters that are not safe in a file name, so the file's uri
  // checked further down has to come from its safe form.
  skill.id = "builtin:kelvo-builtin://chrome/SKILL.md";
  skill.name = "chrome";
  skill.canonical_path = "kelvo-builtin://chrome/SKILL.md";
  skill.source = kelvo_api::skills::skill_source::BuiltIn{};
  skill.description = "drive chrome";
  skill.activation = kelvo_api::skills::SkillActivationState::Disabled;
  // Two entries are needed to see how diagnostics are joined: the first follows its label and the
  // second starts a line of its own.
  skill.diagnostics = {"first", "second"};

  kelvo_api::workflow::WorkflowImportItem mcp;
  mcp.id = "workflow-00000000000000aa";
  mcp.title = "Github MCP";
  mcp.summary = "an MCP server";
  mcp.source.source_type = kelvo_api::workflow::WorkflowSourceType::McpServer;
  mcp.source.path = ".mcp.json";
  mcp.source.hash = "abc";
  mcp.approval_required = true;
  mcp.command_capable = true;
  // One redacted value sits under an object key and one is an array element. Only the keyed one is
  // expected in the list of redacted fields.
  mcp.preview = kelvo_base::parse_json(R"({"servers":[{"env":{"TOKEN":"[redacted]"},"args":["[redacted]"]}]})");

  // A promotion of the grep tool, and a later duplicate that must not count.
  kelvo_api::discovery::DiscoveryPromotionRecord promoted;
  // Promotion records use the raw ids with the space, not the safe form "core-tools" found in the
  // group's own id and directory.
  promoted.item_id = "tool:core tools/grep";
  promoted.group_id = "tools:core tools";
  promoted.thread_id = "t1";
  promoted.promotion = kelvo_api::discovery::DiscoveryPromotionState::Reused;
  promoted.cache_status = kelvo_api::discovery::DiscoveryCacheStatus::Hit;
  promoted.timestamp = kelvo_base::DateTime::now_utc();
  // Same item, different state: if the later record won, the item would come out Expired instead
  // of Reused.
  auto ignored = promoted;
  ignored.promotion = kelvo_api::discovery::DiscoveryPromotionState::Expired;
  // Saved before the build, because the build reads the promotions from the state directory and is
  // not handed them.
  PromotionStore(scratch.paths().promotion_state_dir).save({promoted, ignored});

  FileBackedDiscoveryCatalog built =
      build_file_backed_catalog_with_skills(runtime, {mcp}, {skill}, scratch.paths());
  std::vector<std::string> ids;
  for (const auto& g : built.catalog.groups) ids.push_back(g.id);
  // Groups come out ordered by id and not by the order of the sources. A contributor without tools
  // still gets its group.
  EXPECT_EQ(ids, (std::vector<std::string>{"skills:registry", "subagents:dispatchers", "tools:core-tools",
                                           "tools:empty", "workflow-imports:mcp"}));
  // Only index files and the promotion file are listed; the schema, skill, subagent and import
  // files checked below are written as well but do not appear here. The import group's index lies
  // under mcp/mcp although its id starts with workflow-imports.
  EXPECT_EQ(relative(built, scratch.path()),
            (std::vector<std::string>{"catalog/index.json", "catalog/skills/registry/index.json",
                                      "catalog/subagents/dispatchers/index.json", "catalog/tools/core-tools/index.json",
                                      "catalog/tools/empty/index.json", "catalog/mcp/mcp/index.json",
                                      "state/discovery/promotions.json"}));

  // The positions used here and below, 0 for skills, 2 for core tools and 4 for imports, rely on
  // the id order checked above.
  const auto& tools_group = built.catalog.groups[2];
  ASSERT_EQ(tools_group.items.size(), 3u);
  // Items are sorted too: grep was contributed second but comes first. Its id and group_id keep
  // the raw contributor id, which is what lets the promotion record match.
  EXPECT_EQ(tools_group.items[0].id, "tool:core tools/grep");
  EXPECT_EQ(tools_group.items[0].group_id, "tools:core tools");
  EXPECT_EQ(tools_group.items[0].lifecycle, kelvo_api::discovery::DiscoveryLifecycleState::Reused);
  EXPECT_EQ(tools_group.items[0].cache_status, kelvo_api::discovery::DiscoveryCacheStatus::Hit);
  // Only the exact name read_artifact marks an artifact tool here. The similar read_artifacts
  // checks that a prefix match is not enough.
  EXPECT_EQ(tools_group.items[1].source.kind, kelvo_api::discovery::DiscoverySourceKind::ArtifactTools);
  EXPECT_EQ(tools_group.items[1].tags, (std::vector<std::string>{"tool", "artifact"}));
  EXPECT_EQ(tools_group.items[2].tags, (std::vector<std::string>{"tool"}));  // read_artifacts is not one
  // Three items, of which only grep has a promotion record, leave two hidden.
  EXPECT_EQ(tools_group.hidden_item_count, 2u);
  EXPECT_EQ(kelvo_base::read_file(scratch.path() / "catalog/tools/core-tools/grep.schema.json"),
            "{\n  \"type\": \"object\"\n}");
  Json empty_group = kelvo_base::parse_json(kelvo_base::read_file(scratch.path() / "catalog/tools/empty/index.json"));
  EXPECT_EQ(empty_group.at("itemCount"), Json(0));
  // As with the groups of the top index, an empty item list is omitted; itemCount still states the
  // zero.
  EXPECT_FALSE(empty_group.contains("items"));

  Json definition =
      kelvo_base::parse_json(kelvo_base::read_file(scratch.path() / "catalog/subagents/in-process/reviewer.json"));
  // Unset optional fields of a definition are written as explicit nulls, unlike the empty lists in
  // the indexes, which are dropped.
  EXPECT_TRUE(definition.at("model").is_null());
  EXPECT_TRUE(definition.at("max_turns").is_null());

  const auto& skill_item = built.catalog.groups[0].items.at(0);
  EXPECT_EQ(skill_item.status, kelvo_api::discovery::DiscoveryItemStatus::Disabled);
  // The value "built-in" is expected twice, so tags are compared as an ordered list in which
  // duplicates stay.
  EXPECT_EQ(skill_item.tags,
            (std::vector<std::string>{"skill", "built-in", "disabled", "global", "built-in"}));
  EXPECT_EQ(skill_item.hints, (std::vector<std::string>{"Visible in the global skill index when enabled.",
                                                        "Disabled by skill configuration."}));
  // The canonical path in safe form already ends in "SKILL.md", and the file's own extension is
  // added after it, hence the doubled ending.
  EXPECT_EQ(skill_item.schema->uri, "skills/built-in/kelvo-builtin---chrome-SKILL.md.md");
  EXPECT_EQ(kelvo_base::read_file(scratch.path() / "catalog" / skill_item.schema->uri),
            "# Skill: chrome\n\nDescription: drive chrome\n\nSource: Built-in skills\nCanonical path: "
            "kelvo-builtin://chrome/SKILL.md\nActivation: Disabled\nExposure: Global\nDiagnostics: first\n- second\n");

  const auto& mcp_item = built.catalog.groups[4].items.at(0);
  EXPECT_EQ(mcp_item.source.id, ".mcp.json");
  EXPECT_EQ(mcp_item.name, "Github MCP");
  EXPECT_EQ(mcp_item.source.auth_state, kelvo_api::discovery::DiscoveryAuthState::Required);
  EXPECT_EQ(mcp_item.status, kelvo_api::discovery::DiscoveryItemStatus::Disabled);
  EXPECT_EQ(mcp_item.tags, (std::vector<std::string>{"mcpserver", "command-capable", "approval-required"}));
  // The args element is redacted as well but has no key, so it gives no entry. The index in
  // "servers[0]" shows that the walk still goes through arrays to reach keyed values.
  EXPECT_EQ(mcp_item.redaction.fields, (std::vector<std::string>{"$.servers[0].env.TOKEN"}));
  EXPECT_TRUE(mcp_item.schema->redaction.redacted);
  // The schema's content hash is the hash given with the import's source, not one computed from
  // the preview file.
  EXPECT_EQ(mcp_item.schema->content_hash, "abc");
  // The item's file lies under workflow-imports/mcp, a different directory from that of its
  // group's index.
  EXPECT_TRUE(fs::exists(scratch.path() / "catalog/workflow-imports/mcp/workflow-00000000000000aa.json"));

  // The promotion file is left as it was.
  EXPECT_EQ(PromotionStore(scratch.paths().promotion_state_dir).load().size(), 2u);
}

// Tool names and subagent types that give one file name each keep a file of
// their own; the first keeps the plain name.
TEST(DiscoveryCatalogBuild, NamesThatGiveOneFileNameWriteDistinctFiles) {
  Scratch scratch;
  CatalogSources runtime;
  runtime.tool_contributors = {
      std::make_shared<FakeContributor>("core", std::vector<std::string>{"a b", "a-b", "a:b"})};
  std::vector<sub::SubagentDefinition> definitions(2);
  definitions[0].agent_type = "x y";
  definitions[0].description = "spaced";
  definitions[1].agent_type = "x-y";
  definitions[1].description = "dashed";
  runtime.subagent_dispatchers = {std::make_shared<FakeDispatcher>(definitions)};
  FileBackedDiscoveryCatalog built = build_file_backed_catalog_with_skills(runtime, {}, {}, scratch.paths());
  // Keyed by the item's name, which is unique across the two groups. The five entries expected
  // below are three tools and two subagents.
  std::map<std::string, std::string> uri_of;
  for (const auto& g : built.catalog.groups) {
    for (const auto& item : g.items) uri_of[item.name] = item.schema->uri;
  }
  ASSERT_EQ(uri_of.size(), 5u);
  EXPECT_EQ(uri_of["a b"], "tools/core/a-b.schema.json");
  EXPECT_EQ(uri_of["x y"], "subagents/in-process/x-y.json");
  std::set<std::string> distinct;
  for (const auto& [name, uri] : uri_of) {
    // insert() reports false for a uri seen before, so a collision is named together with the item
    // that ran into it.
    EXPECT_TRUE(distinct.insert(uri).second) << name << " shares " << uri;
    EXPECT_TRUE(fs::exists(scratch.path() / "catalog" / uri)) << uri;
  }
  // Distinct uris are not enough: the file must also hold its own item's definition. Reading the
  // second subagent's description back shows that the first did not end up in its place.
  const std::string dashed = kelvo_base::read_file(scratch.path() / "catalog" / uri_of["x-y"]);
  EXPECT_NE(dashed.find("dashed"), std::string::npos) << dashed;
}

TEST(DiscoveryCatalogBuild, AnUnchangedIndexIsNotRewrittenAndLeftoversGo) {
  Scratch scratch;
  const fs::path index = scratch.path() / "catalog/index.json";
  // A kill between writing a temporary file and renaming it left this.
  const fs::path leftover = scratch.path() / "catalog/.index.json.0a1b2c3d.tmp";
  fs::create_directories(leftover.parent_path());
  kelvo_base::write_file_atomic(leftover, "{");
  // Backdated by 25 hours to stand for an abandoned file. How a recent temporary file is treated
  // is not covered by this test.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(25));
  // A file replaced by rename gets a new inode, since old and new exist side by side until the
  // rename. An equal number therefore means that the index was left in place, which its text alone
  // could not show.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(index.c_str(), &st), 0);
    return st.st_ino;
  };

  CatalogSources runtime;
  runtime.tool_contributors = {std::make_shared<FakeContributor>("core", std::vector<std::string>{"grep"})};
  const FileBackedDiscoveryCatalog first = build_file_backed_catalog_with_skills(runtime, {}, {}, scratch.paths());
  EXPECT_FALSE(fs::exists(leftover));
  const auto written = inode();
  const std::string text = kelvo_base::read_file(index);

  const FileBackedDiscoveryCatalog again = build_file_backed_catalog_with_skills(runtime, {}, {}, scratch.paths());
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(kelvo_base::read_file(index), text);
  // The second build takes over the earlier build time; a new one would change the index text and
  // force a rewrite on every start.
  EXPECT_EQ(again.catalog.built_at, first.catalog.built_at);

  // A second contributor adds a group to the index, so this time the file has to be replaced.
  runtime.tool_contributors.push_back(std::make_shared<FakeContributor>("more", std::vector<std::string>{"glob"}));
  const FileBackedDiscoveryCatalog changed = build_file_backed_catalog_with_skills(runtime, {}, {}, scratch.paths());
  EXPECT_NE(inode(), written);
  // Reading the file back into the catalogue type ties the disk to the returned value, including
  // the build time.
  EXPECT_EQ(kelvo_base::from_json_text<dc::DiscoveryCatalog>(kelvo_base::read_file(index)),
            changed.catalog);
}

TEST(DiscoveryCatalogBuild, AnUncreatableRootWritesNothing) {
  Scratch scratch;
  kelvo_base::write_file_atomic(scratch.path() / "file", "x");
  // A regular file stands where a directory is needed, so the catalogue root can't be created
  // whatever the permissions are.
  DiscoveryCatalogPaths paths{scratch.path() / "file" / "catalog", scratch.path() / "state"};
  EXPECT_THROW(build_file_backed_catalog_with_skills({}, {}, {}, paths), kelvo_base::Error);
  // The failure must come before the state directory is touched, or a failed build would leave a
  // promotion file behind.
  EXPECT_FALSE(fs::exists(scratch.path() / "state"));
}

TEST(PromotionStoreTest, LoadsSavesAndEnsures) {
  Scratch scratch;
  PromotionStore store(scratch.path());
  // A missing file loads as an empty list, whereas the empty file at the end of this test is an
  // error.
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(store.ensure(), scratch.path() / "discovery/promotions.json");
  EXPECT_EQ(kelvo_base::read_file(store.path()), "[]");

  // The record has a key the store doesn't know and lacks the optional turnId. Loading accepts
  // both.
  kelvo_base::write_file_atomic(store.path(), R"([{"itemId":"i","groupId":"g","threadId":"t","promotion":"promoted",
    "cacheStatus":"warm","reusedCount":1,"timestamp":"2026-01-02T03:04:05Z","extra":true}])");
  store.ensure();  // never replaces an existing file
  auto records = store.load();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].turn_id.has_value());
  store.save(records);
  // Saving writes only the known fields, so the extra key is lost in a round trip, and an unset
  // turnId is left out instead of written as null.
  EXPECT_EQ(kelvo_base::read_file(store.path()).find("extra"), std::string::npos);
  EXPECT_EQ(kelvo_base::read_file(store.path()).find("turnId"), std::string::npos);

  // The same record without reusedCount: this field is required, and no default such as zero is
  // filled in.
  kelvo_base::write_file_atomic(store.path(), R"([{"itemId":"i","groupId":"g","threadId":"t","promotion":"promoted",
    "cacheStatus":"warm","timestamp":"2026-01-02T03:04:05Z"}])");
  try {
    store.load();
    ADD_FAILURE() << "loaded";
  } catch (const kelvo_base::Error& e) {
    // The missing field may be named by an inner cause, so the whole chain is searched and not
    // just the outer message.
    EXPECT_NE(e.format_chain().find("reusedCount"), std::string::npos) << e.format_chain();
  }
  kelvo_base::write_file_atomic(store.path(), "");
  EXPECT_THROW(store.load(), kelvo_base::Error);
}

TEST(CatalogFiles, SameTextIsKeptAndSymlinksAreReplacedNotFollowed) {
  Scratch scratch;
  const fs::path file = scratch.path() / "a" / "b.json";
  // The parent directory doesn't exist yet; write_json has to create it.
  write_json(file, Json{{"k", 1}});
  // Uses lstat so that a symlink would be looked at itself and not through its target.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode(file);
  write_json(file, Json{{"k", 1}});
  EXPECT_EQ(inode(file), first);  // not rewritten
  write_json(file, Json{{"k", 2}});
  EXPECT_NE(kelvo_base::read_file(file).find("2"), std::string::npos);

  const fs::path outside = scratch.path() / "outside.json";
  kelvo_base::write_file_atomic(outside, "keep");
  const fs::path link = scratch.path() / "a" / "link.json";
  // Following the link would overwrite a file outside the directory. The write has to put a
  // regular file in the link's place and leave the target's text alone.
  fs::create_symlink(outside, link);
  write_json(link, Json{{"k", 3}});
  EXPECT_EQ(kelvo_base::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path() / "a")) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.json", "link.json"}));  // no temporary left
}

// A contributor whose one tool's description the test changes.
class StampTool : public tools::ToolExecutor {
 public:
  explicit StampTool(std::string description) : spec_{"lint", std::move(description), Json{{"type", "object"}}} {}
  tools::ToolSpec spec() const override { return spec_; }
  tools::ToolExecutionMode execution_mode() const override { return tools::ToolExecutionMode::Parallel; }
  kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall call, tools::ToolExecutionContext) const override {
    co_return tools::ToolResult{call.id, call.name, "ok", Json()};
  }

 private:
  tools::ToolSpec spec_;
};

// Shared with the sources through a pointer, so a test can alter it between two refreshes without
// rebuilding the sources.
class StampContributor : public tools::ToolContributor {
 public:
  std::string id() const override { return "stamped"; }
  // Copies the current description into a new tool on each call, so a change shows from the next
  // contribution on.
  void contribute(tools::ToolRegistry& registry) const override {
    registry.register_tool(std::make_shared<StampTool>(description));
  }
  std::string description = "lints";
};

// Every file below `root` with its inode, size and change time.
std::map<std::string, std::string> file_states(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // Directories are skipped because removing a leftover file changes its parent's times, which
    // would look like a write.
    if (S_ISDIR(st.st_mode)) continue;
    // An atomic replacement changes the inode and a write in place changes the times, so even a
    // rewrite with identical bytes is seen.
    out[entry.path().lexically_relative(root).string()] =
        std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_nsec);
  }
  return out;
}

TEST(DiscoveryCatalogStamp, AnUnchangedStartWritesNothingAndAnyChangedInputOrFileBuildsAgain) {
  Scratch scratch;
  auto contributor = std::make_shared<StampContributor>();
  CatalogSources runtime;
  runtime.tool_contributors = {contributor};
  std::vector<kelvo_api::skills::SkillDescriptor> skills;
  const fs::path root = scratch.paths().catalog_root;
  const fs::path group_index = root / "tools/stamped/index.json";
  const fs::path schema = root / "tools/stamped/lint.schema.json";

  // Returns true when it built and false when the stamp still held. The first call finds no stamp
  // and has to build.
  ASSERT_TRUE(refresh_file_backed_catalog(runtime, {}, skills, scratch.paths()));
  ASSERT_TRUE(fs::exists(root / ".build-stamp.json"));
  // A writer killed before its rename left this; the stamp still holds.
  const fs::path leftover = root / "tools/stamped/.lint.schema.json.0a1b2c3d.tmp";
  kelvo_base::write_file_atomic(leftover, "{");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(25));
  // Taken while the leftover still exists, so its entry is removed again below before comparing.
  const auto states = file_states(scratch.path());
  // The leftover is cleared although nothing is built, so the cleanup doesn't depend on a build.
  EXPECT_FALSE(refresh_file_backed_catalog(runtime, {}, skills, scratch.paths()));
  EXPECT_FALSE(fs::exists(leftover));
  auto unchanged = states;
  unchanged.erase(leftover.lexically_relative(scratch.path()).string());
  EXPECT_EQ(file_states(scratch.path()), unchanged);

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> check;
  };
  // The cases run in order on the same directory and their changes add up: the skill added by the
  // second is still there for all later ones. Inputs come first, then outputs that were removed or
  // altered, then the stamp itself.
  const Case cases[] = {
      {"a tool's description", [&] { contributor->description = "lints harder"; },
       [&] { EXPECT_NE(kelvo_base::read_file(group_index).find("lints harder"), std::string::npos); }},
      {"a skill added",
       [&] {
         kelvo_api::skills::SkillDescriptor skill;
         skill.id = "user:fmt";
         skill.name = "fmt";
         skill.canonical_path = "/skills/fmt/SKILL.md";
         skill.source = kelvo_api::skills::skill_source::User{};
         skill.description = "formats";
         skills.push_back(skill);
       },
       [&] { EXPECT_NE(kelvo_base::read_file(root / "index.json").find("skills:registry"), std::string::npos); }},
      {"a promotion saved",
       [&] {
         dc::DiscoveryPromotionRecord record;
         // The ids have to match the contributor and tool exactly. The promotion state is left at
         // its default, which the check expects to find written as "promoted".
         record.item_id = "tool:stamped/lint";
         record.group_id = "tools:stamped";
         record.thread_id = "t1";
         PromotionStore(scratch.paths().promotion_state_dir).save({record});
       },
       [&] { EXPECT_NE(kelvo_base::read_file(group_index).find("\"promoted\""), std::string::npos); }},
      {"a schema file removed", [&] { fs::remove(schema); }, [&] { EXPECT_TRUE(fs::exists(schema)); }},
      {"a group index edited", [&] { kelvo_base::write_file_atomic(group_index, "{}"); },
       [&] { EXPECT_NE(kelvo_base::read_file(group_index).find("lint"), std::string::npos); }},
      {"the promotion file removed", [&] { fs::remove(PromotionStore(scratch.paths().promotion_state_dir).path()); },
       [&] { EXPECT_TRUE(fs::exists(PromotionStore(scratch.paths().promotion_state_dir).path())); }},
      {"a garbled stamp", [&] { kelvo_base::write_file_atomic(root / ".build-stamp.json", "{\"inputs\":"); },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Each change alone must make the stamp fail, since the previous round ended with a refresh
    // that found it valid.
    EXPECT_TRUE(refresh_file_backed_catalog(runtime, {}, skills, scratch.paths()));
    c.check();
    // What was built is what a full build writes.
    const std::string index = kelvo_base::read_file(root / "index.json");
    // The index text was read before this call, because a full build may write the same file. The
    // catalogues can be equal, build time included, because an unchanged index keeps its time.
    const FileBackedDiscoveryCatalog full = build_file_backed_catalog_with_skills(runtime, {}, skills, scratch.paths());
    EXPECT_EQ(kelvo_base::from_json_text<dc::DiscoveryCatalog>(index), full.catalog);
    // And the stamp covers it again.
    const auto after = file_states(scratch.path());
    // The full build in between must not upset the stamp either: the refresh has to return false
    // and leave all files as they were.
    EXPECT_FALSE(refresh_file_backed_catalog(runtime, {}, skills, scratch.paths()));
    EXPECT_EQ(file_states(scratch.path()), after);
  }
}

// A build stopped part-way keeps each file it wrote whole but leaves no
// stamp: the next start builds the whole catalogue again.
TEST(DiscoveryCatalogStamp, AStoppedBuildLeavesNoStampAndTheNextOneBuildsWhole) {
  Scratch scratch;
  auto contributor = std::make_shared<StampContributor>();
  CatalogSources runtime;
  runtime.tool_contributors = {contributor};
  const fs::path root = scratch.paths().catalog_root;
  int looks = 0;
  // Answers false the first time and true the second, so the build gets past one check and stops
  // at the next.
  const std::function<bool()> stop_at_the_second_file = [&looks] { return ++looks > 1; };
  try {
    (void)refresh_file_backed_catalog(runtime, {}, {}, scratch.paths(), stop_at_the_second_file);
    ADD_FAILURE() << "a stopped build finished";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "discovery catalog build stopped");
  }
  // Exactly two questions: once told to stop, the build doesn't ask again.
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(fs::exists(root / ".build-stamp.json"));
  // Other files may already be there, but neither the stamp nor the top index may exist, as either
  // would present a partial catalogue as finished.
  EXPECT_FALSE(fs::exists(root / "index.json"));

  // Starts on top of the partial files and must still report a build, since without a stamp
  // nothing on disk counts as current.
  EXPECT_TRUE(refresh_file_backed_catalog(runtime, {}, {}, scratch.paths(), [] { return false; }));
  EXPECT_TRUE(fs::exists(root / ".build-stamp.json"));
  const FileBackedDiscoveryCatalog full = build_file_backed_catalog_with_skills(runtime, {}, {}, scratch.paths());
  EXPECT_EQ(kelvo_base::from_json_text<dc::DiscoveryCatalog>(kelvo_base::read_file(root / "index.json")), full.catalog);
}

}  // namespace
}  // namespace kelvo_extension_host::discovery_catalog
