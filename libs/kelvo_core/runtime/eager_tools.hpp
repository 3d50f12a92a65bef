// Eager tool execution: read-only tool calls that the model completes while
// its response still streams start at once, in tasks of their own; the
// round collects their results in the model's order of the calls.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/join_set.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"

namespace kelvo_core::runtime {

struct TurnState;

class EagerTools {
 public:
  // Nothing is eligible when the round may start an agent swarm, parallel
  // calls are off, or policy contributors vote on calls (an early start only
  // asks the default gate). Otherwise: the offered tools registered with the
  // parallel execution mode that no client-executed tool shadows.
  EagerTools(const tool_calls::RoutingHost& host, const std::vector<kelvo_api::tools::ToolSpec>& offered,
             const std::vector<kelvo_api::tools::ToolSpec>& external, bool parallel);
  EagerTools(const EagerTools&) = delete;
  EagerTools& operator=(const EagerTools&) = delete;
  // Tasks still running are aborted.
  ~EagerTools();

  // Starts the call when it is eligible and allowed; the first call that is
  // not eligible closes the round to early starts. A started call is
  // persisted (with its segment metadata) and appended to the transcript,
  // and runs through `routing` exactly as the tool round would run it.
  kelvo_base::Task<void> schedule(tool_calls::ToolRouting routing, TurnState& turn,
                                  kelvo_api::inference_events::ToolCallCompleted call);
  bool started(const std::string& call_id) const { return started_.contains(call_id); }
  bool running() const;
  // True when another task has finished since the last wait; throws the
  // error of a failed task. Cancelled, it gives false, raising nothing.
  kelvo_base::Task<bool> wait_one_or_cancelled();
  // Waits for every task; throws the first task error.
  kelvo_base::Task<void> drain();
  // The stored results of `calls`, in their order; taken out of the store.
  std::vector<kelvo_api::transcript::ToolResultRecord> take_results(
      const std::vector<kelvo_api::inference_events::ToolCallCompleted>& calls);
  // Copies of the stored results of `calls`, in their order; left in place.
  std::vector<kelvo_api::transcript::ToolResultRecord> results_snapshot(
      const std::vector<kelvo_api::inference_events::ToolCallCompleted>& calls) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, kelvo_api::transcript::ToolResultRecord> results;
    std::exception_ptr error;
    std::uint64_t finished = 0;
    std::uint64_t running = 0;
    kelvo_base::Notify changed;
  };

  std::set<std::string> eligible_;
  std::set<std::string> started_;
  bool closed_ = false;
  std::uint64_t seen_finished_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  kelvo_base::JoinSet<> tasks_;  // aborted when the round drops them
};

}  // namespace kelvo_core::runtime
