/*
 * These tests pin the exact text and metadata that skills are rendered to, and the skill names
 * parsed out of a prompt. Skills are built in memory, so no files are read. The index test covers
 * filtering, sorting and escaping over a whole list, the body test covers one skill, and the
 * invocation test covers the dollar syntax that the index's usage lines advertise.
 */
#include "kelvo_skills/render.hpp"

#include <gtest/gtest.h>

#include "kelvo_skills/invocation.hpp"

namespace kelvo_skills::render {
namespace {

using kelvo_api::skills::Skill;
using kelvo_api::skills::SkillActivationState;
using kelvo_api::skills::SkillExposure;

// The id is built from path before path is moved into the descriptor; swapping those lines would
// lose it.
Skill skill(std::string name, std::string path, std::string description = "d") {
  Skill s;
  s.descriptor.id = "workspace:" + path;
  s.descriptor.name = std::move(name);
  s.descriptor.canonical_path = std::move(path);
  s.descriptor.description = std::move(description);
  s.body = "body";
  return s;
}

TEST(SkillIndex, ListsEnabledGlobalSkillsByNameThenPath) {
  std::vector<Skill> skills;
  skills.push_back(skill("zeta", "w://z", "Z"));
  skills.push_back(skill("a&b", "w://\"q\"", "uses <tags> & \"quotes\""));
  skills.push_back(skill("alpha", "w://b"));
  // The short description replaces the default "d" in the expected text.
  skills.back().descriptor.short_description = "short";
  skills.push_back(skill("alpha", "w://a"));
  skills.push_back(skill("hidden", "w://h"));
  skills.back().descriptor.exposure = SkillExposure::DirectOnly;
  skills.push_back(skill("off", "w://o"));
  skills.back().descriptor.activation = SkillActivationState::Disabled;
  skills.push_back(skill("new", "w://n"));
  // Experimental is left out just like Disabled: only enabled skills with global exposure are
  // listed.
  skills.back().descriptor.activation = SkillActivationState::Experimental;

  std::optional<kelvo_api::context::ContextBlock> block = render_global_skill_index(skills);
  ASSERT_TRUE(block.has_value());
  // Quotes are escaped in attributes but kept in the description, and the usage line shows the
  // name unescaped, as a user would type it. The two alphas are ordered by path.
  const std::string expected =
      "<skills>\n"
      "<skill name=\"a&amp;b\" path=\"w://&quot;q&quot;\">\n"
      "<description>uses &lt;tags&gt; &amp; \"quotes\"</description>\n"
      "<usage>Invoke with $a&b or ${a&b}.</usage>\n"
      "</skill>\n"
      "<skill name=\"alpha\" path=\"w://a\">\n<description>d</description>\n"
      "<usage>Invoke with $alpha or ${alpha}.</usage>\n</skill>\n"
      "<skill name=\"alpha\" path=\"w://b\">\n<description>short</description>\n"
      "<usage>Invoke with $alpha or ${alpha}.</usage>\n</skill>\n"
      "<skill name=\"zeta\" path=\"w://z\">\n<description>Z</description>\n"
      "<usage>Invoke with $zeta or ${zeta}.</usage>\n</skill>\n"
      "</skills>";
  EXPECT_EQ(block->text, expected);
  EXPECT_EQ(block->id, "skills.global_index");
  EXPECT_EQ(block->priority, 80);
  // The estimate is a quarter of the byte count, rounded up: 9 bytes would give 3.
  EXPECT_EQ(block->token_estimate, (expected.size() + 3) / 4);
  EXPECT_EQ(kelvo_base::to_json_string(block->metadata), R"({"kind":"skills.global_index"})");

  // Index 4 is the direct-only skill hidden. With nothing to list there is no block at all, not an
  // empty skills element.
  std::vector<Skill> direct_only{skills[4]};
  EXPECT_FALSE(render_global_skill_index(direct_only).has_value());
}

TEST(SkillBody, WrapsTheTrimmedBody) {
  Skill s = skill("a&b", "w://\"q\"");
  s.body = "\n\n  line one\nline two  \n\n";
  kelvo_api::context::ContextBlock block = render_skill_body(s);
  EXPECT_EQ(block.text, "<skill name=\"a&amp;b\" path=\"w://&quot;q&quot;\">\nline one\nline two\n</skill>");
  // The block id and the metadata carry the raw path; only the rendered text has entities.
  EXPECT_EQ(block.id, "skills.body.workspace:w://\"q\"");
  EXPECT_EQ(block.priority, 90);
  EXPECT_EQ(block.token_estimate, (block.text.size() + 3) / 4);
  EXPECT_EQ(kelvo_base::to_json_string(block.metadata),
            R"({"kind":"skills.body","name":"a&b","canonicalPath":"w://\"q\""})");
  EXPECT_EQ(escape_attr("it's & <x>"), "it's &amp; &lt;x&gt;");
}

TEST(SkillInvocations, FindsBareAndBracedNames) {
  auto names = [](std::string_view prompt) {
    std::vector<std::string> out;
    for (const auto& selector : invocation::parse_skill_invocations(prompt)) {
      out.push_back(std::get<kelvo_api::skills::skill_selector::Name>(selector).name);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("use $review then ${vcs-snapshot}."), (V{"review", "vcs-snapshot"}));
  // The first dollar has no name after it and is skipped, and the second one starts the name.
  EXPECT_EQ(names("$$name and $name"), (V{"name", "name"}));
  // A braced name that is empty or holds a space or dot is discarded up to its closing brace, so
  // $inside is not found.
  EXPECT_EQ(names("${} ${a b} ${x.y $inside} $after"), (V{"after"}));
  // Without a closing brace the scan carries on behind the opening, so $still counts.
  EXPECT_EQ(names("${open $still"), (V{"still"}));
  EXPECT_EQ(names("costs$5, $path/x"), (V{"5", "path"}));
  // A bare name stops at the first non-ASCII byte, while a braced one containing such a byte is
  // refused whole.
  EXPECT_EQ(names("$caf\xC3\xA9 ${caf\xC3\xA9} $"), (V{"caf"}));
}

}  // namespace
}  // namespace kelvo_skills::render
