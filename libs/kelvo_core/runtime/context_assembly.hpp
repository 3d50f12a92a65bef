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

}  // namespace kelvo_core::runtime::turn_engine
