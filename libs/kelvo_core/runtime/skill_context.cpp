#include "kelvo_core/runtime/skill_context.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"

namespace kelvo_core::skills {

std::string skill_resolution_error_message(const kelvo_api::skills::SkillResolutionError& error) {
  namespace e = kelvo_api::skills::skill_resolution_error;
  if (std::holds_alternative<e::NotFound>(error)) return "skill not found";
  if (const auto* disabled = std::get_if<e::Disabled>(&error)) return "skill disabled: " + disabled->name;
  const auto& ambiguous = std::get<e::Ambiguous>(error);
  std::string message = "skill name " + ambiguous.name + " is ambiguous; select by canonical path: ";
  for (std::size_t i = 0; i < ambiguous.canonical_paths.size(); ++i) {
    if (i > 0) message += ", ";
    message += ambiguous.canonical_paths[i];
  }
  return message;
}

}  // namespace kelvo_core::skills

namespace kelvo_core::runtime::turn_engine {

namespace {

namespace sk = kelvo_api::skills;
using kelvo_api::events::EventKind;

std::uint32_t quarter_tokens(std::size_t bytes) {
  const std::uint64_t tokens = (static_cast<std::uint64_t>(bytes) + 3) / 4;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> skill_context_blocks(
    TurnEvents& events, TurnSkills turn_skills, const StartTurnRequest& request, const std::string& turn_id) {
  std::vector<kelvo_api::context::ContextBlock> blocks;
  const auto& source = turn_skills.source;
  if (!source || !turn_skills.skills) co_return blocks;
  const std::vector<sk::Skill>& skills = *turn_skills.skills;

  if (auto index = source->render_global_index(skills)) {
    sk::SkillIndexRendered rendered;
    rendered.thread_id = request.thread_id;
    rendered.turn_id = turn_id;
    rendered.rendered_count =
        static_cast<std::uint64_t>(std::count_if(skills.begin(), skills.end(), [](const sk::Skill& skill) {
          return sk::is_listed_in_global_index(skill.descriptor);
        }));
    rendered.hidden_count = skills.size() - rendered.rendered_count;
    rendered.estimated_tokens = index->token_estimate.value_or(quarter_tokens(index->text.size()));
    rendered.timestamp = kelvo_base::DateTime::now_utc();
    co_await events.emit(kelvo_api::events::make_event<EventKind::SkillIndexRendered>(std::move(rendered)));
    blocks.push_back(std::move(*index));
  }

  for (auto& selector : source->parse_invocations(request.prompt)) {
    const sk::SkillResolution found = source->resolve(skills, selector);
    if (found.skill != nullptr) {
      sk::SkillInvoked invoked;
      invoked.thread_id = request.thread_id;
      invoked.turn_id = turn_id;
      invoked.selector = std::move(selector);
      invoked.descriptor = found.skill->descriptor;
      invoked.timestamp = kelvo_base::DateTime::now_utc();
      co_await events.emit(kelvo_api::events::make_event<EventKind::SkillInvoked>(std::move(invoked)));
      blocks.push_back(source->render_body(*found.skill));
      continue;
    }
    sk::SkillSkipped skipped;
    skipped.thread_id = request.thread_id;
    skipped.turn_id = turn_id;
    skipped.selector = std::move(selector);
    skipped.reason = skills::skill_resolution_error_message(found.error.value_or(sk::SkillResolutionError{}));
    skipped.timestamp = kelvo_base::DateTime::now_utc();
    co_await events.emit(kelvo_api::events::make_event<EventKind::SkillSkipped>(std::move(skipped)));
  }
  co_return blocks;
}

}  // namespace kelvo_core::runtime::turn_engine
