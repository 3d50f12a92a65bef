// The rate-limit governor of one swarm. Unlimited until a provider answers a
// child with a rate limit; from then on slots are handed out one at a time,
// at least the base back-off apart, never more than `limit` at once, the
// limit falling by one per shrink interval while rate limits keep coming and
// rising by one per quiet recovery interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_ext_subagents/agent_swarm/sync.hpp"
#include "kelvo_ext_subagents/agent_swarm/timer.hpp"

namespace kelvo_ext_subagents::agent_swarm {

class RateLimitGovernor;

// One unit of the governor's `active` count, given back when destroyed.
class GovernorSlot {
 public:
  GovernorSlot(GovernorSlot&& other) noexcept : governor_(std::move(other.governor_)) {}
  GovernorSlot& operator=(GovernorSlot&& other) noexcept;
  ~GovernorSlot();

 private:
  friend class RateLimitGovernor;
  explicit GovernorSlot(std::shared_ptr<RateLimitGovernor> governor) : governor_(std::move(governor)) {}
  std::shared_ptr<RateLimitGovernor> governor_;
};

class RateLimitGovernor : public std::enable_shared_from_this<RateLimitGovernor> {
 public:
  static std::shared_ptr<RateLimitGovernor> create(const kelvo_api::subagents::swarm::AgentSwarmConfig& config,
                                                   std::shared_ptr<const SwarmTimer> timer);

  // A slot no earlier than `ready_at`; none once `cancel` is triggered.
  kelvo_base::Task<std::optional<GovernorSlot>> acquire(SwarmInstant ready_at, AgentSwarmCancel cancel);
  void on_rate_limit();

  struct Snapshot {
    bool rate_limited;
    std::uint64_t limit;
    std::uint64_t active;
  };
  Snapshot snapshot() const;

 private:
  RateLimitGovernor() = default;
  void release();

  friend class GovernorSlot;
  mutable std::mutex mutex_;
  kelvo_base::Notify changed_;
  std::shared_ptr<const SwarmTimer> timer_;
  bool rate_limited_ = false;
  std::uint64_t limit_ = 1;
  std::uint64_t active_ = 0;
  std::optional<SwarmInstant> last_rate_limit_at_;
  std::optional<SwarmInstant> last_shrink_at_;
  std::optional<SwarmInstant> last_recovery_at_;
  std::optional<SwarmInstant> paused_until_;
  std::chrono::nanoseconds shrink_interval_{0};
  std::chrono::nanoseconds recovery_interval_{0};
  std::chrono::nanoseconds base_backoff_{0};
};

// Milliseconds as a duration, saturating instead of overflowing.
std::chrono::nanoseconds millis(std::uint64_t ms) noexcept;

}  // namespace kelvo_ext_subagents::agent_swarm
