// The records with which a turn is asked for and represented while it runs:
// the start request every front end hands to Runtime::start_turn, the
// per-thread overrides read at preparation, the live handles under which the
// runtime keeps a running turn, and queued steer messages. None of them has
// a JSON form; they never leave the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/shared_text.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/watch.hpp"

namespace kelvo_core::runtime {

// The prompt price of a transcript, kept as it grew (turn_transcript.hpp).
struct TranscriptTally;

// What a front end asks for. Every producer fills every field (there is no
// default constructor), so a new field cannot be forgotten silently.

struct StartTurnRequest {
  StartTurnRequest(std::string thread_id, std::string prompt, std::vector<std::string> images, std::string workspace,
                   std::optional<std::string> provider, std::optional<std::string> model,
                   std::optional<std::string> reasoning, kelvo_api::inference_request::InstructionBundle instructions,
                   std::optional<std::string> developer_context, std::optional<std::string> service_tier,
                   bool task_ledger_required)
      : thread_id(std::move(thread_id)),
        prompt(std::move(prompt)),
        images(std::move(images)),
        workspace(std::move(workspace)),
        provider(std::move(provider)),
        model(std::move(model)),
        reasoning(std::move(reasoning)),
        instructions(std::move(instructions)),
        developer_context(std::move(developer_context)),
        service_tier(std::move(service_tier)),
        task_ledger_required(task_ledger_required) {}

  // A request for a prompt with every other field empty or absent.
  static StartTurnRequest for_prompt(std::string thread_id, std::string prompt, std::string workspace) {
    return StartTurnRequest(std::move(thread_id), std::move(prompt), {}, std::move(workspace), std::nullopt,
                            std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt, false);
  }

  StartTurnRequest clone() const { return *this; }
  // The form remembered for goal continuations: no prompt, no images.
  StartTurnRequest template_form() const {
    StartTurnRequest copy = *this;
    copy.prompt.clear();
    copy.images.clear();
    return copy;
  }

  std::string thread_id;
  kelvo_base::SharedText prompt;    // may be empty; shared with the transcript
  std::vector<std::string> images;  // image references, in order
  std::string workspace;
  std::optional<std::string> provider;  // absent: the settings' provider
  std::optional<std::string> model;     // absent: the thread's or the settings' model
  std::optional<std::string> reasoning;
  kelvo_api::inference_request::InstructionBundle instructions;
  std::optional<std::string> developer_context;
  std::optional<std::string> service_tier;
  bool task_ledger_required = false;

  friend bool operator==(const StartTurnRequest&, const StartTurnRequest&) = default;
};

// Per-thread settings copied from the thread's stored metadata.
struct ThreadTurnOverrides {
  std::vector<std::string> tool_allowlist;
  std::vector<kelvo_api::tools::ToolSpec> external_tools;
  std::optional<std::string> developer_instructions;
  std::optional<std::string> service_tier;
  friend bool operator==(const ThreadTurnOverrides&, const ThreadTurnOverrides&) = default;
};

// Agent-team mail that a turn's prompt or a steer carries; acknowledged as
// delivered when the turn takes it in.
struct MailboxDeliveryAck {
  std::string team_id;
  std::vector<std::string> message_ids;
  friend bool operator==(const MailboxDeliveryAck&, const MailboxDeliveryAck&) = default;
};

// Given by whoever queues a steer, announced once its turn.steered event is
// out (or its sending failed). The turn takes the steer in only after that:
// the steer wakes the turn before the event is sent, and a client must not see
// the round the steer starts, or the turn's end, before the steer itself.
class SteerAnnouncement {
 public:
  void announce() {
    done_.store(true);
    notify_.notify_waiters();
  }
  kelvo_base::Task<void> wait() {
    auto woken = notify_.notified();
    if (!done_.load()) co_await std::move(woken);
  }

 private:
  std::atomic<bool> done_{false};
  kelvo_base::Notify notify_;
};

// Announces on every way out of the scope that sends the event.
class AnnounceOnExit {
 public:
  explicit AnnounceOnExit(std::shared_ptr<SteerAnnouncement> announcement) : announcement_(std::move(announcement)) {}
  AnnounceOnExit(const AnnounceOnExit&) = delete;
  AnnounceOnExit& operator=(const AnnounceOnExit&) = delete;
  ~AnnounceOnExit() {
    if (announcement_) announcement_->announce();
  }

 private:
  std::shared_ptr<SteerAnnouncement> announcement_;
};

// A message waiting to be injected into a running turn.
struct QueuedTurnSteer {
  kelvo_base::SharedText text;  // shared with its event and then the transcript
  std::vector<kelvo_api::transcript::InputImage> images;
  std::optional<MailboxDeliveryAck> mailbox_ack;
  std::shared_ptr<SteerAnnouncement> announced = nullptr;  // none: nothing to wait for
  friend bool operator==(const QueuedTurnSteer&, const QueuedTurnSteer&) = default;
};

// Shared by a running turn, its interruption and whoever waits for it to be
// drained. The flags are sequentially consistent.
struct TurnDrainHandle {
  explicit TurnDrainHandle(std::string thread_id) : thread_id(std::move(thread_id)) {}

  const std::string thread_id;
  // Set by the interruption, read by the turn task.
  std::optional<kelvo_api::lifecycle::TurnLifecycleReason> interrupt_reason;
  kelvo_base::AsyncMutex interrupt_reason_mutex;
  kelvo_base::Notify drained;  // woken once the turn task has cleaned up
  std::atomic<bool> interrupt_requested{false};
  std::atomic<bool> completed{false};
  std::atomic<bool> finishing{false};  // the turn's end is announced; new prompts wait
  // A user's stop that came once the end was decided: the end stands, but
  // the thread's goal pauses rather than run its next turn.
  std::atomic<bool> stop_after_end{false};
  // Steers still queued when an interruption took the turn out of the
  // active-turn map; the turn task replays them as the thread's next turn.
  std::mutex unconsumed_mutex;
  std::vector<QueuedTurnSteer> unconsumed_steers;
};

// The switch that ends a turn's driver. The turn task registers the driver's
// cancel action once it has started it; an abort before that is remembered
// and applied at registration, so the driver then never runs.
class TurnAbortSwitch {
 public:
  void abort() {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (aborted_) return;
      aborted_ = true;
      action = std::move(action_);
    }
    if (action) action();
    fired_.notify_waiters();
  }
  // Runs `action` at once when the switch has already fired.
  void arm(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      if (!aborted_) {
        action_ = std::move(action);
        return;
      }
    }
    action();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    action_ = nullptr;
  }
  bool aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  // True while a driver's cancel action is registered.
  bool armed() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(action_);
  }
  // Completes once the switch has fired. An interruption fires it only after
  // it has recorded its request, so a turn that waits here records its end
  // after that request.
  kelvo_base::Task<void> fired() {
    for (;;) {
      auto woken = fired_.notified();
      if (aborted()) co_return;
      co_await std::move(woken);
    }
  }

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::function<void()> action_;
  kelvo_base::Notify fired_;
};

// A running turn, as the runtime keeps it in its active-turn map (keyed by
// turn id).
struct ActiveTurnHandle {
  std::string thread_id;
  std::shared_ptr<TurnAbortSwitch> abort_handle;
  std::shared_ptr<std::mutex> steers_mutex;
  std::shared_ptr<std::vector<QueuedTurnSteer>> steers;
  // Bumped once per queued steer; the turn's driver watches it.
  std::shared_ptr<kelvo_base::WatchSender<std::uint64_t>> steer_signal;
  std::shared_ptr<TurnDrainHandle> drain;
};

// What child threads of a turn inherit from it.
struct InheritedTurnContext {
  std::string workspace;
  std::optional<std::string> system;
  std::optional<std::string> developer;
  std::optional<std::string> developer_context;  // of the instruction bundle
  std::optional<std::string> request_developer_context;
  friend bool operator==(const InheritedTurnContext&, const InheritedTurnContext&) = default;
};

// What a thread's current turn waits for. Flags, in this order, each at
// most once: "approvalRequired", "userInputRequired", "externalToolPending",
// "interrupting", "planExitRequired".
struct ThreadActivity {
  std::vector<std::string> flags;
  std::optional<std::string> turn_id;  // the running or interrupting turn
  friend bool operator==(const ThreadActivity&, const ThreadActivity&) = default;
};

// How a shutdown drain ended.
enum class DrainStatus : std::uint8_t { Clean, DeadlineExceeded, PersistenceFailed };
struct DrainOutcome {
  DrainStatus status = DrainStatus::Clean;
  std::vector<std::string> interrupted_turn_ids;  // byte order, no duplicates
  std::vector<std::string> remaining_turn_ids;    // only when the wait gave up
  friend bool operator==(const DrainOutcome&, const DrainOutcome&) = default;
};

// An owned guard of a thread's admission lock; keeps the lock's mutex alive.
struct ThreadAdmissionGuard {
  std::shared_ptr<kelvo_base::AsyncMutex> mutex;  // declared first: outlives the guard
  kelvo_base::AsyncMutexGuard guard;
};

}  // namespace kelvo_core::runtime
