// Runs the children of one swarm: paces their launches, caps how many run at
// once, backs off and retries on provider rate limits, reports progress
// after every child that ends, and gives one result per spec in spec order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/subagents/swarm_spec.hpp"
#include "kelvo_ext_subagents/agent_swarm/sync.hpp"
#include "kelvo_ext_subagents/agent_swarm/timer.hpp"

namespace kelvo_ext_subagents::agent_swarm {

using kelvo_api::subagents::swarm::AgentSwarmChildOutcome;
using kelvo_api::subagents::swarm::AgentSwarmChildState;
using kelvo_api::subagents::swarm::AgentSwarmConfig;
using kelvo_api::subagents::swarm::AgentSwarmProgressSnapshot;
using kelvo_api::subagents::swarm::AgentSwarmResult;
using kelvo_api::subagents::swarm_spec::AgentSwarmChildSpec;

// What a launcher gives back for one launch.
struct ChildRun {
  AgentSwarmChildOutcome outcome = AgentSwarmChildOutcome::Completed;
  std::string body;
  std::optional<std::string> agent_id;
  std::optional<kelvo_api::inference_events::TokenUsage> usage;
  bool rate_limited = false;
};

class AgentSwarmChildLauncher {
 public:
  virtual ~AgentSwarmChildLauncher() = default;
  // Never throws for a child's own failure: that is a ChildRun with outcome
  // failed.
  virtual kelvo_base::Task<ChildRun> launch(AgentSwarmChildSpec spec) const = 0;
};

class AgentSwarmProgressObserver {
 public:
  virtual ~AgentSwarmProgressObserver() = default;
  virtual kelvo_base::Task<void> on_progress(AgentSwarmProgressSnapshot snapshot) const = 0;
};

// Never fails: every spec gets exactly one entry. Abandoning the operation
// stops every child task with it.
kelvo_base::Task<AgentSwarmResult> run_agent_swarm_with_observer(
    std::vector<AgentSwarmChildSpec> specs, std::shared_ptr<const AgentSwarmChildLauncher> launcher,
    AgentSwarmConfig config, AgentSwarmCancel cancel, std::shared_ptr<const AgentSwarmProgressObserver> observer,
    std::shared_ptr<const SwarmTimer> timer = steady_swarm_timer());

}  // namespace kelvo_ext_subagents::agent_swarm
