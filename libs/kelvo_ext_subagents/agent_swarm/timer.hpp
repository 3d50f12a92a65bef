// The time a swarm paces itself by: the steady clock and its sleeps, or a
// virtual clock in tests.
#pragma once

#include <chrono>
#include <memory>

#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_subagents::agent_swarm {

using SwarmInstant = std::chrono::steady_clock::time_point;

class SwarmTimer {
 public:
  virtual ~SwarmTimer() = default;
  virtual SwarmInstant now() const = 0;
  // Cancellable at its suspension point.
  virtual kelvo_base::Task<void> sleep_until(SwarmInstant deadline) const = 0;
};

// The steady clock.
std::shared_ptr<const SwarmTimer> steady_swarm_timer();

}  // namespace kelvo_ext_subagents::agent_swarm
