// What a turn needs of the skill subsystem to bring skills into its prompt:
// the index of the skills offered to the model, the skills the prompt names
// and the body of each. The runtime keeps the loaded skills itself (they can
// be replaced at run time); a source only works over the list it is handed,
// so the next turn sees a change at once.
//
//   for (const auto& selector : source.parse_invocations(prompt)) {
//     auto found = source.resolve(skills, selector);
//     if (found.skill != nullptr) blocks.push_back(source.render_body(*found.skill));
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/skills.hpp"

namespace kelvo_api::skills {

// Why a selector of a prompt names no usable skill.
namespace skill_resolution_error {
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
// The single match is disabled.
struct Disabled {
  std::string name;  // of the skill
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
// Several skills match a name.
struct Ambiguous {
  std::string name;                          // as requested
  std::vector<std::string> canonical_paths;  // every match, in list order
  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};
}  // namespace skill_resolution_error

using SkillResolutionError = std::variant<skill_resolution_error::NotFound, skill_resolution_error::Disabled,
                                          skill_resolution_error::Ambiguous>;

struct SkillResolution {
  const Skill* skill = nullptr;  // into the list given to resolve; set on success
  std::optional<SkillResolutionError> error;  // set on failure
};

class SkillContextSource {
 public:
  virtual ~SkillContextSource() = default;

  // The block listing the skills the model may be offered unasked; none when
  // no skill qualifies.
  virtual std::optional<context::ContextBlock> render_global_index(const std::vector<Skill>& skills) const = 0;
  // The skill invocations written in a prompt, in order.
  virtual std::vector<SkillSelector> parse_invocations(std::string_view prompt) const = 0;
  // The one skill of `skills` that the selector names.
  virtual SkillResolution resolve(const std::vector<Skill>& skills, const SkillSelector& selector) const = 0;
  // The block carrying a resolved skill's body.
  virtual context::ContextBlock render_body(const Skill& skill) const = 0;
};

}  // namespace kelvo_api::skills
