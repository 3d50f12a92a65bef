#include "kelvo_ext_subagents/agent_swarm/governor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kelvo_base/async/time.hpp"

namespace kelvo_ext_subagents::agent_swarm {

std::chrono::nanoseconds millis(std::uint64_t ms) noexcept {
  // A century stands for "never": steady-clock arithmetic must not overflow.
  constexpr std::uint64_t kMax = 100ULL * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

GovernorSlot& GovernorSlot::operator=(GovernorSlot&& other) noexcept {
  if (this != &other) {
    if (governor_) governor_->release();
    governor_ = std::move(other.governor_);
  }
  return *this;
}

GovernorSlot::~GovernorSlot() {
  if (governor_) governor_->release();
}

std::shared_ptr<RateLimitGovernor> RateLimitGovernor::create(const kelvo_api::subagents::swarm::AgentSwarmConfig& config,
                                                             std::shared_ptr<const SwarmTimer> timer) {
  std::shared_ptr<RateLimitGovernor> governor(new RateLimitGovernor());
  governor->timer_ = std::move(timer);
  governor->shrink_interval_ = millis(config.rate_limit_shrink_interval_ms);
  governor->recovery_interval_ = millis(config.rate_limit_recovery_interval_ms);
  governor->base_backoff_ = millis(config.rate_limit_base_backoff_ms);
  return governor;
}

void RateLimitGovernor::release() {
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
  }
  changed_.notify_waiters();
}

RateLimitGovernor::Snapshot RateLimitGovernor::snapshot() const {
  std::lock_guard lock(mutex_);
  return {rate_limited_, limit_, active_};
}

kelvo_base::Task<std::optional<GovernorSlot>> RateLimitGovernor::acquire(SwarmInstant ready_at, AgentSwarmCancel cancel) {
  std::shared_ptr<RateLimitGovernor> self = shared_from_this();
  while (true) {
    if (cancel.is_triggered()) co_return std::nullopt;
    auto woken = changed_.notified();
    SwarmInstant wake_at;
    {
      std::lock_guard lock(mutex_);
      const SwarmInstant now = timer_->now();
      if (!rate_limited_) {
        ++active_;
        co_return GovernorSlot(self);
      }
      std::optional<SwarmInstant> next_recovery;
      if (last_rate_limit_at_) {
        SwarmInstant base = *last_rate_limit_at_;
        if (last_recovery_at_ && *last_recovery_at_ > base) base = *last_recovery_at_;
        if (now >= base + recovery_interval_) {
          last_recovery_at_ = now;
          ++limit_;
          if (paused_until_ && *paused_until_ > now) paused_until_ = now;
          base = now;
        }
        next_recovery = base + recovery_interval_;
      }
      SwarmInstant ready = ready_at;
      if (paused_until_ && *paused_until_ > ready) ready = *paused_until_;
      if (active_ < limit_ && ready <= now) {
        ++active_;
        paused_until_ = now + base_backoff_;
        co_return GovernorSlot(self);
      }
      if (active_ < limit_) {
        wake_at = next_recovery ? std::min(ready, *next_recovery) : ready;
      } else {
        wake_at = next_recovery ? *next_recovery : SwarmInstant::max();
      }
    }
    auto cancelled = cancel.wait();
    if (wake_at == SwarmInstant::max()) {
      auto waiting = kelvo_base::select(std::move(woken), std::move(cancelled));
      co_await std::move(waiting);
    } else {
      auto sleeping = timer_->sleep_until(wake_at);
      auto waiting = kelvo_base::select(std::move(woken), std::move(cancelled), std::move(sleeping));
      co_await std::move(waiting);
    }
  }
}

void RateLimitGovernor::on_rate_limit() {
  {
    std::lock_guard lock(mutex_);
    const SwarmInstant now = timer_->now();
    if (rate_limited_) {
      if (!last_shrink_at_ || now - *last_shrink_at_ >= shrink_interval_) {
        last_shrink_at_ = now;
        limit_ = std::max<std::uint64_t>(limit_ > 0 ? limit_ - 1 : 0, 1);
      }
      const SwarmInstant pause = now + base_backoff_;
      if (!paused_until_ || *paused_until_ < pause) paused_until_ = pause;
    } else {
      last_shrink_at_ = now;
      rate_limited_ = true;
      limit_ = std::max<std::uint64_t>(active_ > 0 ? active_ - 1 : 0, 1);
      paused_until_ = now + base_backoff_;
    }
    last_rate_limit_at_ = now;
  }
  changed_.notify_waiters();
}

}  // namespace kelvo_ext_subagents::agent_swarm
