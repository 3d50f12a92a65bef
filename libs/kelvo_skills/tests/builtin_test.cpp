/*
 * Pins the built-in skills as builtin_skills() returns them: their order, ids, descriptions and
 * the edges of their bodies, and which of them the global index lists. A second test runs one of
 * them through the configuration rules. Some skills are picked by position, so adding or
 * reordering one shifts the indexes used here.
 */
#include "kelvo_skills/builtin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_skills/config.hpp"

namespace kelvo_skills::builtin {
namespace {

using kelvo_api::skills::SkillActivationState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> names(const std::vector<kelvo_api::skills::Skill>& skills, bool global_only) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    if (!global_only || kelvo_api::skills::is_listed_in_global_index(s.descriptor)) out.push_back(s.descriptor.name);
  }
  return out;
}

TEST(BuiltinSkills, AllFiveParseCleanlyInTheirOrder) {
  auto skills = builtin_skills();
  EXPECT_THAT(names(skills, false),
              ElementsAre("vcs-snapshot", "pagewick", "chrome", "kelvo-config", "zinto-sandboxes"));
  EXPECT_THAT(names(skills, true), ElementsAre("kelvo-config", "zinto-sandboxes"));
  for (const auto& s : skills) {
    EXPECT_THAT(s.descriptor.diagnostics, IsEmpty()) << s.descriptor.name;
    // The id is the source's prefix plus the canonical path, so a renamed skill changes both its
    // path and its id.
    EXPECT_EQ(s.descriptor.id, "builtin:kelvo-builtin://" + s.descriptor.name + "/SKILL.md");
    // A body ends in exactly one newline and starts with none.
    EXPECT_TRUE(s.body.ends_with("\n")) << s.descriptor.name;
    EXPECT_FALSE(s.body.ends_with("\n\n")) << s.descriptor.name;
    EXPECT_FALSE(s.body.starts_with("\n")) << s.descriptor.name;
  }
  const auto& snapshot = skills.front().descriptor;
  EXPECT_EQ(snapshot.short_description, "Snapshot safely");
  EXPECT_EQ(snapshot.description, "Create scoped VCS snapshots from the current workspace state.");
  EXPECT_EQ(skills[4].descriptor.short_description, std::nullopt);
}

TEST(BuiltinSkills, ARuleDisablingChromeKeepsItWithADiagnostic) {
  auto skills = builtin_skills();
  const auto& chrome = skills[2].descriptor;
  // The rule matches by name alone, having no path, and leaves the exposure unset. The disabled
  // state and its diagnostic are read from the returned outcome.
  auto outcome = config::apply_skill_config(chrome, {config::SkillConfigRule{"chrome", {}, false, {}}});
  EXPECT_EQ(outcome.activation, SkillActivationState::Disabled);
  EXPECT_THAT(outcome.diagnostics, ElementsAre("built-in skill disabled by config"));
}

}  // namespace
}  // namespace kelvo_skills::builtin
