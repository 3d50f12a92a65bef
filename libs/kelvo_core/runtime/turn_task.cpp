#include "kelvo_core/runtime/turn_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/allocator.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/threads/turn_claims.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleState;
using kelvo_api::teams::TeamMemberStatus;

enum class DriverOutcome { Completed, Stopped, Failed, Aborted };

// The runtime's team records, for the ends this task records itself (the
// driver reports its own through its turn's host).
class RuntimeTeamResults final : public TeamTurnResults {
 public:
  explicit RuntimeTeamResults(Runtime& runtime) noexcept : runtime_(runtime) {}
  kelvo_base::Task<void> complete_team_member_turn_with_result(std::string thread_id, std::string turn_id,
                                                               TeamMemberStatus status,
                                                               std::optional<std::string> final_message,
                                                               std::optional<std::string> terminal_error) override {
    return runtime_.complete_team_member_turn_with_result(std::move(thread_id), std::move(turn_id), status,
                                                          std::move(final_message), std::move(terminal_error));
  }

 private:
  Runtime& runtime_;
};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Any failure may quote a credential (a URL with a key in its query, an
// Authorization header). The redactor also joins the words with single
// blanks, so a text it finds nothing in keeps its own line breaks.
std::string redact_failure_text(std::string message) {
  constexpr std::string_view kMarker = "[redacted]";
  std::string redacted = kelvo_api::reliability::redact_secret_like_text(message);
  if (count_of(redacted, kMarker) > count_of(message, kMarker)) return redacted;
  return message;
}

bool usage_limited(const std::exception_ptr& error) {
  const auto* failure = kelvo_api::provider_error::find_provider_failure(error);
  return failure != nullptr && (failure->kind == kelvo_api::provider_error::ProviderFailureKind::UsageLimit ||
                                failure->kind == kelvo_api::provider_error::ProviderFailureKind::QuotaExceeded);
}

// Starts the next turn of an active goal once the thread is idle.
kelvo_base::Task<void> continue_goal(std::shared_ptr<Runtime> runtime, std::string thread_id) {
  if (runtime->has_active_turn_for_thread(thread_id)) co_return;
  auto goals = runtime->goal_controller();
  if (!goals) co_return;
  auto goal = co_await goals->get_thread_goal(thread_id);
  if (!goal || goal->status != kelvo_api::goals::ThreadGoalStatus::Active) co_return;
  std::optional<StartTurnRequest> request;
  {
    TurnRegistry& turns = runtime->turn_registry();
    std::lock_guard lock(turns.remembered_mutex);
    auto found = turns.remembered_templates.find(thread_id);
    if (found != turns.remembered_templates.end()) request = found->second.clone();
  }
  if (!request) request = StartTurnRequest::for_prompt(thread_id, "", runtime->workspace().string());
  co_await runtime->start_goal_turn_if_idle(std::move(*request));
}

kelvo_base::Task<void> pause_active_goal(std::shared_ptr<Runtime> runtime, std::string thread_id) {
  auto goals = runtime->goal_controller();
  if (!goals) co_return;
  auto goal = co_await goals->get_thread_goal(thread_id);
  if (!goal || goal->status != kelvo_api::goals::ThreadGoalStatus::Active) co_return;
  kelvo_api::goals::ThreadGoalSetRequest pause;
  pause.status = kelvo_api::goals::ThreadGoalStatus::Paused;
  co_await goals->set_thread_goal(thread_id, std::move(pause));
}

}  // namespace

kelvo_base::Task<void> turn_engine::close_team_member_turn(TeamTurnResults& results, std::string thread_id,
                                                           std::string turn_id, TeamMemberStatus status,
                                                           std::optional<std::string> final_message,
                                                           std::optional<std::string> terminal_error) {
  // The turn already has its one terminal event; a team file that cannot
  // be written must not add a second.
  try {
    co_await results.complete_team_member_turn_with_result(thread_id, turn_id, status, std::move(final_message),
                                                           std::move(terminal_error));
  } catch (const std::exception& error) {
    std::cerr << "could not record the end of turn " << turn_id << " for its team: "
              << kelvo_base::error_chain_text(error) << '\n';
  }
}

void Runtime::drop_provider_turn_cleanup(std::string_view turn_id) {
  std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> dropped;
  {
    std::lock_guard lock(provider_cleanups_mutex_);
    auto found = provider_cleanups_.find(turn_id);
    if (found == provider_cleanups_.end()) return;
    dropped = std::move(found->second);
    provider_cleanups_.erase(found);
  }
}

std::vector<kelvo_api::transcript::UserMessage> turn_engine::take_unconsumed_turn_steers(
    std::vector<QueuedTurnSteer> steers) {
  std::vector<kelvo_api::transcript::UserMessage> kept;
  for (auto& steer : steers) {
    if (steer.mailbox_ack) continue;
    if (kelvo_base::trim(steer.text).empty() && steer.images.empty()) continue;
    kept.push_back(kelvo_api::transcript::UserMessage{std::move(steer.text), std::move(steer.images)});
  }
  return kept;
}

namespace {

// A stop was asked of the turn, even one that came as its driver finished
// or once its end was decided (the turn task reads this after the turn left
// the active map, under whose lock an interruption sets either flag).
bool stop_requested(const TurnTaskInputs& inputs) {
  return inputs.drain && (inputs.drain->interrupt_requested.load() || inputs.drain->stop_after_end.load());
}

struct DriverRun {
  DriverOutcome outcome = DriverOutcome::Completed;
  std::exception_ptr error;
};

// Every end of a turn is told to the teams, as the driver tells a
// completion: a thread that had no team when its turn began may lead one by
// its end (the lead's team is made by a spawn inside the turn), and its entry
// must not keep an ended turn as its current one.
kelvo_base::Task<void> close_turn_for_team(Runtime& runtime, const TurnTaskInputs& inputs, TeamMemberStatus status,
                                           std::optional<std::string> final_message,
                                           std::optional<std::string> terminal_error) {
  RuntimeTeamResults results(runtime);
  co_await turn_engine::close_team_member_turn(results, inputs.thread_id, inputs.turn_id, status,
                                               std::move(final_message), std::move(terminal_error));
}

// The driver runs as a task of its own so that an interruption can cancel
// it at its next suspension point while this task goes on to clean up.
kelvo_base::Task<DriverRun> run_driver(std::shared_ptr<Runtime> runtime, TurnTaskInputs& inputs) {
  const std::string& turn_id = inputs.turn_id;
  DriverOutcome outcome = DriverOutcome::Completed;
  std::exception_ptr driver_error;
  if (inputs.abort_switch->aborted()) {
    outcome = DriverOutcome::Aborted;
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    auto driver = kelvo_base::spawn(
        executor, turn_engine::run_turn(runtime, std::move(inputs.request), turn_id, inputs.mailbox_ack,
                                        inputs.goal_continuation, std::move(inputs.steer_signal),
                                        std::move(inputs.prompt_text)));
    inputs.abort_switch->arm([driver]() mutable { driver.abort(); });
    try {
      const bool stopped = co_await driver.join();
      outcome = stopped ? DriverOutcome::Stopped : DriverOutcome::Completed;
    } catch (...) {
      driver_error = std::current_exception();
      outcome = inputs.abort_switch->aborted() ? DriverOutcome::Aborted : DriverOutcome::Failed;
    }
    inputs.abort_switch->disarm();
  }
  // The driver's end holds unless an interruption took the turn before it
  // was decided: then the turn ends as interrupted, after the request the
  // interruption records before it fires the switch.
  if (outcome != DriverOutcome::Aborted && !runtime->turn_registry().claim_end(turn_id)) {
    co_await inputs.abort_switch->fired();
    outcome = DriverOutcome::Aborted;
  }
  co_return DriverRun{outcome, driver_error};
}

// The turn is finishing (run_driver marked it): what waits on it (external
// calls, approvals, questions) is let go.
kelvo_base::Task<void> drop_turn_waiters(Runtime& runtime, const std::string& thread_id, const std::string& turn_id) {
  co_await runtime.cancel_pending_external_tool_calls_for_turn(turn_id);
  // A turn that is gone waits for nobody: its approvals and questions go,
  // and dropping their responders releases any waiter. A plan exit stays:
  // it waits for the user's answer until it expires, not for the turn.
  {
    auto& tool_calls = runtime.tool_call_state();
    for (auto& [key, approval] : co_await tool_calls.approval_snapshot()) {
      if (approval.request.thread_id == thread_id && approval.request.turn_id == turn_id) {
        (void)co_await tool_calls.take_approval(key);
      }
    }
    for (auto& [key, question] : co_await tool_calls.user_input_snapshot()) {
      if (question.thread_id == thread_id && question.turn_id == turn_id) (void)co_await tool_calls.take_user_input(key);
    }
  }
}

// The turn's token budget and its goal's accounting are settled.
kelvo_base::Task<void> finish_turn_goal(std::shared_ptr<Runtime> runtime, const TurnTaskInputs& inputs,
                                        const DriverRun& run) {
  const std::string& thread_id = inputs.thread_id;
  const std::string& turn_id = inputs.turn_id;
  const DriverOutcome outcome = run.outcome;
  const std::exception_ptr& driver_error = run.error;
  try {
    co_await runtime->sync_turn_goal_usage(thread_id, turn_id);
  } catch (const std::exception& error) {
    std::cerr << "failed to finalize turn token budget: " << kelvo_base::error_chain_text(error) << '\n';
  }
  if (auto goals = runtime->goal_controller()) {
    std::optional<kelvo_api::goals::ThreadGoalStatus> finishing;
    if (outcome == DriverOutcome::Failed && usage_limited(driver_error)) {
      finishing = kelvo_api::goals::ThreadGoalStatus::UsageLimited;
    } else if (outcome == DriverOutcome::Aborted || stop_requested(inputs)) {
      // An interrupted turn pauses its goal: no continuation starts on its
      // own until the user resumes the goal. A stop that came just as the
      // driver finished counts the same.
      finishing = kelvo_api::goals::ThreadGoalStatus::Paused;
    }
    try {
      co_await goals->finish_turn(thread_id, turn_id, 0, finishing);
      // A turn stopped before its driver began charging the goal has no
      // accounting to finish: the goal pauses all the same.
      if (finishing == kelvo_api::goals::ThreadGoalStatus::Paused) co_await pause_active_goal(runtime, thread_id);
    } catch (const std::exception& error) {
      std::cerr << "failed to finalize goal accounting: " << kelvo_base::error_chain_text(error) << '\n';
    }
  }
}

kelvo_base::Task<void> record_failed_turn(Runtime& runtime, const TurnTaskInputs& inputs,
                                          std::exception_ptr driver_error) {
  const std::string& thread_id = inputs.thread_id;
  const std::string& turn_id = inputs.turn_id;
  std::string message = "turn failed";
  std::optional<std::string> kind;
  try {
    std::rethrow_exception(driver_error);
  } catch (const std::exception& error) {
    message = error.what();
    if (const auto* failure = kelvo_api::provider_error::find_provider_failure(error)) {
      kind = std::string(kelvo_api::provider_error::cause_text(failure->kind));
      // Provider text may quote credentials back; never store it raw.
      message = kelvo_api::reliability::redact_secret_like_text(message);
    } else {
      message = redact_failure_text(std::move(message));
    }
  } catch (...) {
    // No text to tell: the turn fails with the message set above.
  }
  auto [cleanup, ownership] = co_await runtime.await_provider_turn_cleanup(turn_id);
  kelvo_api::events::workspace_events::TurnFailed failed;
  failed.thread_id = thread_id;
  failed.turn_id = turn_id;
  failed.error = std::move(message);
  failed.error_kind = std::move(kind);
  failed.timestamp = kelvo_base::DateTime::now_utc();
  std::string reported = failed.error;
  co_await runtime.emit(kelvo_api::events::make_event<EventKind::TurnFailed>(std::move(failed)));
  co_await runtime.record_turn_lifecycle_with_ownership(thread_id, turn_id, TurnLifecycleState::Failed,
                                                        TurnLifecycleReason::ProviderFailure, cleanup, ownership);
  co_await close_turn_for_team(runtime, inputs, TeamMemberStatus::Failed, std::nullopt, std::move(reported));
}

kelvo_base::Task<void> record_stopped_turn(Runtime& runtime, const TurnTaskInputs& inputs) {
  const std::string& thread_id = inputs.thread_id;
  const std::string& turn_id = inputs.turn_id;
  auto [cleanup, ownership] = co_await runtime.await_provider_turn_cleanup(turn_id);
  co_await runtime.record_turn_lifecycle_with_ownership(thread_id, turn_id, TurnLifecycleState::Failed,
                                                        TurnLifecycleReason::ProviderFailure, cleanup, ownership);
  co_await close_turn_for_team(runtime, inputs, TeamMemberStatus::Failed, std::nullopt,
                               std::string("turn stopped before completion"));
}

kelvo_base::Task<void> record_aborted_turn(Runtime& runtime, const TurnTaskInputs& inputs) {
  const std::string& thread_id = inputs.thread_id;
  const std::string& turn_id = inputs.turn_id;
  TurnRegistry& turns = runtime.turn_registry();
  std::optional<TurnLifecycleReason> reason;
  std::shared_ptr<TurnDrainHandle> drain;
  {
    std::shared_lock lock(turns.drains_mutex);
    auto found = turns.drains.find(turn_id);
    if (found != turns.drains.end()) drain = found->second;
  }
  if (drain) {
    auto guard = co_await drain->interrupt_reason_mutex.lock();
    reason = drain->interrupt_reason;
  }
  auto [cleanup, ownership] = co_await runtime.await_provider_turn_cleanup(turn_id);
  co_await runtime.record_turn_lifecycle_with_ownership(thread_id, turn_id, TurnLifecycleState::Interrupted,
                                                        reason.value_or(TurnLifecycleReason::RuntimeFailure),
                                                        cleanup, ownership);
  kelvo_api::events::workspace_events::TurnInterrupted interrupted;
  interrupted.thread_id = thread_id;
  interrupted.turn_id = turn_id;
  interrupted.timestamp = kelvo_base::DateTime::now_utc();
  co_await runtime.emit(kelvo_api::events::make_event<EventKind::TurnInterrupted>(std::move(interrupted)));
  co_await close_turn_for_team(runtime, inputs, TeamMemberStatus::Interrupted, std::nullopt, std::nullopt);
}

// The turn's live state goes: its registration, drain, selection and
// inherited context. Gives back the steers it never took in.
std::vector<kelvo_api::transcript::UserMessage> remove_turn_state(Runtime& runtime, TurnTaskInputs& inputs,
                                                                  DriverOutcome outcome) {
  const std::string& turn_id = inputs.turn_id;
  TurnRegistry& turns = runtime.turn_registry();
  std::vector<kelvo_api::transcript::UserMessage> unconsumed;
  {
    std::optional<ActiveTurnHandle> handle;
    {
      std::unique_lock lock(turns.active_mutex);
      auto found = turns.active.find(turn_id);
      if (found != turns.active.end()) {
        handle = std::move(found->second);
        turns.active.erase(found);
        std::vector<QueuedTurnSteer> queued;
        {
          std::lock_guard steers_lock(*handle->steers_mutex);
          queued.swap(*handle->steers);
        }
        unconsumed = turn_engine::take_unconsumed_turn_steers(std::move(queued));
      }
    }
  }

  // Mail the turn reserved but never took in is pending again.
  runtime.team_manager().release_mailbox_reservations_for_turn(turn_id);

  {
    std::shared_ptr<TurnDrainHandle> drain;
    {
      std::unique_lock lock(turns.drains_mutex);
      auto found = turns.drains.find(turn_id);
      if (found != turns.drains.end()) {
        drain = std::move(found->second);
        turns.drains.erase(found);
      }
    }
    turns.ask_workers_for_turns();
    if (drain) {
      std::vector<QueuedTurnSteer> orphaned;
      {
        std::lock_guard lock(drain->unconsumed_mutex);
        orphaned.swap(drain->unconsumed_steers);
      }
      for (auto& message : turn_engine::take_unconsumed_turn_steers(std::move(orphaned))) {
        unconsumed.push_back(std::move(message));
      }
      drain->completed.store(true);
      drain->drained.notify_waiters();
    }
  }
  {
    std::unique_lock lock(turns.selections_mutex);
    turns.selections.erase(turn_id);
  }
  {
    std::unique_lock lock(turns.inherited_mutex);
    turns.inherited.erase(turn_id);
  }
  if (outcome != DriverOutcome::Completed) runtime.drop_provider_turn_cleanup(turn_id);
  // Its last record is stored: other processes may now take the turn as ended.
  inputs.claim.reset();
  turns.forget_write_failure(turn_id);
  runtime.notify_turn_finished();
  return unconsumed;
}

// Steers that came too late start the thread's next turn: true when it
// started.
kelvo_base::Task<bool> replay_late_steers(Runtime& runtime, const TurnTaskInputs& inputs,
                                          std::vector<kelvo_api::transcript::UserMessage> unconsumed) {
  const std::string& turn_id = inputs.turn_id;
  std::string text;
  std::vector<std::string> images;
  for (auto& message : unconsumed) {
    const std::string_view trimmed = kelvo_base::trim(message.text);
    if (!trimmed.empty()) {
      if (!text.empty()) text += "\n\n";
      text += trimmed;
    }
    for (auto& image : message.images) images.push_back(std::move(image.image_url));
  }
  StartTurnRequest replay = inputs.kept.clone();
  replay.prompt = std::move(text);
  replay.images = std::move(images);
  try {
    co_await runtime.start_turn(std::move(replay));
    co_return true;
  } catch (const std::exception& error) {
    // Accepted input must not vanish silently.
    std::cerr << "steer messages for turn " << turn_id << " were not delivered: "
              << kelvo_base::error_chain_text(error) << '\n';
  }
  co_return false;
}

// A follow-up steered in after the turn's last round is a task the member
// never saw: it starts the member's next turn. True when one started.
kelvo_base::Task<bool> resume_member(Runtime& runtime, const TurnTaskInputs& inputs) {
  std::vector<std::string> started_with;
  if (inputs.mailbox_ack) started_with = inputs.mailbox_ack->message_ids;
  try {
    auto resuming = agent_control::resume_member_with_pending_tasks(runtime, inputs.team_member->first,
                                                                    inputs.team_member->second.id,
                                                                    std::move(started_with));
    if (co_await std::move(resuming)) co_return true;
  } catch (const std::exception& error) {
    std::cerr << "pending team tasks after turn " << inputs.turn_id << " did not start a turn: "
              << kelvo_base::error_chain_text(error)
              << '\n';
  }
  co_return false;
}

}  // namespace

kelvo_base::Task<void> run_turn_task(TurnTaskInputs inputs) {
  std::shared_ptr<Runtime> runtime = std::move(inputs.runtime);
  const std::string thread_id = inputs.thread_id;
  const std::string turn_id = inputs.turn_id;

  for (auto& envelope : inputs.start_events) co_await runtime->dispatch_event_sinks(std::move(envelope));
  inputs.start_events.clear();

  // Mail that arrived after the admission reserved the member's mail.
  if (inputs.team_member) {
    try {
      co_await runtime->deliver_pending_team_mailbox(inputs.team_member->first, inputs.team_member->second.id,
                                                     thread_id, turn_id);
    } catch (const std::exception& error) {
      std::cerr << "could not pick up pending team mail for turn " << turn_id << ": "
                << kelvo_base::error_chain_text(error) << '\n';
    }
  }

  const DriverRun run = co_await run_driver(runtime, inputs);
  const DriverOutcome outcome = run.outcome;

  co_await drop_turn_waiters(*runtime, thread_id, turn_id);
  co_await finish_turn_goal(runtime, inputs, run);

  switch (outcome) {
    case DriverOutcome::Completed:
      break;
    case DriverOutcome::Failed:
      co_await record_failed_turn(*runtime, inputs, run.error);
      break;
    case DriverOutcome::Stopped:
      co_await record_stopped_turn(*runtime, inputs);
      break;
    case DriverOutcome::Aborted:
      co_await record_aborted_turn(*runtime, inputs);
      break;
  }

  std::vector<kelvo_api::transcript::UserMessage> unconsumed = remove_turn_state(*runtime, inputs, outcome);
  kelvo_base::give_back_freed_pages();

  if (!unconsumed.empty()) {
    if (co_await replay_late_steers(*runtime, inputs, std::move(unconsumed))) co_return;
  }

  // An interrupted member stays stopped; its mail waits.
  if (inputs.team_member && outcome != DriverOutcome::Aborted) {
    if (co_await resume_member(*runtime, inputs)) co_return;
  }

  if (outcome == DriverOutcome::Completed && stop_requested(inputs)) {
    // Stopped after the goal's accounting: the goal pauses here instead.
    try {
      co_await pause_active_goal(runtime, thread_id);
    } catch (const std::exception& error) {
      std::cerr << "could not pause the goal of thread " << thread_id << ": " << kelvo_base::error_chain_text(error)
                << '\n';
    }
  } else if (outcome == DriverOutcome::Completed) {
    try {
      co_await continue_goal(runtime, thread_id);
    } catch (const std::exception&) {
      // A continuation that cannot start leaves the goal for the next prompt.
    }
  }
}

}  // namespace kelvo_core::runtime
