/*
 * Checks how configuration rules change a skill and how the rules travel to and from config.toml.
 * The first tests build descriptors and rules in memory with two small helpers and compare whole
 * outcomes. The later ones go through the configuration library: a file is read into a section,
 * the section into rules, and the rules back into a section that is saved and read again. A last
 * test looks at the error messages for malformed sections.
 */
#include "kelvo_skills/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/sections.hpp"
#include "test_support.hpp"

namespace kelvo_skills::config {
namespace {

using kelvo_api::skills::SkillActivationState;
using kelvo_api::skills::SkillDescriptor;
using kelvo_api::skills::SkillExposure;
using kelvo_api::skills::SkillSource;

// Sets the activation from the `experimental` flag, so the two agree in every descriptor built
// here. The other fields, the exposure among them, keep their defaults; the expected outcomes show
// that the default exposure is Global.
SkillDescriptor skill(std::string name, std::string path, bool experimental = false,
                      SkillSource source = kelvo_api::skills::skill_source::Workspace{}) {
  SkillDescriptor d;
  d.name = std::move(name);
  d.canonical_path = std::move(path);
  d.source = std::move(source);
  d.experimental = experimental;
  d.activation = experimental ? SkillActivationState::Experimental : SkillActivationState::Enabled;
  return d;
}

// An empty optional means the rule says nothing about that field, which differs from setting it:
// no `enabled` leaves the activation alone, while false disables.
SkillConfigRule rule(std::optional<std::string> name, std::optional<std::string> path, std::optional<bool> enabled,
                     std::optional<SkillExposure> exposure = std::nullopt) {
  return SkillConfigRule{std::move(name), std::move(path), enabled, exposure};
}

// Rules run in list order and a later match overrides an earlier one: review is disabled by name,
// then enabled again by path, and ends Enabled. Enabling returns a skill to its own state, so
// trial goes from Experimental to Disabled and back to Experimental. A rule with two keys needs
// only one of them to match. The built-in diagnostic follows the final state, so chrome disabled
// and then enabled again reports nothing.
TEST(ApplySkillConfig, AppliesMatchingRulesInOrder) {
  const auto review = skill("review", "workspace://a/review/SKILL.md");
  const auto trial = skill("trial", "workspace://a/trial/SKILL.md", true);
  const auto chrome =
      skill("chrome", "kelvo-builtin://chrome/SKILL.md", false, kelvo_api::skills::skill_source::BuiltIn{});
  const std::string kBuiltinDisabled = "built-in skill disabled by config";
  struct Case {
    const char* name;
    SkillDescriptor skill;
    std::vector<SkillConfigRule> rules;
    SkillConfigOutcome expected;
  } cases[] = {
      {"no rules", review, {}, {SkillExposure::Global, SkillActivationState::Enabled, {}}},
      {"disabled by name", review, {rule("review", std::nullopt, false)},
       {SkillExposure::Global, SkillActivationState::Disabled, {}}},
      {"later rule re-enables",
       review,
       {rule("review", std::nullopt, false), rule(std::nullopt, review.canonical_path, true)},
       {SkillExposure::Global, SkillActivationState::Enabled, {}}},
      {"enabling an experimental skill keeps it experimental", trial,
       {rule("trial", std::nullopt, false), rule("trial", std::nullopt, true)},
       {SkillExposure::Global, SkillActivationState::Experimental, {}}},
      {"exposure only leaves the activation",
       trial,
       {rule("trial", std::nullopt, std::nullopt, SkillExposure::DirectOnly)},
       {SkillExposure::DirectOnly, SkillActivationState::Experimental, {}}},
      {"either key of a two-key rule matches", review, {rule("review", "workspace://elsewhere/SKILL.md", false)},
       {SkillExposure::Global, SkillActivationState::Disabled, {}}},
      {"names compare case-sensitively", review, {rule("Review", std::nullopt, false)},
       {SkillExposure::Global, SkillActivationState::Enabled, {}}},
      {"a rule with neither key never matches",
       review,
       {rule(std::nullopt, std::nullopt, false, SkillExposure::DirectOnly)},
       {SkillExposure::Global, SkillActivationState::Enabled, {}}},
      {"disabled built-in reports it", chrome, {rule("chrome", std::nullopt, false)},
       {SkillExposure::Global, SkillActivationState::Disabled, {kBuiltinDisabled}}},
      {"re-enabled built-in is quiet",
       chrome,
       {rule("chrome", std::nullopt, false), rule("chrome", std::nullopt, true)},
       {SkillExposure::Global, SkillActivationState::Enabled, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_skill_config(c.skill, c.rules), c.expected) << c.name;
  }
}

// A rule with both keys gives a selector for its path only, although applying the same rule
// matches on either key. A rule with neither key has no selector.
TEST(SkillConfigRule, SelectorPrefersThePath) {
  using kelvo_api::skills::skill_selector::Name;
  using kelvo_api::skills::skill_selector::Path;
  EXPECT_EQ(rule("a", "p", true).selector(), kelvo_api::skills::SkillSelector(Path{"p"}));
  EXPECT_EQ(rule("a", std::nullopt, true).selector(), kelvo_api::skills::SkillSelector(Name{"a"}));
  EXPECT_EQ(rule(std::nullopt, std::nullopt, true).selector(), std::nullopt);
}

TEST(SkillsConfigSection, ReadsAndWritesTheRulesOfConfigToml) {
  testing::ScratchHome home;
  auto file = home.write("config/config.toml",
                         "[[skills.config]]\nname = \"review\"\nenabled = false\n\n"
                         "[[skills.config]]\npath = \"workspace://x/SKILL.md\"\nexposure = \"direct_only\"\n");
  // The first table sets no exposure and the second no `enabled`; both must stay unset instead of
  // taking a default, or applying the rules would change more than the user wrote.
  auto loaded = skills_config_of(kelvo_config::load_config_file_from_path(file));
  SkillsConfig expected{{rule("review", std::nullopt, false),
                         rule(std::nullopt, "workspace://x/SKILL.md", std::nullopt, SkillExposure::DirectOnly)}};
  EXPECT_EQ(loaded, expected);
  // Unset fields are left out of the written section, not written as null, and the rules keep
  // their order.
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::Json(to_config_section(loaded).table)),
            R"({"config":[{"name":"review","enabled":false},)"
            R"({"path":"workspace://x/SKILL.md","exposure":"direct_only"}]})");

  // Written back through the configuration and read again, nothing changes.
  auto env = kelvo_config::env_from_map({{"KELVO_CONFIG_DIR", (home.path() / "config").string()}});
  // The environment names the folder that holds `file` as the configuration directory, so this
  // save writes the file that the next line reads.
  kelvo_config::save_skills_config(to_config_section(loaded), env);
  EXPECT_EQ(skills_config_of(kelvo_config::load_config_file_from_path(file)), expected);

  // A configuration without the section gives an empty rule list, not an error.
  EXPECT_EQ(skills_config_of(kelvo_config::Config{}), SkillsConfig{});
}

TEST(SkillsConfigSection, NamesTheRecordOfAMalformedSection) {
  // Returns only the what() of the exception that is caught, so the words looked for below must
  // stand in that message itself.
  auto read = [](kelvo_base::Json table) {
    try {
      read_skills_config(kelvo_config::SkillsConfig{table.get_object()});
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  using kelvo_base::Json;
  using ::testing::HasSubstr;
  EXPECT_THAT(read(Json{{"config", Json::array({"x"})}}), HasSubstr("struct SkillConfigRule"));
  // The input spells the value with a hyphen, so finding the underscore form shows that the
  // message lists the accepted values and does not merely echo the input.
  EXPECT_THAT(read(Json{{"config", Json::array({Json{{"exposure", "direct-only"}}})}}), HasSubstr("direct_only"));
  EXPECT_THAT(read(Json{{"config", "x"}}), HasSubstr("a sequence"));
}

}  // namespace
}  // namespace kelvo_skills::config
