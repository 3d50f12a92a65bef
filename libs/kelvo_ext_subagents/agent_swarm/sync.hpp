// The cancellation handle of one swarm.
#pragma once

#include <atomic>
#include <memory>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_subagents::agent_swarm {

// Shared by copies. Once triggered it stays triggered.
class AgentSwarmCancel {
 public:
  AgentSwarmCancel() : state_(std::make_shared<State>()) {}
  void trigger();
  bool is_triggered() const noexcept { return state_->flag.load(std::memory_order_acquire); }
  // Completes once triggered (at once when it already is).
  kelvo_base::Task<void> wait() const;

 private:
  struct State {
    std::atomic<bool> flag{false};
    kelvo_base::Notify signal;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvo_ext_subagents::agent_swarm
