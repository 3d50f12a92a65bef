/*
 * These tests lay out a workspace, a home folder, plugins and a package in a scratch folder and
 * check which skills build_skills_registry gathers from them, and in what order. The environment
 * is passed in as a map, so a test decides which variables the lookup sees. One test has all the
 * sources working; the other takes most of them away and expects the workspace skills to remain.
 */
#include "kelvo_skills/workspace.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvo_skills::workspace {
namespace {

using testing::ScratchHome;


std::string skill_text(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: a skill\n---\nDo it.\n";
}

// Leaves out the built-in skills, so the expected lists name only what a test wrote.
std::vector<std::string> paths_of(const registry::SkillRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& skill : registry.skills) {
    if (!std::holds_alternative<kelvo_api::skills::skill_source::BuiltIn>(skill.descriptor.source)) {
      out.push_back(skill.descriptor.canonical_path);
    }
  }
  return out;
}

TEST(WorkspaceSkillRegistry, GathersWorkspaceUserPluginAndPackageRoots) {
  ScratchHome scratch;
  const auto ws = scratch.path() / "ws";
  scratch.write("ws/.git/HEAD", "ref");
  scratch.write("ws/.agents/skills/lint/SKILL.md", skill_text("lint"));
  scratch.write("home/.codex/skills/mine/SKILL.md", skill_text("mine"));
  scratch.write("plugins/p1/skills/fmt/SKILL.md", skill_text("fmt"));
  scratch.write("plugins/p2/skills/off/SKILL.md", skill_text("off"));
  scratch.write("pkg/skills/pk/SKILL.md", skill_text("pk"));
  // Install paths must be absolute scratch paths, so the JSON is assembled at run time. p2 has a
  // valid skill on disk and is missing from the result only because its state is disabled.
  const auto store = scratch.write(
      "marketplaces.json",
      R"({"marketplaces":[],"installedPlugins":[)"
      R"({"pluginId":"p1","installPath":")" + (scratch.path() / "plugins/p1").string() + R"(","state":"installed"},)"
      R"({"pluginId":"p2","installPath":")" + (scratch.path() / "plugins/p2").string() + R"(","state":"disabled"}]})");

  WorkspaceSkillSources sources;
  sources.env = kelvo_config::env_from_map(
      {{"HOME", (scratch.path() / "home").string()}, {"KELVO_MARKETPLACES_PATH", store.string()}});
  // Setting this callback replaces the lookup in the package settings, so the test needs no
  // package installed.
  sources.package_roots = [&](const std::filesystem::path&) {
    return std::vector<PackageSkillRoot>{{"tools", scratch.path() / "pkg/skills", "package://tools/skills"}};
  };
  registry::SkillRegistry registry = build_skills_registry(ws, std::nullopt, sources);
  EXPECT_EQ(paths_of(registry),
            (std::vector<std::string>{"workspace://.agents/skills/lint/SKILL.md", "user://.codex/skills/mine/SKILL.md",
                                      "plugin://p1/skills/fmt/SKILL.md", "package://tools/skills/pk/SKILL.md"}));
  // Package roots come last, so the last skill is pk. Its package id tools appears as the plugin
  // id pkg-tools.
  const auto& pk = registry.skills.back().descriptor;
  EXPECT_EQ(pk.source, kelvo_api::skills::SkillSource(kelvo_api::skills::skill_source::Plugin{"pkg-tools"}));
  EXPECT_GE(registry.skills.size(), 9u);  // the five built-in skills come too
}

TEST(WorkspaceSkillRegistry, ABrokenStoreOrNoHomeLeavesTheWorkspaceRoots) {
  ScratchHome scratch;
  const auto ws = scratch.path() / "ws";
  scratch.write("ws/.git/HEAD", "ref");
  scratch.write("ws/.claude/skills/lint/SKILL.md", skill_text("lint"));
  const auto store = scratch.write("marketplaces.json", "{ not json");
  WorkspaceSkillSources sources;
  // HOME is absent from the map, which removes the user root, and the store is not valid JSON,
  // which removes the plugin roots.
  sources.env = kelvo_config::env_from_map({{"KELVO_MARKETPLACES_PATH", store.string()}});
  // Passing a string exercises the other overload; the test above passes a path.
  registry::SkillRegistry registry = build_skills_registry(ws.string(), std::nullopt, sources);
  EXPECT_EQ(paths_of(registry), (std::vector<std::string>{"workspace://.claude/skills/lint/SKILL.md"}));
}

}  // namespace
}  // namespace kelvo_skills::workspace
