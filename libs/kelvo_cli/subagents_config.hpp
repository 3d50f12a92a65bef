// The sub-agent settings of the runtime build: the [subagents] section, the
// resolved swarm limits and the agent definitions loaded from disk, as the
// extension host's registry assembly takes them.
#pragma once

#include <optional>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/runtime.hpp"
#include "kelvo_extension_host/config.hpp"

namespace kelvo::bootstrap {

// Definitions are read only when the section is present and enabled: from
// disk.user_dir (else the default user agent folder), then disk.workspace_dir
// (when set), so a workspace file replaces a user file of the same agent
// type; they are handed on in agent-type order. Every value the section does
// not give keeps the host's default. Throws kelvo_base::Error: a loader error
// unchanged, or a "~" folder when no home folder is known. Runs on a
// kelvo_base::Runtime.
kelvo_base::Task<kelvo_extension_host::config::DefaultSubagentsConfig> resolve_subagents_config(
    std::optional<kelvo_config::SubagentsConfig> section, kelvo_api::subagents::swarm::AgentSwarmConfig swarm,
    kelvo_config::EnvLookup env = kelvo_config::process_env());

}  // namespace kelvo::bootstrap
