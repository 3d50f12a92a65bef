/*
 * Adapts this library's free functions to the skill interface that the API declares. Rendering and
 * prompt parsing pass straight through, while resolve also translates the registry's error types
 * into the API's. One stateless object, handed out by make, serves all callers.
 */
#include "kelvo_skills/context_source.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_skills/invocation.hpp"
#include "kelvo_skills/registry.hpp"
#include "kelvo_skills/render.hpp"

namespace kelvo_skills::context_source {
namespace {

namespace sk = kelvo_api::skills;
namespace ours = registry::skill_resolution_error;
namespace theirs = sk::skill_resolution_error;

class RegistrySkillContextSource final : public sk::SkillContextSource {
 public:
  std::optional<kelvo_api::context::ContextBlock> render_global_index(
      const std::vector<sk::Skill>& skills) const override {
    return render::render_global_skill_index(skills);
  }

  std::vector<sk::SkillSelector> parse_invocations(std::string_view prompt) const override {
    return invocation::parse_skill_invocations(prompt);
  }

  sk::SkillResolution resolve(const std::vector<sk::Skill>& skills, const sk::SkillSelector& selector) const override {
    registry::SkillResolution found = registry::resolve_skill(skills, selector);
    if (found.skill != nullptr) return {found.skill, std::nullopt};
    // Dereferencing the error relies on resolve_skill setting one whenever it returns no skill.
    if (const auto* ambiguous = std::get_if<ours::Ambiguous>(&*found.error)) {
      return {nullptr, theirs::Ambiguous{ambiguous->name, ambiguous->canonical_paths}};
    }
    if (const auto* disabled = std::get_if<ours::Disabled>(&*found.error)) {
      // Canonical paths are unique, so the path names exactly one skill.
      const auto match = std::find_if(skills.begin(), skills.end(), [&](const sk::Skill& skill) {
        return skill.descriptor.canonical_path == disabled->canonical_path;
      });
      // The registry reports the path but the API wants the name; the path stands in if the list
      // has no such skill.
      return {nullptr, theirs::Disabled{match != skills.end() ? match->descriptor.name : disabled->canonical_path}};
    }
    // Whatever error is left becomes NotFound, so a new kind of registry error would also end up
    // here.
    return {nullptr, theirs::NotFound{}};
  }

  kelvo_api::context::ContextBlock render_body(const sk::Skill& skill) const override {
    return render::render_skill_body(skill);
  }
};

}  // namespace

std::shared_ptr<const sk::SkillContextSource> make() {
  // A function-local static is built once, even with threads racing for the first call.
  static const auto source = std::make_shared<const RegistrySkillContextSource>();
  return source;
}

}  // namespace kelvo_skills::context_source
