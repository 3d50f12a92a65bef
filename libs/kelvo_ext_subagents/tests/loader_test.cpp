// Loading a folder of agent definition files, and the default user folder.
#include "kelvo_ext_subagents/loader.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_subagents/user_agent_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::TempDir;
using kelvo_ext_subagents::loader::AgentDefinitions;

// Smallest definition the tests need: one tool and an empty body. The name in the frontmatter
// becomes the table key, not the file name, so two files can define the same role.
std::string definition_file(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\ntools: read_file\n---\n";
}

// Blocks until the load coroutine finishes. Entries go into the caller's table, so repeated calls
// accumulate, and a load failure is rethrown here, which load_error depends on.
void load(const fs::path& dir, AgentDefinitions& into) {
  kelvo_base::Runtime loop({.worker_threads = 1});
  loop.block_on(kelvo_ext_subagents::loader::load_dir(dir, into));
}

// Gives the error messages from outermost context to root cause. An empty vector means the load
// succeeded; exceptions of other types pass through.
std::vector<std::string> load_error(const fs::path& dir, AgentDefinitions& into) {
  try {
    load(dir, into);
  } catch (const kelvo_base::Error& error) {
    return error.chain();
  }
  return {};
}

TEST(AgentLoader, LoadsMdFilesInPathOrderAndLaterFoldersReplaceEarlier) {
  TempDir user, workspace;
  // b.md is written before a.md on purpose: in creation order "from a" would win, while in path
  // order b.md is loaded last and replaces it.
  kelvo_base::write_file_atomic(user.path() / "b.md", definition_file("explore", "from b"));
  kelvo_base::write_file_atomic(user.path() / "a.md", definition_file("explore", "from a"));
  kelvo_base::write_file_atomic(user.path() / "c.md", definition_file("review", "user review"));
  // None of these three has the exact extension .md. The last has no extension at all, since
  // std::filesystem treats a leading dot as part of the stem.
  kelvo_base::write_file_atomic(user.path() / "x.MD", "not read");
  kelvo_base::write_file_atomic(user.path() / "y.markdown", "not read");
  kelvo_base::write_file_atomic(user.path() / ".md", "not read");
  kelvo_base::write_file_atomic(workspace.path() / "r.md", definition_file("review", "workspace review"));

  AgentDefinitions table;
  load(user.path(), table);
  // Three files are loaded but only two names exist, because explore is defined twice.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("explore").description, "from b");
  // Loading into the same table replaces review and leaves explore, which this folder does not
  // define, as it was.
  load(workspace.path(), table);
  EXPECT_EQ(table.at("review").description, "workspace review");
  EXPECT_EQ(table.at("explore").description, "from b");
}

TEST(AgentLoader, MissingFolderLoadsNothingOtherFaultsStopTheLoad) {
  TempDir dir;
  AgentDefinitions table;
  load(dir.path() / "missing", table);
  EXPECT_TRUE(table.empty());

  // A path that exists but is not a folder is an error, unlike the missing path above.
  kelvo_base::write_file_atomic(dir.path() / "file", "x");
  EXPECT_EQ(load_error(dir.path() / "file", table),
            (std::vector<std::string>{"failed to read agent directory " + (dir.path() / "file").string(),
                                      "Not a directory (os error 20)"}));

  const fs::path agents = dir.path() / "agents";
  // The folder's name ends in .md, so it passes the name check and fails only when read. a.md
  // sorts before sub.md, so its definition is already in the table by then.
  fs::create_directories(agents / "sub.md");
  kelvo_base::write_file_atomic(agents / "a.md", definition_file("first", "ok"));
  EXPECT_EQ(load_error(agents, table),
            (std::vector<std::string>{"failed to read agent definition " + (agents / "sub.md").string(),
                                      "Is a directory (os error 21)"}));
  EXPECT_EQ(table.count("first"), 1u) << "definitions before the failure stay";
  fs::remove(agents / "sub.md");

  // The byte 0xFF never occurs in valid UTF-8, so this fails in the read step, before any parsing,
  // and the message says "failed to read".
  kelvo_base::write_file_atomic(agents / "b.md", "---\nname: b\n\xff: x\n---\n");
  EXPECT_EQ(load_error(agents, table),
            (std::vector<std::string>{"failed to read agent definition " + (agents / "b.md").string(),
                                      "stream did not contain valid UTF-8"}));
  // Valid text this time, but the name line has no colon, so the failure moves to the parse step
  // and quotes the line.
  kelvo_base::write_file_atomic(agents / "b.md", "---\nname b\n---\n");
  EXPECT_EQ(load_error(agents, table),
            (std::vector<std::string>{"failed to parse agent definition " + (agents / "b.md").string(),
                                      "invalid frontmatter line \"name b\""}));
}

TEST(AgentLoader, DefaultUserFolderPrefersTheDataFolder) {
  using kelvo_config::env_from_map;
  using kelvo_ext_subagents::default_user_agent_dir;
  // With all three variables set, the data folder wins over the config folder and HOME.
  EXPECT_EQ(default_user_agent_dir(env_from_map({{"KELVO_DATA_DIR", "/d"}, {"KELVO_CONFIG_DIR", "/c"}, {"HOME", "/h"}})),
            fs::path("/d/agents"));
  // The tilde stays as written even though HOME is set.
  EXPECT_EQ(default_user_agent_dir(env_from_map({{"KELVO_CONFIG_DIR", "~/c"}, {"HOME", "/h"}})), fs::path("~/c/agents"));
  // Only the HOME fallback adds a .kelvo level before agents.
  EXPECT_EQ(default_user_agent_dir(env_from_map({{"HOME", "/h"}})), fs::path("/h/.kelvo/agents"));
  // With nothing to build a path from, the result is empty rather than a guessed folder.
  EXPECT_EQ(default_user_agent_dir(env_from_map({})), std::nullopt);
}

}  // namespace
