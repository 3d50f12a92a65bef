// ThreadsState: the runtime's live state for threads, events and hooks, held
// by the Runtime through one shared pointer (so that detached tasks can keep
// it alive). Each part has its own guard; none is held across an await
// unless its comment says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/tool_gate.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_core/events/roadmap.hpp"
#include "kelvo_core/events/sink_dispatch.hpp"
#include "kelvo_core/review/runs.hpp"
#include "kelvo_core/threads/item_cache.hpp"
#include "kelvo_core/threads/runner_sessions.hpp"
#include "kelvo_core/threads/thread_events.hpp"
#include "kelvo_core/threads/types.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"

namespace kelvo_core::threads {

// The runtime's one execution barrier, shared into every tool context. As a
// gate it hands out the runtime's tool execution lock, so that the tool calls
// of work a call starts (a sub-agent's) take turns with the turns' own.
class RuntimeToolExecutionBarrier final : public kelvo_api::tools::ToolGate {
 public:
  // The first binding wins; until then the gate lets every call through.
  void bind(std::shared_ptr<tool_calls::ToolCallState> state);
  kelvo_base::Task<std::unique_ptr<Permit>> acquire_shared() override;
  kelvo_base::Task<std::unique_ptr<Permit>> acquire_exclusive() override;

 private:
  std::once_flag bound_;
  std::shared_ptr<tool_calls::ToolCallState> state_;
};

struct ThreadsState {
  std::shared_ptr<kelvo_api::tools::ToolExecutionBarrier> execution_barrier =
      std::make_shared<RuntimeToolExecutionBarrier>();
  // The context artifact store every tool context shares, made on first use.
  std::mutex context_artifacts_mutex;
  std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> context_artifacts;

  // The sink dispatcher, started on the first dispatch.
  std::mutex sinks_mutex;
  bool sinks_started = false;
  std::unique_ptr<events::EventSinkDispatcher> sinks;

  // Event-log appends that failed: reported once per thread, all counted.
  // The handler tells the ones the store writes after the emit returned;
  // set when the runtime is made, never replaced.
  std::shared_ptr<const kelvo_api::thread::AppendFailureHandler> append_failure_handler;
  std::mutex append_failures_mutex;
  std::set<std::string, std::less<>> append_failure_reported;
  std::atomic<std::uint64_t> append_failures{0};
  // Ids that name no stored thread but stand as one: a workflow run without a
  // thread of its own parents its agents by its run id. Their events are
  // published, never appended. The count spares every emit the lock while
  // there are none.
  std::mutex unsaved_event_threads_mutex;
  std::set<std::string, std::less<>> unsaved_event_threads;
  std::atomic<std::size_t> unsaved_event_thread_count{0};

  // Held for single cache operations, never across a store load or an emit.
  kelvo_base::AsyncMutex item_cache_mutex;
  ThreadItemCache item_cache;
  // A thread's entry being filled ahead of the turn that needs it, begun
  // with the store's read of its logs ahead: the turn's start waits for it
  // rather than reading the logs again. One that failed stays until a wait
  // takes its error. Under item_cache_mutex.
  struct ItemCacheFill {
    kelvo_base::Notify done;
    std::atomic<bool> finished{false};
    std::exception_ptr failure;  // set before `finished`
  };
  std::map<std::string, std::shared_ptr<ItemCacheFill>, std::less<>> item_cache_fills;

  // Thread id -> its stored policy mode, or none stored (so that a turn of
  // a thread that never chose one does not read all its extension state
  // again). Held across the store calls of a lookup or a change, so all
  // policy reads and writes are serialised.
  kelvo_base::AsyncMutex policy_mutex;
  std::map<std::string, std::optional<kelvo_api::policy_mode::PolicyMode>, std::less<>> policy_modes;
  // Thread id -> the lifecycle snapshot its first read of the extension
  // states made, with the store's stamp of the log it read: the next
  // snapshot of the thread takes it (once) while the log is unchanged,
  // instead of reading and decoding the whole log again (a resumed thread's
  // first look and its turn's load come one after the other). Under
  // policy_mutex.
  struct KeptLifecycle {
    std::string stamp;
    kelvo_api::lifecycle::TurnLifecycleSnapshot snapshot;
  };
  std::map<std::string, KeptLifecycle, std::less<>> kept_lifecycles;

  // Serialises read-modify-write cycles of stored usage metadata.
  kelvo_base::AsyncMutex usage_mutex;

  std::shared_ptr<RunnerSessionMap> runner_sessions = std::make_shared<RunnerSessionMap>();

  ThreadEvents thread_events;
  std::atomic<bool> clock_started{false};

  // Finished reviews, newest last, at most review::kMaxReviewRecords; held
  // only to replace, append and trim, or to copy.
  kelvo_base::AsyncMutex reviews_mutex;
  std::vector<review::ReviewRecord> reviews;
  // The roadmap runtime (none until one is installed). The handle has its
  // own small lock; roadmap_mutex serialises the roadmap's changes.
  std::mutex roadmap_handle_mutex;
  std::shared_ptr<roadmap::RoadmapRuntime> roadmap;
  kelvo_base::AsyncMutex roadmap_mutex;
  // Threads whose "SessionStart" was dispatched; ids never leave.
  std::mutex session_start_mutex;
  std::set<std::string, std::less<>> session_started;
};

// The policy mode that the latest policy record among a thread's extension
// states stores; none when there is no such record. Throws for a record
// that cannot be read.
std::optional<kelvo_api::policy_mode::PolicyMode> stored_policy_mode(
    const std::vector<kelvo_api::extension_state::ExtensionStateRecord>& records, std::string_view thread_id);

}  // namespace kelvo_core::threads
