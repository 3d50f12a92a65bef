// Reads every agent definition file (*.md) of one folder into a table keyed
// by agent type.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_subagents::loader {

// Ordered by the agent type's bytes.
using AgentDefinitions = std::map<std::string, kelvo_api::subagents::dispatcher::SubagentDefinition>;

// Loads the folder's files in path order; a file replaces an earlier
// definition of the same agent type, so of two folders loaded into one table
// the later wins. A folder that does not exist loads nothing. Any other
// failure throws kelvo_base::Error ("failed to read agent directory DIR",
// "failed to read agent definition FILE" or "failed to parse agent
// definition FILE", each over its cause) and ends the load; what was
// inserted before stays. `into` must outlive the task. Runs on a
// kelvo_base::Runtime: listing and reads go to its blocking pool.
kelvo_base::Task<void> load_dir(std::filesystem::path dir, AgentDefinitions& into);

}  // namespace kelvo_ext_subagents::loader
