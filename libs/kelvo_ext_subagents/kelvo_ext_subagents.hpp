// In-process sub-agents: agent definition files and their loader, the
// dispatcher and its child loop, the task and agent_swarm tools, and the
// extension that registers them.
#pragma once

#include "kelvo_ext_subagents/agent_def.hpp"
#include "kelvo_ext_subagents/agent_swarm/runner.hpp"
#include "kelvo_ext_subagents/agent_swarm/tool.hpp"
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "kelvo_ext_subagents/extension.hpp"
#include "kelvo_ext_subagents/loader.hpp"
#include "kelvo_ext_subagents/role_selection.hpp"
#include "kelvo_ext_subagents/tool.hpp"
#include "kelvo_ext_subagents/transcript.hpp"
#include "kelvo_ext_subagents/user_agent_dir.hpp"
