// Idle compaction: after a turn whose prompt used much of the model's window,
// the idle thread is compacted shortly before the provider's prompt cache for
// its last request runs out, so that the next turn starts from a small,
// cached prompt. One timer per thread; a newer timer or a cancellation stops
// an older one.
#include <cstdio>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"

namespace kelvo_core::runtime {

namespace {

constexpr auto kFireBeforeExpiry = std::chrono::seconds(60);
constexpr auto kMinimumIdle = std::chrono::seconds(30);

bool cancelled(kelvo_base::OneshotReceiver<bool>& cancel) {
  try {
    (void)cancel.try_recv();
    return false;
  } catch (const kelvo_base::ChannelClosed&) {
    // A dropped sender is the cancellation.
    return true;
  }
}

}  // namespace

void Runtime::schedule_idle_compaction(std::string thread_id, std::string turn_id, std::string provider_id,
                                       std::string model_id,
                                       std::vector<kelvo_api::transcript::TranscriptItem> transcript,
                                       std::chrono::steady_clock::time_point expiry) {
  auto clock = compaction_clock();
  const auto now = clock->now();
  const auto fire = std::max(expiry - kFireBeforeExpiry, now + kMinimumIdle);
  if (fire >= expiry || !thread_store_) return;

  auto [sender, receiver] = kelvo_base::oneshot<bool>();
  std::optional<IdleCompactionTimer> replaced;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(idle_compactions_mutex_);
    id = ++next_idle_compaction_id_;
    auto found = idle_compactions_.find(thread_id);
    if (found != idle_compactions_.end()) {
      replaced.emplace(std::move(found->second));
      idle_compactions_.erase(found);
    }
    idle_compactions_.emplace(thread_id, IdleCompactionTimer{id, std::move(sender)});
  }
  replaced.reset();  // stops the older timer
  kelvo_base::spawn(run_idle_compaction_timer(self_, std::move(thread_id), std::move(turn_id), std::move(provider_id),
                                              std::move(model_id), std::move(transcript), fire, expiry,
                                              std::move(receiver), id, std::move(clock)));
}

void Runtime::cancel_idle_compaction(std::string_view thread_id) {
  std::optional<IdleCompactionTimer> removed;
  {
    std::lock_guard lock(idle_compactions_mutex_);
    auto found = idle_compactions_.find(thread_id);
    if (found == idle_compactions_.end()) return;
    removed.emplace(std::move(found->second));
    idle_compactions_.erase(found);
  }
}

kelvo_base::Task<void> Runtime::run_idle_compaction_timer(
    std::weak_ptr<Runtime> weak, std::string thread_id, std::string turn_id, std::string provider_id,
    std::string model_id, std::vector<kelvo_api::transcript::TranscriptItem> transcript,
    std::chrono::steady_clock::time_point fire, std::chrono::steady_clock::time_point expiry,
    kelvo_base::OneshotReceiver<bool> cancel, std::uint64_t id,
    std::shared_ptr<const compaction::CompactionClock> clock) {
  if (cancelled(cancel)) co_return;
  // The timer mostly loses to the next turn: it waits quietly.
  kelvo_base::QuietWait fired(clock->sleep_until_or_cancelled(fire));
  // Its sender is only ever dropped, the cancellation.
  kelvo_base::QuietWait cancellation(cancel.settled_or_cancelled());
  auto woke = co_await kelvo_base::select(std::move(cancellation), std::move(fired));
  if (woke.index() == 0) co_return;
  auto runtime = weak.lock();
  if (!runtime) co_return;

  auto admission = co_await runtime->thread_admission(thread_id);
  if (cancelled(cancel)) co_return;
  {
    std::lock_guard lock(runtime->idle_compactions_mutex_);
    auto found = runtime->idle_compactions_.find(thread_id);
    if (found != runtime->idle_compactions_.end() && found->second.id == id) runtime->idle_compactions_.erase(found);
  }
  if (clock->now() >= expiry || !runtime->accepting_thread_events()) co_return;
  try {
    runtime->ensure_execution_authority();
  } catch (const std::exception&) {
    co_return;
  }
  const ThreadActivity activity = co_await runtime->thread_activity(thread_id);
  if (activity.turn_id || runtime->has_active_turn_for_thread(thread_id)) co_return;

  compaction::CompactionOptions options;
  options.deadline = expiry;
  options.ignore_boundaries = true;
  options.force = true;
  std::string failure;
  try {
    transcript_compaction::RuntimeCompactionHost host(*runtime);
    (void)co_await transcript_compaction::compact_transcript_with_threshold(
        host, thread_id, std::move(turn_id), std::move(transcript), std::move(options), std::nullopt,
        std::move(provider_id), std::move(model_id));
  } catch (const std::exception& error) {
    failure = error.what();
    if (failure.empty()) failure = "unknown error";
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "idle compaction failed for thread %s: %s\n", thread_id.c_str(), failure.c_str());
  }
}

std::shared_ptr<const compaction::CompactionClock> Runtime::compaction_clock() const {
  std::lock_guard lock(compaction_clock_mutex_);
  return compaction_clock_;
}

void Runtime::set_compaction_clock(std::shared_ptr<const compaction::CompactionClock> clock) {
  std::lock_guard lock(compaction_clock_mutex_);
  compaction_clock_ = clock ? std::move(clock) : compaction::steady_compaction_clock();
}

}  // namespace kelvo_core::runtime
