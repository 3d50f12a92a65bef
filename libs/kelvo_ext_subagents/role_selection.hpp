// The configured roles as the task and swarm tools show them to the model,
// and the check of a role the model asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"

namespace kelvo_ext_subagents::role_selection {

// "build [no tools]; explore [Read, Grep]" in byte order, or "none configured".
std::string configured_role_catalog(const std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition>& definitions);

// Throws kelvo_base::Error naming the available roles when `requested` is not
// one of them exactly; an absent request passes.
void validate_configured_subagent_type(
    const std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition>& definitions,
    const std::optional<std::string>& requested);

}  // namespace kelvo_ext_subagents::role_selection
