// Sub-agent settings of the runtime build: which folders are read, which
// definition wins, what the section overrides, and that the runtime build
// installs sub-agents only with definitions it can check.
#include "kelvo_cli/subagents_config.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::TempDir;
using kelvo_config::env_from_map;

// The values go into the front matter unquoted and unescaped, so callers must pass text that is
// valid there as it stands. `tools` may be a bare name such as read_file or a bracketed list such
// as [read_file, grep].
void write_agent(const fs::path& file, const std::string& name, const std::string& description,
                 const std::string& tools = "read_file") {
  fs::create_directories(file.parent_path());
  kelvo_base::write_file_atomic(file, "---\nname: " + name + "\ndescription: " + description + "\ntools: " + tools +
                                          "\n---\nBe brief.\n");
}

// Runs the resolution to its end on a one-thread runtime of its own, with default swarm limits.
// Variables come from `env`, not from the process, and a thrown error passes through to the
// caller, which resolve_error relies on.
kelvo_extension_host::config::DefaultSubagentsConfig resolve(std::optional<kelvo_config::SubagentsConfig> section,
                                                              kelvo_config::EnvLookup env) {
  kelvo_base::Runtime loop({.worker_threads = 1});
  return loop.block_on(kelvo::bootstrap::resolve_subagents_config(std::move(section), {}, std::move(env)));
}

// Returns the whole error chain, so an expected text here includes the cause after the file path.
// error_of, used by the runtime build tests below, gives the outermost message only. If nothing is
// thrown, the marker text makes the comparison fail readably.
std::string resolve_error(kelvo_config::SubagentsConfig section, kelvo_config::EnvLookup env) {
  try {
    resolve(std::move(section), std::move(env));
  } catch (const kelvo_base::Error& error) {
    return error.format_chain();
  }
  return "(resolved)";
}

TEST(SubagentsConfig, WorkspaceFolderReplacesTheUserFolderAndTheSectionOverridesDefaults) {
  TempDir home;
  // Three files in the two configured folders give two definitions: explore survives from the user
  // folder, and r.md takes the place of b.md because both are named review, whatever their file
  // names.
  write_agent(home.path() / "mine" / "b.md", "review", "user review");
  write_agent(home.path() / "mine" / "a.md", "explore", "user explore");
  write_agent(home.path() / "ws" / "r.md", "review", "workspace review");
  // This folder is the fallback for an unset user_dir. If it were read as well, the first
  // resolution would return three definitions instead of two.
  write_agent(home.path() / "data" / "agents" / "x.md", "unread", "default folder is not used");

  kelvo_config::SubagentsConfig section;
  section.enabled = true;
  section.disk.user_dir = "~/mine";
  section.disk.workspace_dir = (home.path() / "ws").string();
  section.default_agent = "review";
  section.max_depth = 3;
  section.include_child_transcript = true;
  auto env = env_from_map({{"HOME", home.path().string()}, {"KELVO_DATA_DIR", (home.path() / "data").string()}});
  const auto out = resolve(section, env);
  EXPECT_TRUE(out.enabled);
  ASSERT_EQ(out.definitions.size(), 2u);
  EXPECT_EQ(out.definitions[0].agent_type, "explore");
  EXPECT_EQ(out.definitions[1].description, "workspace review");
  EXPECT_EQ(out.default_agent, "review");
  EXPECT_EQ(out.max_depth, 3u);
  // The section leaves this limit, the timeout and expose_per_type unset, so these checks pin the
  // defaults.
  EXPECT_EQ(out.max_concurrent, 16u);
  EXPECT_EQ(out.default_timeout_seconds, 180u);
  EXPECT_TRUE(out.include_child_transcript);
  EXPECT_FALSE(out.expose_per_type);

  // Clears both folders but leaves the section enabled, so the user folder falls back to "agents"
  // under KELVO_DATA_DIR, where x.md is the only file.
  section.disk = {};
  section.default_agent = "  ";
  const auto from_default = resolve(section, env);
  ASSERT_EQ(from_default.definitions.size(), 1u);
  EXPECT_EQ(from_default.definitions[0].agent_type, "unread");
  // No definition named explore was loaded here, so the resolution accepts a default agent that is
  // absent from the definitions.
  EXPECT_EQ(from_default.default_agent, "explore") << "a blank default_agent keeps the default";
}

TEST(SubagentsConfig, OffOrAbsentReadsNothingAndKeepsTheSwarmLimits) {
  TempDir home;
  // Reading this file would fail the resolution, so a normal return shows that the folder was left
  // alone.
  kelvo_base::write_file_atomic(home.path() / "broken.md", "not a definition");
  kelvo_config::SubagentsConfig section;
  section.disk.user_dir = home.path().string();
  kelvo_api::subagents::swarm::AgentSwarmConfig swarm;
  swarm.max_subagents = 9;
  swarm.child_timeout_seconds = 30;
  kelvo_base::Runtime loop({.worker_threads = 1});
  // First a section whose `enabled` was never set, then no section at all; both must give the same
  // result.
  for (const auto& given : {std::optional<kelvo_config::SubagentsConfig>(section),
                            std::optional<kelvo_config::SubagentsConfig>()}) {
    const auto out = loop.block_on(kelvo::bootstrap::resolve_subagents_config(given, swarm, env_from_map({})));
    EXPECT_FALSE(out.enabled);
    EXPECT_TRUE(out.definitions.empty());
    EXPECT_EQ(out.swarm.max_subagents, 9u);
    EXPECT_EQ(out.swarm.child_timeout_seconds, 30u);
    EXPECT_EQ(out.default_agent, "explore");
  }
}

TEST(SubagentsConfig, LoaderAndHomeFolderFaultsStopTheResolution) {
  TempDir home;
  kelvo_base::write_file_atomic(home.path() / "bad.md", "---\nname: x\n---\n");
  kelvo_config::SubagentsConfig section;
  section.enabled = true;
  section.disk.workspace_dir = home.path().string();
  // The absent user folder is no fault in itself: the expected error is about bad.md.
  section.disk.user_dir = (home.path() / "missing").string();
  EXPECT_EQ(resolve_error(section, env_from_map({})),
            "failed to parse agent definition " + (home.path() / "bad.md").string() +
                ": agent definition is missing required frontmatter field `description`");

  // bad.md is still in the workspace folder, yet the home folder error is expected, so "~" must be
  // resolved before that file is parsed.
  section.disk.user_dir = "~";
  EXPECT_EQ(resolve_error(section, env_from_map({})),
            "subagents.disk.user_dir \"~\" names the home folder, but no home folder is known (HOME is not set)");
}

// Runs the real runtime build against the process environment, which scratch_ redirects for the
// length of each test. That change is process-wide, so these tests must not overlap within one
// process.
class SubagentsRuntimeBuild : public ::testing::Test {
 protected:
  // The loop is already gone when the caller receives the result; the tests only look at its
  // registry.
  static kelvo::bootstrap::BuiltRuntime build(kelvo_config::Config config) {
    kelvo_base::Runtime loop({.worker_threads = 1});
    return loop.block_on(kelvo::bootstrap::build_runtime_with_config(std::move(config), kelvo::args::CliOptions{}));
  }
  static std::string build_error(kelvo_config::Config config) {
    return kelvo_cli_testing::error_of([&] { build(std::move(config)); });
  }
  static bool has_subagents(const kelvo::bootstrap::BuiltRuntime& built) {
    const auto& manifests = built.runtime->registry().manifests();
    return std::any_of(manifests.begin(), manifests.end(),
                       [](const auto& manifest) { return manifest.id == "kelvo-ext-subagents"; });
  }
  // Sets no folders, so the build looks in the default one, which agents() names.
  static kelvo_config::Config enabled() {
    kelvo_config::Config config;
    config.subagents.emplace().enabled = true;
    return config;
  }
  // With KELVO_DATA_DIR unset by scratch_, the default agent folder lies under the configuration
  // folder. It does not exist until a test writes into it.
  fs::path agents() const { return scratch_.config() / "agents"; }

  kelvo_cli_testing::ScratchWorkspace scratch_;
};

TEST_F(SubagentsRuntimeBuild, AnEnabledSectionInstallsTheDefinitionsOfTheDefaultFolder) {
  write_agent(agents() / "explore.md", "explore", "Looks around", "[read_file, grep]");
  EXPECT_TRUE(has_subagents(build(enabled())));
  // explore.md is still on disk, so only the absent section accounts for the difference.
  EXPECT_FALSE(has_subagents(build(kelvo_config::Config{}))) << "no section: no sub-agents";
}

// Each step reuses explore.md, so one fault exists at a time: no file, then a well-formed file
// with an unknown tool, then one that cannot be parsed.
TEST_F(SubagentsRuntimeBuild, DefinitionsTheHostCannotUseStopTheBuild) {
  EXPECT_EQ(build_error(enabled()), "subagents are enabled but no agent definitions were loaded");
  write_agent(agents() / "explore.md", "explore", "Looks around", "[read_file, nope]");
  EXPECT_EQ(build_error(enabled()), "subagent \"explore\" references unknown tool \"nope\"");
  kelvo_base::write_file_atomic(agents() / "explore.md", "no front matter");
  EXPECT_EQ(build_error(enabled()), "failed to parse agent definition " + (agents() / "explore.md").string());
}

}  // namespace
