// The context blocks a turn starts with: its skills first, then what the
// registered context providers contribute, reordered by the planners, each
// announced as it is added.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/runtime/skill_context.hpp"
#include "kelvo_core/runtime/turn_types.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension

namespace kelvo_core::runtime::turn_engine {

// `registry` holds the providers and planners; a provider's or planner's
// error is thrown.
kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> assemble_context_blocks(
    TurnEvents& events, const kelvo_api::extension::ExtensionRegistry& registry, TurnSkills skills,
    const StartTurnRequest& request, const std::string& turn_id);

// Tells the planners a turn's context will be asked for (see
// ContextPlanner::prepare), with the query assemble_context_blocks puts.
// Told as early as the turn's input is known, and again when something of
// the turn may have changed the work tree since (a prompt hook).
void prepare_context_planners(const kelvo_api::extension::ExtensionRegistry& registry, const StartTurnRequest& request,
                              const std::string& turn_id);

}  // namespace kelvo_core::runtime::turn_engine
