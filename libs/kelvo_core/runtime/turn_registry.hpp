// The turn engine's live state inside a Runtime: the per-thread admission
// locks and the maps of running turns. Each map has its own lock, held for
// one lookup or update only and never across an await.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_core/runtime/history_cache.hpp"
#include "kelvo_core/runtime/turn_types.hpp"

namespace kelvo_core::runtime {

class TurnRegistry {
 public:
  // The thread's admission mutex, created on first use and never removed.
  std::shared_ptr<kelvo_base::AsyncMutex> admission_mutex(const std::string& thread_id) {
    std::lock_guard lock(admission_mutex_);
    auto& slot = admission_locks_[thread_id];
    if (!slot) slot = std::make_shared<kelvo_base::AsyncMutex>();
    return slot;
  }

  // Turn id -> the running turn.
  mutable std::shared_mutex active_mutex;
  std::map<std::string, ActiveTurnHandle, std::less<>> active;

  // Decides a running turn's end against an interruption, under the lock
  // the interruption takes the turn under. True when the turn is still
  // running: it is marked finishing, and an interruption from now on leaves
  // it alone. False when an interruption took it first: that interruption
  // ends it, and nothing else may record or announce an end for it.
  // A turn the registry does not know has nobody to lose to: true.
  bool claim_end(std::string_view turn_id) {
    {
      std::shared_lock lock(active_mutex);
      if (auto found = active.find(turn_id); found != active.end()) {
        found->second.drain->finishing.store(true);
        return true;
      }
    }
    std::shared_lock lock(drains_mutex);
    auto found = drains.find(turn_id);
    return found == drains.end() || !found->second->interrupt_requested.load();
  }

  // Turn id -> its drain handle, until the turn task has cleaned up.
  mutable std::shared_mutex drains_mutex;
  std::map<std::string, std::shared_ptr<TurnDrainHandle>, std::less<>> drains;

  // Admitted starts not yet registered.
  std::atomic<std::size_t> starting{0};

  // Asks the calling runtime for workers to match the turns being started
  // and those whose tasks run, once either count changed: the eager ones
  // serve a few turns at once as cheaply as more would, while many turns at
  // once keep them all busy with the file work of their starts and ends.
  void ask_workers_for_turns();

  // Turn id -> what child threads of the turn inherit.
  mutable std::shared_mutex inherited_mutex;
  std::map<std::string, InheritedTurnContext, std::less<>> inherited;

  // Thread id -> the thread's last full request (thread-event deliveries
  // start from it) and its template form (goal continuations start from it).
  std::mutex remembered_mutex;
  std::map<std::string, StartTurnRequest, std::less<>> remembered_requests;
  std::map<std::string, StartTurnRequest, std::less<>> remembered_templates;

  // Turn id -> the model of its latest round.
  mutable std::shared_mutex selections_mutex;
  std::map<std::string, kelvo_api::model_ref::ModelSelection, std::less<>> selections;

  // Thread id -> the latest inference request sent for it, without its
  // transcript.
  std::mutex latest_requests_mutex;
  std::map<std::string, kelvo_api::inference_request::AgentInferenceRequest, std::less<>> latest_requests;

  // Each recent thread's stored history as its last turn assembled it.
  HistoryCache histories;

  // Thread id -> its history being taken ahead (HistoryCache::take_ahead),
  // begun beside its turn's start; the turn's preparation waits for it
  // before it reads the thread's turns.
  std::mutex histories_ahead_mutex;
  std::map<std::string, kelvo_base::JoinHandle<void>, std::less<>> histories_ahead;

  // Finished turns' transcript buffers, which the next turns to start fill:
  // a long thread's history takes hundreds of kilobytes, and a block that
  // size freed at the top of the heap is handed back to the system and
  // faulted in again, page by page, by the next turn. A buffer that still
  // holds its thread's kept history keeps it: the next turn of that thread
  // appends only what is new, and a provider's request writer sees the same
  // buffer's unchanged beginning. One per recent thread, so that threads
  // taking turns do not refill each other's; the most recently kept first.
  struct SpareTranscript {
    kelvo_api::transcript::SharedItems items;
    std::optional<KeptHistorySpan> history;  // what `items` hold of a kept history
  };
  std::mutex spare_transcript_mutex;
  std::vector<SpareTranscript> spare_transcripts;

  // Thread id -> the thread's own agent-swarm or ultra switch; a thread
  // without an entry follows the settings' flag.
  mutable std::shared_mutex agent_swarm_mutex;
  std::map<std::string, bool, std::less<>> agent_swarm_overrides;
  mutable std::shared_mutex ultra_mutex;
  std::map<std::string, bool, std::less<>> ultra_overrides;

  // Turn id -> why one of the turn's records could not be stored (the first
  // failure). A turn that lost a record fails instead of completing: its
  // thread no longer holds what its answer would stand on.
  // A turn that has ended is not noted.
  void note_write_failure(std::string_view turn_id, std::string failure) {
    {
      std::shared_lock running(active_mutex);
      if (!active.contains(turn_id)) return;
    }
    std::lock_guard lock(write_failures_mutex_);
    write_failures_.try_emplace(std::string(turn_id), std::move(failure));
  }
  std::optional<std::string> write_failure(std::string_view turn_id) const {
    std::lock_guard lock(write_failures_mutex_);
    auto found = write_failures_.find(turn_id);
    if (found == write_failures_.end()) return std::nullopt;
    return found->second;
  }
  void forget_write_failure(std::string_view turn_id) {
    std::lock_guard lock(write_failures_mutex_);
    if (auto found = write_failures_.find(turn_id); found != write_failures_.end()) write_failures_.erase(found);
  }

  // Drops what the engine keeps per thread once the thread is unloaded or
  // retired.
  void forget_thread(std::string_view thread_id) {
    {
      std::lock_guard lock(latest_requests_mutex);
      if (auto found = latest_requests.find(thread_id); found != latest_requests.end()) latest_requests.erase(found);
    }
    // A take ahead whose turn never came to be prepared (its start failed).
    std::lock_guard lock(histories_ahead_mutex);
    if (auto found = histories_ahead.find(thread_id); found != histories_ahead.end()) histories_ahead.erase(found);
  }

 private:
  mutable std::mutex write_failures_mutex_;
  std::map<std::string, std::string, std::less<>> write_failures_;
  std::mutex admission_mutex_;
  std::map<std::string, std::shared_ptr<kelvo_base::AsyncMutex>, std::less<>> admission_locks_;
};

}  // namespace kelvo_core::runtime
