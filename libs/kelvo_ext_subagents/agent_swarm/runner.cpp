#include "kelvo_ext_subagents/agent_swarm/runner.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kelvo_base/async/join_set.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/semaphore.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_ext_subagents/agent_swarm/governor.hpp"

namespace kelvo_ext_subagents::agent_swarm {

namespace {

using kelvo_api::subagents::swarm::AgentSwarmChildKind;
using kelvo_api::subagents::swarm::AgentSwarmChildResult;

struct Abort {
  AgentSwarmChildState state;
};
using ChildRunOrAbort = std::variant<ChildRun, Abort>;

struct Ended {
  std::size_t position;
  ChildRunOrAbort outcome;
};

struct Shared {
  std::shared_ptr<const AgentSwarmChildLauncher> launcher;
  AgentSwarmConfig config;
  AgentSwarmCancel cancel;
  std::shared_ptr<const SwarmTimer> timer;
  kelvo_base::FifoSemaphore launch_gate{0};
  kelvo_base::FifoSemaphore concurrency_gate{0};
  std::shared_ptr<RateLimitGovernor> governor;
};

std::uint64_t backoff_ms(std::uint64_t base, std::uint64_t attempt) {
  const std::uint64_t exponent = std::min<std::uint64_t>(attempt, 20);
  const std::uint64_t factor = 1ULL << exponent;
  if (base != 0 && factor > std::numeric_limits<std::uint64_t>::max() / base) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return base * factor;
}

kelvo_base::Task<ChildRunOrAbort> run_child(std::shared_ptr<Shared> shared, AgentSwarmChildSpec spec) {
  auto launching = shared->launch_gate.acquire();
  co_await std::move(launching);
  if (shared->cancel.is_triggered()) co_return Abort{AgentSwarmChildState::NotStarted};
  auto admitting = shared->concurrency_gate.acquire();
  co_await std::move(admitting);
  struct Release {
    const kelvo_base::FifoSemaphore& gate;
    ~Release() { gate.release(); }
  } release{shared->concurrency_gate};
  if (shared->cancel.is_triggered()) co_return Abort{AgentSwarmChildState::NotStarted};

  std::uint64_t attempt = 0;
  SwarmInstant ready_at = shared->timer->now();
  bool launched = false;
  while (true) {
    auto acquiring = shared->governor->acquire(ready_at, shared->cancel);
    std::optional<GovernorSlot> slot = co_await std::move(acquiring);
    if (!slot) co_return Abort{launched ? AgentSwarmChildState::Started : AgentSwarmChildState::NotStarted};
    launched = true;
    auto child = shared->launcher->launch(spec);
    auto cancelled = shared->cancel.wait();
    auto racing = kelvo_base::select(std::move(child), std::move(cancelled));
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return Abort{AgentSwarmChildState::Started};
    ChildRun run = std::move(std::get<0>(raced));
    if (run.rate_limited && attempt < shared->config.rate_limit_max_retries) {
      shared->governor->on_rate_limit();
      slot.reset();
      const std::uint64_t delay = backoff_ms(shared->config.rate_limit_base_backoff_ms, attempt);
      ++attempt;
      ready_at = shared->timer->now() + millis(delay);
      continue;
    }
    co_return run;
  }
}

kelvo_base::Task<void> child_task(std::shared_ptr<Shared> shared, AgentSwarmChildSpec spec, std::size_t position,
                                  kelvo_base::UnboundedSender<Ended> ended) {
  ChildRunOrAbort outcome = Abort{AgentSwarmChildState::NotStarted};
  try {
    auto running = run_child(shared, std::move(spec));
    outcome = co_await std::move(running);
  } catch (const std::exception& error) {
    // A launcher that throws still gives its child an entry.
    ChildRun failed;
    failed.outcome = AgentSwarmChildOutcome::Failed;
    failed.body = error.what();
    outcome = std::move(failed);
  }
  ended.send(Ended{position, std::move(outcome)});
}

kelvo_base::Task<void> pacer(std::shared_ptr<Shared> shared, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (shared->config.launch_interval_ms == 0) {
      co_await kelvo_base::yield_now();
    } else {
      auto sleeping = shared->timer->sleep_until(shared->timer->now() + millis(shared->config.launch_interval_ms));
      co_await std::move(sleeping);
    }
    shared->launch_gate.release();
  }
}

kelvo_base::Task<void> cancel_watcher(std::shared_ptr<Shared> shared, std::uint64_t n) {
  auto waiting = shared->cancel.wait();
  co_await std::move(waiting);
  shared->launch_gate.release(n);
}

}  // namespace

kelvo_base::Task<AgentSwarmResult> run_agent_swarm_with_observer(
    std::vector<AgentSwarmChildSpec> specs, std::shared_ptr<const AgentSwarmChildLauncher> launcher,
    AgentSwarmConfig config, AgentSwarmCancel cancel, std::shared_ptr<const AgentSwarmProgressObserver> observer,
    std::shared_ptr<const SwarmTimer> timer) {
  config = config.clamped();
  const std::uint64_t n = specs.size();
  AgentSwarmResult result;
  if (n == 0) co_return result;

  auto shared = std::make_shared<Shared>();
  shared->launcher = std::move(launcher);
  shared->config = config;
  shared->cancel = cancel;
  shared->timer = std::move(timer);
  shared->concurrency_gate = kelvo_base::FifoSemaphore(config.max_concurrency ? *config.max_concurrency : n);
  shared->governor = RateLimitGovernor::create(config, shared->timer);
  const std::uint64_t initial = std::clamp<std::uint64_t>(config.initial_launch_limit, 1, n);
  shared->launch_gate = kelvo_base::FifoSemaphore(initial);

  kelvo_base::Executor executor = co_await boost::asio::this_coro::executor;
  kelvo_base::JoinSet<> helpers;
  if (initial < n) helpers.add(kelvo_base::spawn(executor, pacer(shared, n - initial)));
  helpers.add(kelvo_base::spawn(executor, cancel_watcher(shared, n)));

  auto [sender, receiver] = kelvo_base::unbounded_channel<Ended>();
  kelvo_base::JoinSet<> children;
  std::vector<AgentSwarmChildSpec> kept = specs;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    children.add(kelvo_base::spawn(executor, child_task(shared, std::move(specs[i]), i, sender)));
  }
  {
    auto dropped = std::move(sender);  // the receiver ends once every child has sent
  }

  std::vector<std::optional<AgentSwarmChildResult>> slots(n);
  AgentSwarmProgressSnapshot snapshot{n, 0, 0, 0};
  for (std::uint64_t received = 0; received < n; ++received) {
    auto receiving = receiver.recv();
    std::optional<Ended> ended = co_await std::move(receiving);
    if (!ended) break;
    const AgentSwarmChildSpec& spec = kept[ended->position];
    AgentSwarmChildResult child;
    child.index = spec.index;
    child.kind = spec.kind;
    child.item = spec.item;
    if (auto* run = std::get_if<ChildRun>(&ended->outcome)) {
      child.agent_id = std::move(run->agent_id);
      child.outcome = run->outcome;
      child.body = std::move(run->body);
      child.usage = std::move(run->usage);
    } else {
      child.outcome = AgentSwarmChildOutcome::Aborted;
      child.state = std::get<Abort>(ended->outcome).state;
      child.body = "aborted before completion";
    }
    switch (child.outcome) {
      case AgentSwarmChildOutcome::Completed: ++snapshot.completed; break;
      case AgentSwarmChildOutcome::Failed: ++snapshot.failed; break;
      case AgentSwarmChildOutcome::Aborted: ++snapshot.aborted; break;
    }
    slots[ended->position] = std::move(child);
    if (observer) {
      auto reporting = observer->on_progress(snapshot);
      co_await std::move(reporting);
    }
  }
  for (auto& slot : slots) {
    if (!slot) continue;
    switch (slot->outcome) {
      case AgentSwarmChildOutcome::Completed: ++result.completed; break;
      case AgentSwarmChildOutcome::Failed: ++result.failed; break;
      case AgentSwarmChildOutcome::Aborted: ++result.aborted; break;
    }
    result.children.push_back(std::move(*slot));
  }
  co_return result;
}

}  // namespace kelvo_ext_subagents::agent_swarm
