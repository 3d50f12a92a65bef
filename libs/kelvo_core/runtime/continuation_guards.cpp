// The guards that push a turn on instead of letting it end: the eval-deadline
// guards at a round head and the answer guards after a round without tool
// calls. Every prompt they inject is persisted before it is appended.
#include <algorithm>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::inference_request::RuntimeProfile;
using kelvo_api::transcript::TranscriptItem;
using kelvo_api::transcript::UserMessage;

// The text goes in as a user message. It is taken by value so that the coroutine owns it across
// its suspension.
kelvo_base::Task<void> inject(TurnItemStore& items, TurnState& turn, std::string text) {
  TranscriptItem item = UserMessage::from_text(std::move(text));
  co_await persist_and_append(items, turn, std::move(item));
}

}  // namespace

// True means a prompt was injected. Starting the finalization gives false, as the flag it sets
// also rules out the checkpoint branch further down.
kelvo_base::Task<bool> eval_deadline_guards(SamplingHost& host, TurnState& turn) {
  if (turn.runtime_profile != RuntimeProfile::Eval || turn.finalization_started || turn.deadline_completion_pending ||
      !turn.deadline) {
    co_return false;
  }
  // No value counts as no time left: 0 is never above the reserve, so the closing branch is taken.
  const std::uint64_t remaining = deadline_remaining_seconds(turn.deadline, kelvo_base::DateTime::now_utc()).value_or(0);
  if (remaining <= turn.finalization_reserve_seconds) {
    std::optional<std::string> ledger;
    // answer_guards raises and tests the same counter, so the two guards together inject at most
    // two ledger prompts in a turn.
    if (turn.request.task_ledger_required && turn.ledger_completion_prompts < 2) {
      ledger = task_ledger_completion_prompt(turn.transcript);
    }
    if (ledger) {
      ++turn.ledger_completion_prompts;
      // While this is set, the test at the top returns at once, so the deadline prompt is not
      // repeated at each round head.
      turn.deadline_completion_pending = true;
      co_await inject(host,
                      turn, task_ledger_deadline_completion_prompt(remaining, turn.finalization_reserve_seconds, *ledger));
      co_return true;
    }
    co_await start_deadline_finalization(host, turn, remaining);
    turn.finalization_started = true;
  }
  if (turn.request.task_ledger_required && !turn.finalization_started && turn.checkpoint_count == 0) {
    const auto r = deadline_remaining_seconds(turn.deadline, kelvo_base::DateTime::now_utc());
    // With a reserve of 60 seconds, the checkpoint prompt fits from 180 down to 61 seconds left; a
    // reserve of 180 or more leaves no such window. The clock is read again, so the reserve is
    // tested again too. The count raised below limits it to one prompt per turn.
    if (r && *r < 181 && *r > turn.finalization_reserve_seconds) {
      if (auto ledger = task_ledger_completion_prompt(turn.transcript)) {
        ++turn.checkpoint_count;
        co_await inject(host, turn, task_ledger_scoreable_checkpoint_prompt(*r, *ledger));
        co_return true;
      }
    }
  }
  co_return false;
}

// The guards are tried in a fixed order: ledger, verification, checklist, then the general verify
// nudge. The first that injects a prompt ends the call with true, so one round gets at most one
// prompt. False means that none had a reason to go on.
kelvo_base::Task<bool> answer_guards(TurnHost& host, TurnState& turn, StreamRoundOutput& round, bool verification_tool) {
  // Text of whitespace alone is no answer, unless the round also produced message segments.
  const bool answered = !kelvo_base::trim(round.text).empty() || !round.message_segments.empty();

  if (!turn.finalization_started && turn.request.task_ledger_required && turn.runtime_profile == RuntimeProfile::Eval &&
      turn.ledger_completion_prompts <= 1 && answered) {
    if (auto prompt = task_ledger_completion_prompt(turn.transcript)) {
      ++turn.ledger_completion_prompts;
      co_await inject(host, turn, std::move(*prompt));
      co_return true;
    }
  }

  if (verification_tool && !turn.finalization_started && turn.verification && turn.verification->may_prompt_again()) {
    if (auto prompt = turn.verification->blocking_prompt()) {
      // Noted before anything is awaited, so the attempt counts even if emitting the event or
      // persisting the prompt throws.
      turn.verification->note_prompted();
      // Makes SpeedPolicyState::phase() give verification from now on, unless the turn is
      // recovering.
      turn.speed.verifying = true;
      kelvo_api::events::core_events::VerificationRequired required;
      required.thread_id = turn.thread_id();
      required.turn_id = turn.turn_id;
      required.reason = std::string(turn.verification->reason());
      required.changed_files = turn.verification->changed_files();
      required.tool_evidence = turn.verification->tool_evidence();
      required.tests_run = turn.verification->tests_run();
      required.open_gaps = turn.verification->open_gaps();
      required.timestamp = kelvo_base::DateTime::now_utc();
      co_await host.emit(kelvo_api::events::make_event<EventKind::VerificationRequired>(std::move(required)));
      co_await inject(host, turn, std::move(*prompt));
      co_return true;
    }
  }

  if (turn.finalization_started) co_return false;

  if (turn.runtime_profile != RuntimeProfile::Eval && turn.checklist.pending_items && turn.checklist.source_tool &&
      turn.checklist.prompts_without_progress < 2) {
    // Built before the await below, as a string of its own, so it does not depend on the checklist
    // staying unchanged meanwhile.
    std::string prompt = checklist_prompt(*turn.checklist.source_tool, *turn.checklist.pending_items);
    bool goal_owns = false;
    // Without a goal controller no goal owns the turn. When one does, the checklist prompt is held
    // back and control falls through to the nudge below.
    if (auto goals = host.goal_controller()) goal_owns = co_await goals->goal_owns_turn_continuation(turn.turn_id);
    if (!goal_owns) {
      co_await persist_pending_compaction_metadata(host, turn, round);
      // Two prompts are the limit until record_tool_result sees a higher completed count and sets
      // this back to zero.
      ++turn.checklist.prompts_without_progress;
      co_await inject(host, turn, std::move(prompt));
      co_return true;
    }
  }

  const std::uint32_t nudges = turn.config.reliability.empty_tool_call_nudges;
  // With one nudge configured, the first answered round that gets here is prompted and the next
  // one returns false.
  if (turn.runtime_profile != RuntimeProfile::Interactive && nudges > 0 && turn.verify_nudges < nudges && answered) {
    ++turn.verify_nudges;
    co_await inject(host, turn, std::string(kVerifyPrompt));
    co_return true;
  }
  co_return false;
}

kelvo_base::Task<bool> eval_deadline_guards(std::shared_ptr<Runtime> runtime, TurnState& turn) {
  // The guard takes the host by reference, so this frame must own it until the awaited call is
  // done; returning the inner task unawaited would leave it with a dangling host.
  const std::unique_ptr<TurnHost> host = make_runtime_turn_host(std::move(runtime));
  co_return co_await eval_deadline_guards(*host, turn);
}

kelvo_base::Task<bool> answer_guards(std::shared_ptr<Runtime> runtime, TurnState& turn, StreamRoundOutput& round,
                                     bool verification_tool) {
  const std::unique_ptr<TurnHost> host = make_runtime_turn_host(std::move(runtime));
  co_return co_await answer_guards(*host, turn, round, verification_tool);
}

}  // namespace kelvo_core::runtime::turn_engine
