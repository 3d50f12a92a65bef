// The skill rules of config.toml: a list under [skills] that switches skills
// on and off and changes their exposure without touching the skill files,
// and the function that applies them to one skill.
//
//   [[skills.config]]
//   name = "review"
//   enabled = false
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/skills.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_config/foreign_sections.hpp"

namespace kelvo_config {
struct Config;
}

namespace kelvo_skills::config {

struct SkillConfigRule {
  std::optional<std::string> name;  // matches the skill's name
  std::optional<std::string> path;  // matches the skill's canonical path
  std::optional<bool> enabled;
  std::optional<kelvo_api::skills::SkillExposure> exposure;

  // How a writer addresses this rule: by path when it has one (even with a
  // name too), else by name; nothing for a rule with neither.
  std::optional<kelvo_api::skills::SkillSelector> selector() const;

  friend bool operator==(const SkillConfigRule&, const SkillConfigRule&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillConfigRule>) {
  using kelvo_base::field;
  using R = SkillConfigRule;
  return kelvo_base::record<R>("SkillConfigRule", field("name", &R::name).skip_if_absent().with_default(),
                               field("path", &R::path).skip_if_absent().with_default(),
                               field("enabled", &R::enabled).skip_if_absent().with_default(),
                               field("exposure", &R::exposure).skip_if_absent().with_default());
}

// The [skills] section.
struct SkillsConfig {
  std::vector<SkillConfigRule> config;  // applied in this order
  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsConfig>) {
  using kelvo_base::field;
  return kelvo_base::record<SkillsConfig>("SkillsConfig", field("config", &SkillsConfig::config).with_default());
}

// Reads the section the configuration keeps whole. Throws
// kelvo_base::JsonError naming "struct SkillsConfig" or "struct
// SkillConfigRule" for a malformed one.
SkillsConfig read_skills_config(const kelvo_config::SkillsConfig& section);
// The rules of a loaded configuration; none when it has no [skills].
SkillsConfig skills_config_of(const kelvo_config::Config& config);
// The section form to store back (rule keys in order, absent keys left out).
kelvo_config::SkillsConfig to_config_section(const SkillsConfig& skills);

struct SkillConfigOutcome {
  kelvo_api::skills::SkillExposure exposure = kelvo_api::skills::SkillExposure::Global;
  kelvo_api::skills::SkillActivationState activation = kelvo_api::skills::SkillActivationState::Enabled;
  std::vector<std::string> diagnostics;
  friend bool operator==(const SkillConfigOutcome&, const SkillConfigOutcome&) = default;
};

// The exposure and activation `skill` ends with after every matching rule,
// later rules overriding earlier ones. The skill itself is left unchanged.
SkillConfigOutcome apply_skill_config(const kelvo_api::skills::SkillDescriptor& skill,
                                      const std::vector<SkillConfigRule>& rules);

}  // namespace kelvo_skills::config
