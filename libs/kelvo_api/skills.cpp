/*
 * Derives skill ids, selector matches and index figures from the records it is handed, keeping no
 * state of its own. The test for a place in the global index also drives the counts in the index
 * event, so changing that test shifts both figures together.
 */
#include "kelvo_api/skills.hpp"

#include <algorithm>
#include <limits>

namespace kelvo_api::skills {

std::string_view id_prefix(const SkillSource& source) noexcept {
  if (std::holds_alternative<skill_source::Workspace>(source)) return "workspace";
  if (std::holds_alternative<skill_source::User>(source)) return "user";
  if (std::holds_alternative<skill_source::Plugin>(source)) return "plugin";
  if (std::holds_alternative<skill_source::Imported>(source)) return "imported";
  // Only BuiltIn is left here; a new source alternative without its own test above would also get
  // this prefix.
  return "builtin";
}

std::string skill_id(const SkillSource& source, std::string_view name) {
  std::string id(id_prefix(source));
  id += ':';
  id.append(name);
  return id;
}

bool is_listed_in_global_index(const SkillDescriptor& skill) noexcept {
  return skill.exposure == SkillExposure::Global && skill.activation == SkillActivationState::Enabled;
}

bool selects(const SkillSelector& selector, const SkillDescriptor& skill) noexcept {
  if (const auto* by_name = std::get_if<skill_selector::Name>(&selector)) return by_name->name == skill.name;
  if (const auto* by_path = std::get_if<skill_selector::Path>(&selector)) return by_path->path == skill.canonical_path;
  // Reached only when the variant holds no value, since Name and Path both return above.
  return false;
}

std::uint32_t estimated_index_tokens(std::string_view rendered_index) noexcept {
  // Adding the remainder separately avoids the wrap that size + 3 could cause: 9 bytes give 2 + 1
  // = 3, 8 give 2.
  const std::uint64_t tokens = rendered_index.size() / 4 + (rendered_index.size() % 4 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<SkillIndexRendered> index_rendered(std::string thread_id, std::string turn_id,
                                                 std::span<const SkillDescriptor> loaded,
                                                 std::string_view rendered_index, kelvo_base::DateTime timestamp) {
  const auto listed =
      static_cast<std::uint64_t>(std::count_if(loaded.begin(), loaded.end(), is_listed_in_global_index));
  if (listed == 0) return std::nullopt;
  SkillIndexRendered event;
  event.thread_id = std::move(thread_id);
  event.turn_id = std::move(turn_id);
  event.rendered_count = listed;
  // Cannot underflow, as listed counts entries of loaded: 5 loaded with 2 listed leaves 3.
  event.hidden_count = loaded.size() - listed;
  event.estimated_tokens = estimated_index_tokens(rendered_index);
  event.timestamp = timestamp;
  return event;
}

}  // namespace kelvo_api::skills
