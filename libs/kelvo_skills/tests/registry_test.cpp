/*
 * These tests write skill files into a scratch folder, load them through SkillRegistry::load and
 * check the order, descriptors, diagnostics and lookups that come out. The fixture turns short
 * folder names into roots below the scratch path and runs the load with that path as cwd. Files
 * have to be written before the load, because the registry is built from what is on disk at that
 * moment. The import test fills in its own options, since its relative paths depend on a different
 * cwd, and the slug test touches no files.
 */
#include "kelvo_skills/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvo_skills::registry {
namespace {

namespace source = kelvo_api::skills::skill_source;
using kelvo_api::skills::SkillActivationState;
using kelvo_api::skills::SkillExposure;
using kelvo_api::skills::skill_selector::Name;
using kelvo_api::skills::skill_selector::Path;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the smallest file the loader accepts here: a closed frontmatter block with name and
// description, then one body line. The body keeps its final newline, which the resolve test
// compares exactly.
std::string skill_md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody of " + name + "\n";
}

class SkillRegistryTest : public ::testing::Test {
 protected:
  // The folder is joined to the scratch path but not created, so a test can also describe a root
  // that does not exist.
  SkillRoot root(const std::string& folder, kelvo_api::skills::SkillSource src, std::string label) {
    return SkillRoot{std::move(src), home_.path() / folder, std::move(label)};
  }
  // Built-in skills are left out by default, so that sizes and indexes in a test count only the
  // skills it wrote.
  SkillRegistry load(std::vector<SkillRoot> roots, std::vector<config::SkillConfigRule> rules = {},
                     bool builtins = false) {
    SkillRegistryOptions options;
    options.cwd = home_.path();
    options.roots = std::move(roots);
    options.rules = std::move(rules);
    options.include_builtins = builtins;
    return SkillRegistry::load(std::move(options));
  }
  // Canonical paths identify skills where names cannot: two loaded skills may share a name, but a
  // repeated path is dropped.
  static std::vector<std::string> paths(const SkillRegistry& r) {
    std::vector<std::string> out;
    for (const auto& s : r.skills) out.push_back(s.descriptor.canonical_path);
    return out;
  }

  // GoogleTest constructs a new fixture for each test, so every test starts with its own scratch
  // folder.
  testing::ScratchHome home_;
};

TEST_F(SkillRegistryTest, OrdersBySourceThenNameAndKeepsBuiltinsFirst) {
  home_.write("ws/skills/aaa/SKILL.md", skill_md("aaa"));
  // The folder is zed but the frontmatter name is beta; the canonical path expected below follows
  // the folder.
  home_.write("ws/skills/zed/SKILL.md", skill_md("beta"));
  home_.write("home/.agents/skills/alpha/SKILL.md", skill_md("alpha"));
  home_.write("ws/skills/loose/notes.md", "x");  // no SKILL.md: skipped
  home_.write("ws/skills/SKILL.md", skill_md("top"));  // files in a plain root are never loaded
  // The user root is passed first and alpha would sort ahead of beta, yet the workspace skills are
  // expected before it: source outranks both root order and name.
  auto r = load({root("home/.agents/skills", source::User{}, "user://.agents/skills"),
                 root("ws/skills", source::Workspace{}, "workspace://skills"),
                 root("missing", source::Workspace{}, "workspace://missing")},
                {}, true);
  EXPECT_THAT(paths(r), ElementsAre("kelvo-builtin://chrome/SKILL.md", "kelvo-builtin://kelvo-config/SKILL.md",
                                    "kelvo-builtin://pagewick/SKILL.md", "kelvo-builtin://vcs-snapshot/SKILL.md",
                                    "kelvo-builtin://zinto-sandboxes/SKILL.md", "workspace://skills/aaa/SKILL.md",
                                    "workspace://skills/zed/SKILL.md", "user://.agents/skills/alpha/SKILL.md"));
  // A missing root, a folder without SKILL.md and a SKILL.md lying directly in the root are passed
  // over without a diagnostic.
  EXPECT_THAT(r.diagnostics, IsEmpty());
  // With no roots only the built-ins remain. A new built-in changes this count as well as the list
  // above.
  EXPECT_EQ(load({}, {}, true).skills.size(), 5u);
}

TEST_F(SkillRegistryTest, ReportsFilesThatFailAndDropsRepeatedCanonicalPaths) {
  auto broken = home_.write("a/skills/broken/SKILL.md", "---\nname: x\n");
  home_.write("a/skills/dup/SKILL.md", skill_md("first"));
  home_.write("b/skills/dup/SKILL.md", skill_md("second"));
  auto r = load({root("a/skills", source::Workspace{}, "workspace://skills"),
                 root("b/skills", source::Workspace{}, "workspace://skills")});
  // The list holds exactly one entry, so dropping the repeated path is silent while the unclosed
  // frontmatter is reported.
  EXPECT_THAT(r.diagnostics, ElementsAre(broken.string() + ": SKILL.md frontmatter is not closed"));
  ASSERT_EQ(r.skills.size(), 1u);
  EXPECT_EQ(r.skills[0].descriptor.name, "first");
}

TEST_F(SkillRegistryTest, LoadsRuleFilesAsDirectOnlySkillsNamedBySlug) {
  home_.write("ws/.cursor/rules/My Rule.mdc", "# Keep imports sorted\nmore\n");
  home_.write("ws/.cursor/rules/!!!.md", "---\ndescription: punct\n---\nb");
  home_.write("ws/.cursor/rules/LOUD.MD", "ignored");
  home_.write("ws/.cursor/rules/folder/SKILL.md", skill_md("inner"));
  auto r = load({root("ws/.cursor/rules", source::Workspace{}, "workspace://.cursor/rules")});
  // The three are !!!.md, folder/SKILL.md and My Rule.mdc; the upper-case .MD extension is not
  // picked up. Sorted by name they come out as cursor-rule, inner, my-rule, which fixes the
  // indexes used below.
  ASSERT_EQ(r.skills.size(), 3u) << ::testing::PrintToString(paths(r));
  const auto& punct = r.skills[0].descriptor;
  EXPECT_EQ(punct.name, "cursor-rule");
  EXPECT_EQ(punct.canonical_path, "workspace://.cursor/rules/!!!.md");
  const auto& inner = r.skills[1].descriptor;
  // A folder with its own SKILL.md stays an ordinary global skill even inside a rules root; only
  // the loose files become direct-only.
  EXPECT_EQ(inner.exposure, SkillExposure::Global);
  const auto& rule = r.skills[2].descriptor;
  EXPECT_EQ(rule.name, "my-rule");
  // Without frontmatter the description comes from the first line, with its heading mark removed.
  EXPECT_EQ(rule.description, "Keep imports sorted");
  EXPECT_EQ(rule.exposure, SkillExposure::DirectOnly);
  // This note sits on the skill's descriptor, not in the registry's diagnostics, because the file
  // did load.
  EXPECT_THAT(rule.diagnostics, ElementsAre("loaded plain markdown without SKILL.md frontmatter"));

  // A label alone does not make a rule root; the path does.
  auto by_path = load({root("ws/.cursor/rules", source::Workspace{}, "x")});
  EXPECT_EQ(by_path.skills.size(), 3u);
}

// Runs of other characters collapse into one dash, and dashes at the ends are dropped; a stem with
// nothing left gets the fallback cursor-rule. In the fourth case the accented letter and the space
// together give one dash. In the fifth, U+0130 lowercases to i plus a combining dot, and that dot
// becomes the dash in i-stanbul.
TEST(RuleFileSlug, FoldsCaseAndSeparators) {
  struct Case {
    const char* stem;
    const char* slug;
  } cases[] = {{"My Rule", "my-rule"},        {"--a__b--", "a-b"},     {"!!!", "cursor-rule"},
               {"caf\xC3\xA9 bar", "caf-bar"}, {"\xC4\xB0stanbul", "i-stanbul"}, {"v2.Final", "v2-final"},
               {"", "cursor-rule"}};
  for (const auto& c : cases) EXPECT_EQ(rule_file_slug(c.stem), c.slug) << c.stem;
}

TEST_F(SkillRegistryTest, ResolvesByNameOrPathWithDisabledAndAmbiguousErrors) {
  home_.write("ws/skills/review/SKILL.md", skill_md("review"));
  home_.write("home/skills/review/SKILL.md", skill_md("review"));
  home_.write("ws/skills/lint/SKILL.md", skill_md("lint"));
  // The first rule disables one skill by canonical path, the second disables by name. Only the
  // user's review is switched off, so the workspace copy stays usable.
  auto r = load({root("home/skills", source::User{}, "user://skills"),
                 root("ws/skills", source::Workspace{}, "workspace://skills")},
                {config::SkillConfigRule{{}, "user://skills/review/SKILL.md", false, {}},
                 config::SkillConfigRule{"lint", {}, false, {}}});
  // A disabled skill still counts as a match for its name, so review is ambiguous although only
  // one copy is enabled. The message lists the paths in registry order, workspace before user.
  auto ambiguous = r.resolve(Name{"review"});
  ASSERT_TRUE(ambiguous.error.has_value());
  EXPECT_EQ(resolution_error_message(*ambiguous.error),
            "skill name review is ambiguous; select by canonical path: workspace://skills/review/SKILL.md, "
            "user://skills/review/SKILL.md");
  auto enabled = r.resolve(Path{"workspace://skills/review/SKILL.md"});
  ASSERT_NE(enabled.skill, nullptr);
  EXPECT_EQ(enabled.skill->body, "body of review\n");
  auto disabled = r.resolve(Path{"user://skills/review/SKILL.md"});
  ASSERT_TRUE(disabled.error.has_value());
  EXPECT_EQ(resolution_error_message(*disabled.error), "skill disabled: user://skills/review/SKILL.md");
  // A single match that is disabled reports its canonical path, not that the skill was not found.
  EXPECT_EQ(resolution_error_message(*r.resolve(Name{"lint"}).error),
            "skill disabled: workspace://skills/lint/SKILL.md");
  // Names are matched with case, so Review does not find review.
  EXPECT_EQ(resolution_error_message(*r.resolve(Name{"Review"}).error), "skill not found");
}

TEST_F(SkillRegistryTest, LoadsEnabledSkillImportsRelativeToTheWorkspace) {
  home_.write("ws/imported/SKILL.md", skill_md("imp"));
  auto item = [](std::string id, kelvo_api::workflow::WorkflowSourceType type,
                 kelvo_api::workflow::WorkflowImportState state, std::string path) {
    kelvo_api::workflow::WorkflowImportItem i;
    i.id = std::move(id);
    i.source.source_type = type;
    i.source.path = std::move(path);
    i.state = state;
    return i;
  };
  using kelvo_api::workflow::WorkflowImportState;
  using kelvo_api::workflow::WorkflowSourceType;
  SkillRegistryOptions options;
  // Import paths are relative to cwd: imported/SKILL.md has to mean ws/imported/SKILL.md.
  options.cwd = home_.path() / "ws";
  // Only workflow-1 yields a skill. workflow-2 is merely detected and workflow-3 is a hook, and
  // both are skipped silently; workflow-4 is eligible but its file is absent, which gives the one
  // diagnostic.
  options.workflow_imports = {
      item("workflow-1", WorkflowSourceType::Skill, WorkflowImportState::Enabled, "imported/SKILL.md"),
      item("workflow-2", WorkflowSourceType::Skill, WorkflowImportState::Detected, "imported/SKILL.md"),
      item("workflow-3", WorkflowSourceType::Hook, WorkflowImportState::Enabled, "imported/SKILL.md"),
      item("workflow-4", WorkflowSourceType::Skill, WorkflowImportState::Enabled, "gone/SKILL.md")};
  auto r = SkillRegistry::load(std::move(options));
  ASSERT_EQ(r.skills.size(), 1u);
  // The path in the id is built from the import's id, not from where the file lies in the
  // workspace.
  EXPECT_EQ(r.skills[0].descriptor.id, "imported:workflow-import://workflow-1/SKILL.md");
  EXPECT_EQ(r.skills[0].descriptor.source, kelvo_api::skills::SkillSource(source::Imported{"workflow-1"}));
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_TRUE(r.diagnostics[0].starts_with("workflow-4: read skill file ")) << r.diagnostics[0];
}

}  // namespace
}  // namespace kelvo_skills::registry
