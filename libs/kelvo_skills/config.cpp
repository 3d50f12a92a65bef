/*
 * Reads the skill rules out of the configuration and works out what they do to one skill. The
 * section goes from its raw table through JSON into typed rules, and to_config_section takes the
 * same way back. apply_skill_config then folds the rules, in list order, into an outcome.
 */
#include "kelvo_skills/config.hpp"

#include "kelvo_config/config.hpp"

namespace kelvo_skills::config {

using kelvo_api::skills::SkillActivationState;

std::optional<kelvo_api::skills::SkillSelector> SkillConfigRule::selector() const {
  if (path) return kelvo_api::skills::skill_selector::Path{*path};
  if (name) return kelvo_api::skills::skill_selector::Name{*name};
  return std::nullopt;
}

SkillsConfig read_skills_config(const kelvo_config::SkillsConfig& section) {
  return kelvo_base::from_json<SkillsConfig>(kelvo_base::Json(section.table));
}

SkillsConfig skills_config_of(const kelvo_config::Config& config) {
  return config.skills ? read_skills_config(*config.skills) : SkillsConfig{};
}

kelvo_config::SkillsConfig to_config_section(const SkillsConfig& skills) {
  kelvo_base::Json json = kelvo_base::to_json(skills);
  return kelvo_config::SkillsConfig{json.get_object()};
}

SkillConfigOutcome apply_skill_config(const kelvo_api::skills::SkillDescriptor& skill,
                                      const std::vector<SkillConfigRule>& rules) {
  // Starts from the skill's own values, which stay where no rule sets them.
  SkillConfigOutcome out{skill.exposure, skill.activation, {}};
  for (const auto& rule : rules) {
    // Either key suffices: a rule with both also hits a skill that shares only its name. A rule
    // with neither matches nothing.
    bool matches = (rule.path && *rule.path == skill.canonical_path) || (rule.name && *rule.name == skill.name);
    if (!matches) continue;
    if (rule.enabled) {
      // Enabling never lifts an experimental skill into the global index.
      out.activation = !*rule.enabled        ? SkillActivationState::Disabled
                       : skill.experimental ? SkillActivationState::Experimental
                                            : SkillActivationState::Enabled;
    }
    if (rule.exposure) out.exposure = *rule.exposure;
  }
  // Checked after the loop, so disabling and later re-enabling a built-in leaves no message.
  if (std::holds_alternative<kelvo_api::skills::skill_source::BuiltIn>(skill.source) &&
      out.activation == SkillActivationState::Disabled) {
    out.diagnostics.emplace_back("built-in skill disabled by config");
  }
  return out;
}

}  // namespace kelvo_skills::config
