// The turn engine's skill source answers as the registry, the renderer and
// the invocation parser do, with errors in the engine's own terms.
#include "kelvo_skills/context_source.hpp"

#include <gtest/gtest.h>

#include "kelvo_skills/registry.hpp"
#include "kelvo_skills/render.hpp"

namespace kelvo_skills::context_source {
namespace {

namespace sk = kelvo_api::skills;
namespace err = sk::skill_resolution_error;

sk::Skill skill(std::string name, std::string path, sk::SkillActivationState activation,
                sk::SkillExposure exposure = sk::SkillExposure::Global) {
  sk::Skill out;
  out.descriptor.id = "workspace:" + path;
  out.descriptor.name = std::move(name);
  out.descriptor.canonical_path = std::move(path);
  out.descriptor.source = sk::skill_source::Workspace{};
  out.descriptor.description = "d";
  out.descriptor.exposure = exposure;
  out.descriptor.activation = activation;
  out.body = "\nbody\n";
  return out;
}

TEST(SkillContextSource, ResolvesOverTheGivenListWithEngineErrors) {
  using A = sk::SkillActivationState;
  const std::vector<sk::Skill> skills = {
      skill("review", "workspace://a/review/SKILL.md", A::Enabled),
      skill("review", "user://b/review/SKILL.md", A::Disabled),
      skill("lint", "workspace://a/lint/SKILL.md", A::Disabled),
      skill("try", "workspace://a/try/SKILL.md", A::Experimental, sk::SkillExposure::DirectOnly),
  };
  const auto source = make();
  struct Case {
    sk::SkillSelector selector;
    const sk::Skill* skill;  // expected on success
    std::optional<sk::SkillResolutionError> error;
  };
  const std::vector<Case> cases = {
      {sk::skill_selector::Name{"try"}, &skills[3], std::nullopt},
      {sk::skill_selector::Path{"workspace://a/review/SKILL.md"}, &skills[0], std::nullopt},
      {sk::skill_selector::Name{"review"}, nullptr,
       err::Ambiguous{"review", {"workspace://a/review/SKILL.md", "user://b/review/SKILL.md"}}},
      // The user sees which skill is off by its name, whichever way it was asked for.
      {sk::skill_selector::Name{"lint"}, nullptr, err::Disabled{"lint"}},
      {sk::skill_selector::Path{"user://b/review/SKILL.md"}, nullptr, err::Disabled{"review"}},
      {sk::skill_selector::Name{"Lint"}, nullptr, err::NotFound{}},
  };
  for (const auto& c : cases) {
    const sk::SkillResolution found = source->resolve(skills, c.selector);
    EXPECT_EQ(found.skill, c.skill);
    EXPECT_EQ(found.error, c.error);
  }

  // Index, invocations and bodies are the library's own.
  EXPECT_EQ(source->render_global_index(skills), render::render_global_skill_index(skills));
  EXPECT_EQ(source->render_body(skills[0]), render::render_skill_body(skills[0]));
  const auto selectors = source->parse_invocations("run $review then ${lint}.");
  ASSERT_EQ(selectors.size(), 2u);
  EXPECT_EQ(selectors[1], sk::SkillSelector(sk::skill_selector::Name{"lint"}));
}

}  // namespace
}  // namespace kelvo_skills::context_source
