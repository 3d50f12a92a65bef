/*
 * Tests the start-up steps that read skill rules and write the discovery catalogue, using real
 * files in a scratch folder. A registry is built first and handed to one of two functions:
 * initialize_discovery_catalog takes an environment lookup and returns its warning, while
 * start_discovery_catalog reads the process environment and reports through a callback. Each way
 * is run once with a usable folder and once with a plain file in its place.
 */
#include "kelvo_extension_host/runtime_setup.hpp"

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_extension_host/default_registry.hpp"

namespace kelvo_extension_host::runtime_setup {
namespace {

namespace fs = std::filesystem;

// A scratch folder holding a workspace, a home folder (HOME points there)
// and the configuration folder.
class Scratch {
 public:
  const fs::path& path() const { return dir_.path(); }
  void write(const std::string& relative, std::string_view text) const {
    kelvo_base::testing::write_below(dir_.path(), relative, text);
  }
  // emplace does not overwrite, so a caller may pass its own KELVO_CONFIG_DIR. The lambda holds a
  // copy of the map and can outlive this call. Names outside the map read as unset, whatever the
  // process environment holds.
  kelvo_config::EnvLookup env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("KELVO_CONFIG_DIR", (dir_.path() / "config").string());
    return [extra](std::string_view name) -> std::optional<std::string> {
      auto it = extra.find(std::string(name));
      if (it == extra.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  // Makes the workspace and the home folder; gives the latter.
  static std::string home_in(const fs::path& dir) {
    fs::create_directories(dir / "ws");
    fs::create_directories(dir / "home");
    return (dir / "home").string();
  }

  // Must stay above home_: members are initialised in declaration order, and home_ calls
  // dir_.path().
  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv home_{"HOME", home_in(dir_.path())};
};

// Wraps a raw table as the [skills] section, so a test can supply badly typed values.
kelvo_config::Config with_skills(kelvo_base::JsonObject table) {
  kelvo_config::Config config;
  config.skills = kelvo_config::SkillsConfig{std::move(table)};
  return config;
}

TEST(SkillRules, ReadTheSectionAndRefuseAMalformedOne) {
  // A missing section gives no value instead of an error.
  EXPECT_EQ(skill_rules(kelvo_config::Config{}), std::nullopt);

  kelvo_base::JsonArray rules;
  rules.push_back(kelvo_base::Json(kelvo_base::JsonObject{{"name", kelvo_base::Json("lint")},
                                                          {"enabled", kelvo_base::Json(false)}}));
  auto read = skill_rules(with_skills({{"config", kelvo_base::Json(std::move(rules))}}));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].name, std::optional<std::string>("lint"));
  EXPECT_EQ((*read)[0].enabled, std::optional<bool>(false));

  try {
    skill_rules(with_skills({{"config", kelvo_base::Json("nope")}}));
    FAIL() << "a malformed [skills] section must not be ignored";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "invalid [skills] section");
    // The message names only the section; the chain must carry at least one further entry with the
    // cause.
    EXPECT_GE(error.chain().size(), 2u);
  }
}

TEST(WorkspaceSetup, WorkspaceSkillsAndImportsReachTheCatalogueAndAFailureIsOneWarning) {
  Scratch scratch;
  scratch.write("ws/.agents/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lints the code\n---\nRun it.\n");
  scratch.write("ws/AGENTS.md", "Run the linter before committing.\n");
  auto skills = workspace_skills(scratch.path() / "ws", std::nullopt);
  std::vector<std::string> names;
  for (const auto& skill : skills.skills) names.push_back(skill.descriptor.name);
  // Looks for one name and does not compare the whole list, since other skills may be found as
  // well.
  EXPECT_NE(std::find(names.begin(), names.end(), "lint"), names.end());

  config::DefaultRegistryConfig input;
  input.workspace_root = scratch.path() / "ws";
  // The same folder that env() gives as KELVO_CONFIG_DIR, so registry and catalogue share one
  // configuration folder.
  input.home_dir = scratch.path() / "config";
  auto registry = build_default_registry(std::move(input));

  // An empty string means success; the result is otherwise the warning text.
  EXPECT_EQ(initialize_discovery_catalog(*registry, skills.skills, scratch.env(), scratch.path() / "ws"), "");
  const std::string index = kelvo_base::read_file(scratch.path() / "config" / "discovery" / "index.json");
  EXPECT_NE(index.find("skills:registry"), std::string::npos);
  EXPECT_NE(index.find("\"tools:"), std::string::npos);
  // The workspace's guidance file is an importable workflow.
  EXPECT_NE(index.find("\"workflow-imports:workflow-imports\""), std::string::npos) << index;
  EXPECT_NE(index.find("\"origin\": \"AGENTS.md\""), std::string::npos) << index;
  EXPECT_TRUE(fs::exists(scratch.path() / "config" / "threads" / "discovery-state" / "discovery" / "promotions.json"));

  // A plain file where a folder is needed makes the catalogue fail without relying on file
  // permissions.
  scratch.write("not-a-folder", "x");
  const std::string warning = initialize_discovery_catalog(
      *registry, skills.skills, scratch.env({{"KELVO_DISCOVERY_CATALOG_DIR", (scratch.path() / "not-a-folder").string()}}));
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(warning.rfind("warning: discovery catalog unavailable: ", 0), 0u) << warning;
  EXPECT_EQ(warning.back(), '\n');
  // Together with the check above, this proves that the text is a single line ending in its only
  // newline.
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
}

TEST(WorkspaceSetup, TheStartUpCatalogueIsWholeOnceReadersStopWaiting) {
  Scratch scratch;
  config::DefaultRegistryConfig input;
  input.workspace_root = scratch.path();
  input.home_dir = scratch.path() / "config";
  auto registry = build_default_registry(std::move(input));
  // start_discovery_catalog takes no lookup, so the folders must be set in the process
  // environment.
  kelvo_base::testing::ScopedEnv catalog("KELVO_DISCOVERY_CATALOG_DIR", (scratch.path() / "catalog").string());
  kelvo_base::testing::ScopedEnv state("KELVO_DISCOVERY_STATE_DIR", (scratch.path() / "state").string());

  // The callback may run on the build's thread while the test is going on, so the text is guarded.
  // All three locals are declared before build and are therefore destroyed after it.
  std::mutex mutex;
  std::string warnings;
  auto warn = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    warnings += text;
  };
  DiscoveryCatalogBuild build = start_discovery_catalog(*registry, {}, warn);
  // The build may still run: a reader waits for it.
  kelvo_api::discovery::wait_for_catalog_rebuild();
  EXPECT_NE(kelvo_base::read_file(scratch.path() / "catalog" / "index.json").find("\"tools:"), std::string::npos);

  scratch.write("not-a-folder", "x");
  // Covers the earlier setting of the same variable and is undone first, as locals are destroyed
  // in reverse order.
  kelvo_base::testing::ScopedEnv broken("KELVO_DISCOVERY_CATALOG_DIR", (scratch.path() / "not-a-folder").string());
  build = start_discovery_catalog(*registry, {}, warn);
  // Wait before taking the lock: a callback needing the mutex while this thread held it would
  // block, and the wait would never end.
  build.wait();
  std::lock_guard lock(mutex);
  // The prefix must be at the very start, so this also shows that the first build warned of
  // nothing.
  EXPECT_EQ(warnings.rfind("warning: discovery catalog unavailable: ", 0), 0u) << warnings;
}

}  // namespace
}  // namespace kelvo_extension_host::runtime_setup
