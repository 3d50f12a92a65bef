// Skills in a turn's context: the index of offered skills and the bodies of
// the skills the prompt names, announced as "skills/*" events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/skill_context.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/runtime/turn_types.hpp"

namespace kelvo_core::skills {

// "skill not found", "skill disabled: <name>", or "skill name <name> is
// ambiguous; select by canonical path: <path>, <path>".
std::string skill_resolution_error_message(const kelvo_api::skills::SkillResolutionError& error);

}  // namespace kelvo_core::skills

namespace kelvo_core::runtime {
class TurnEvents;
}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime::turn_engine {

// The skills a turn may bring in: the source that renders and resolves them
// (null: none) and the skills as the turn started, held for its whole
// assembly so that a replacement meanwhile reaches the next turn.
struct TurnSkills {
  std::shared_ptr<const kelvo_api::skills::SkillContextSource> source;
  std::shared_ptr<const std::vector<kelvo_api::skills::Skill>> skills;
};

// The index block first (when any skill is offered), then one body block per
// invocation that resolves; one that does not is skipped with an event and
// never fails the turn. Nothing without a skill context source.
kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> skill_context_blocks(
    TurnEvents& events, TurnSkills skills, const StartTurnRequest& request, const std::string& turn_id);

}  // namespace kelvo_core::runtime::turn_engine
