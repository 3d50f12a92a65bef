// Sub-agents: dispatch records and interface, agent swarm specs, limits,
// outcomes and events.
#pragma once

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/subagents/swarm_spec.hpp"
