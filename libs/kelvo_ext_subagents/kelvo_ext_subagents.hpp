// In-process sub-agents: agent definition files and their loader.
#pragma once

#include "kelvo_ext_subagents/agent_def.hpp"
#include "kelvo_ext_subagents/loader.hpp"
#include "kelvo_ext_subagents/user_agent_dir.hpp"
