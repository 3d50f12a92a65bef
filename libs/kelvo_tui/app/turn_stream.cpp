// Server events of the UI's own threads applied to its state: the main
// thread's turn lifecycle and the streamed text and usage of its turns.
#include <optional>
#include <unordered_set>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/runner_failure.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/goal_footer.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/turn_recording.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
namespace inference = kelvo_api::inference_events;

// Closes the dialogs that wait on `turn_id`.
void clear_prompts_for_turn(Session& app, std::string_view turn_id) {
  // Each dialog carries its own turn_id, so the three are tested apart: a dialog that belongs to
  // another turn stays open, and an empty one is skipped before its turn_id is read.
  if (app.confirm_dialog && app.confirm_dialog->turn_id == turn_id) app.confirm_dialog.reset();
  if (app.user_input_dialog && app.user_input_dialog->turn_id == turn_id) app.user_input_dialog.reset();
  if (app.plan_exit && app.plan_exit->turn_id == turn_id) app.plan_exit.reset();
}

// Makes the same choice of timeline as handle_inference_event: the team member's when the thread
// has one, the main one for any other thread id.
void flush_streaming_animation_for_thread(Session& app, std::string_view thread_id) {
  if (TimelineState* member = app.team_timeline_for_thread_mut(thread_id)) {
    member->flush_streaming_animation();
  } else {
    app.timeline.flush_streaming_animation();
  }
}

// Usage reports are taken as running totals of the turn, not as increments, so each counter keeps
// its maximum. A repeated or late smaller report therefore changes none of the turn's counters.
void record_usage(Session& app, const inference::TokenUsage& usage) {
  app.turn_prompt_tokens = std::max(app.turn_prompt_tokens, usage.prompt_tokens);
  app.turn_completion_tokens = std::max(app.turn_completion_tokens, usage.completion_tokens);
  // A zero leaves the optional as it was, so a turn whose usage never gave reasoning tokens stays
  // distinct from one that did.
  if (usage.reasoning_tokens != 0) {
    app.turn_reasoning_tokens = std::max(app.turn_reasoning_tokens.value_or(0), usage.reasoning_tokens);
  }
  // The sum is made in 64 bits because two 32-bit counts can overflow 32: 3,000,000,000 +
  // 2,000,000,000 is held at 4,294,967,295 instead of wrapping. The reported total wins when it is
  // larger than the sum.
  const std::uint64_t sum = std::uint64_t{usage.prompt_tokens} + usage.completion_tokens;
  const auto total = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX)),
                                             usage.total_tokens);
  // Only the rise over the turn's last total is added to the two longer-running sums. Reports of
  // 100 + 20 and then 100 + 50 add 120 and then 30, so the sums grow by 150, not 270. Both sums
  // stop at the 64-bit maximum. A total that is equal or smaller adds nothing.
  if (app.turn_total_tokens < total) {
    const std::uint64_t rise = total - app.turn_total_tokens;
    app.cumulative_tokens = app.cumulative_tokens > UINT64_MAX - rise ? UINT64_MAX : app.cumulative_tokens + rise;
    app.tokens_used = app.tokens_used > UINT64_MAX - rise ? UINT64_MAX : app.tokens_used + rise;
    app.turn_total_tokens = total;
  }
  // The breakdown takes prompt, cached and output counts only from a report without a
  // context_tokens figure of its own. These too are maxima, so they do not fall here.
  if (!usage.context_tokens) {
    ContextWindowBreakdown& b = app.context_breakdown;
    b.input_tokens = std::max<std::uint64_t>(b.input_tokens, usage.prompt_tokens);
    b.cached_input_tokens = std::max<std::uint64_t>(b.cached_input_tokens, usage.cached_prompt_tokens);
    b.output_tokens = std::max<std::uint64_t>(b.output_tokens, usage.completion_tokens);
  }
  // The context size is overwritten, not raised to a maximum, so it can shrink again between
  // reports. With no reported figure, the total above stands in for it. Zero means nothing is
  // known and keeps the earlier value.
  const std::uint64_t context = usage.context_tokens ? *usage.context_tokens : total;
  if (context != 0) {
    app.context_tokens = context;
    app.context_used = context;
  }
}

std::string_view mode_wire_name(kelvo_api::policy_mode::PolicyMode mode) { return kelvo_base::enum_name(mode); }

// "Plan ready for approval. ..." with the summary and the next steps.
std::string plan_exit_request_text(const std::optional<std::string>& summary, const std::vector<std::string>& steps,
                                   kelvo_api::policy_mode::PolicyMode target) {
  std::string text = "Plan ready for approval. Approve with y to enter " + std::string(mode_wire_name(target)) +
                     " mode; reject with n.";
  if (summary && !kelvo_base::trim(*summary).empty()) text += "\n\n" + std::string(kelvo_base::trim(*summary));
  // The heading is written only before the first step that is not blank, so a list of blank steps
  // adds nothing. Steps of "" and " run tests " give one "Next steps:" heading and the single line
  // "- run tests".
  bool any = false;
  for (const auto& step : steps) {
    if (kelvo_base::trim(step).empty()) continue;
    if (!any) text += "\n\nNext steps:";
    any = true;
    text += "\n- " + std::string(kelvo_base::trim(step));
  }
  return text;
}

// Shares compaction_note_open with the ContextCompactionStarted and ContextCompactionRecorded
// cases of apply_server_event. Whichever start arrives first writes the note and sets the flag; a
// second start finds it set and is dropped. A status other than "started" or "completed" does
// nothing.
void compaction_note(Session& app, TimelineState& timeline, const inference::CompactionProgress& progress) {
  if (progress.status == "started") {
    if (app.compaction_note_open) return;
    app.compaction_note_open = true;
    timeline.push_system(turn_recording::format_compaction_started(progress.tokens_before, std::nullopt));
  } else if (progress.status == "completed") {
    app.compaction_note_open = false;
    std::optional<std::chrono::milliseconds> duration;
    if (progress.duration_ms) duration = std::chrono::milliseconds(*progress.duration_ms);
    timeline.push_system(
        turn_recording::format_compaction_completed(progress.tokens_before, progress.tokens_after, duration));
  }
}

// Whether the active turn's answer is in: its reply ended without a tool
// call. What the turn does after that is its ending, shown as such.
void note_answer(WorkingStatus& status, const inference::InferenceEvent& event, Instant now) {
  // Any sign of a tool call, hosted or not, marks the whole reply as one that calls tools, even if
  // text came before it. The mark lasts until the CompletionMetadata that ends the reply.
  if (std::holds_alternative<inference::ToolCallStarted>(event) ||
      std::holds_alternative<inference::HostedToolCallStarted>(event) ||
      std::holds_alternative<inference::ToolCallDelta>(event) ||
      std::holds_alternative<inference::ToolCallCompleted>(event) ||
      std::holds_alternative<inference::HostedToolCallCompleted>(event)) {
    status.reply_calls_tools = true;
    status.answered_at.reset();
  } else if (std::holds_alternative<inference::MessageDelta>(event) ||
             std::holds_alternative<inference::ReasoningDelta>(event)) {
    // New text or reasoning after an answer means the model is speaking again, so the earlier
    // answer time no longer holds.
    status.answered_at.reset();
  } else if (std::holds_alternative<inference::CompletionMetadata>(event)) {
    // The flag is read before it is cleared, since it describes the reply that ends here. Text and
    // then CompletionMetadata sets answered_at to now; a tool call and then CompletionMetadata
    // leaves it empty. Either way the next reply starts with the flag false.
    if (!status.reply_calls_tools) status.answered_at = now;
    status.reply_calls_tools = false;
  }
}

// Takes the event by value so that the tool arguments can be moved out of it. Text, reasoning and
// compaction notes go to the timeline picked here, while usage and tool calls are recorded through
// the Session whichever thread they came from.
void handle_inference_event(Session& app, std::string_view thread_id, inference::InferenceEvent event) {
  TimelineState* member = app.team_timeline_for_thread_mut(thread_id);
  TimelineState& timeline = member != nullptr ? *member : app.timeline;
  if (auto* delta = std::get_if<inference::MessageDelta>(&event)) {
    timeline.push_assistant_delta_streaming(delta->text, delta->phase);
  } else if (auto* reasoning = std::get_if<inference::ReasoningDelta>(&event)) {
    timeline.push_reasoning_delta_streaming(reasoning->text);
  } else if (auto* usage = std::get_if<inference::TokenUsage>(&event)) {
    record_usage(app, *usage);
  } else if (auto* started = std::get_if<inference::ToolCallStarted>(&event)) {
    // The call is recorded with empty arguments as soon as its name is known. The argument text
    // follows under the same id, in pieces through ToolCallDelta and whole through
    // ToolCallCompleted.
    app.record_tool_requested_with_id(started->id, started->name, "");
  } else if (auto* hosted = std::get_if<inference::HostedToolCallStarted>(&event)) {
    app.record_tool_requested_with_id(hosted->id, hosted->name, "");
  } else if (auto* tool_delta = std::get_if<inference::ToolCallDelta>(&event)) {
    // Argument pieces of calls listed in stdin_tool_calls are left out of the timeline; those
    // calls are still recorded by the started and completed branches.
    if (!app.stdin_tool_calls.contains(tool_delta->id)) {
      app.timeline.record_tool_delta(tool_delta->id, tool_delta->arguments_delta);
    }
  } else if (auto* done = std::get_if<inference::ToolCallCompleted>(&event)) {
    app.record_tool_requested_with_id(done->id, done->name, std::move(done->arguments));
  } else if (auto* hosted_done = std::get_if<inference::HostedToolCallCompleted>(&event)) {
    // A hosted call is requested and completed in one go, under one id, as a success without
    // output text.
    const std::string id = hosted_done->id;
    app.record_tool_requested_with_id(id, hosted_done->name, std::move(hosted_done->arguments));
    app.record_tool_completed(id, false, std::nullopt);
  } else if (std::holds_alternative<inference::CompletionMetadata>(event)) {
    // A reply that ends here is one message; the model's next reply in the
    // same turn (a check asking again) is a block of its own.
    timeline.end_assistant_message();
  } else if (auto* compaction = std::get_if<inference::CompactionProgress>(&event)) {
    compaction_note(app, timeline, *compaction);
  } else if (auto* metadata = std::get_if<inference::ProviderMetadata>(&event);
             metadata != nullptr && metadata->value.contains("usage")) {
    // Asked by key first: a stream's kept chunks keep their tree unbuilt.
    if (auto count = turn_recording::reasoning_tokens_from_provider_metadata(metadata->value)) {
      // The count can also arrive through record_usage, so the larger of the two is kept. Unlike
      // there, a count of zero is stored here and makes the optional hold a value.
      app.turn_reasoning_tokens = std::max(app.turn_reasoning_tokens.value_or(0), *count);
    }
  }
}

// Shown unless the timeline already tells the same failure. A system row,
// drawn as a notice is, so that the desktop's rows (which leave notices
// out) show it too.
void note_runner_failure(TimelineState& timeline, std::string_view failure) {
  // The full text, prefix included, is the key for finding a repeat. The same failure met by five
  // calls gives one row, while a failure with other wording gets a row of its own. The whole
  // timeline is searched, so a repeat in a later turn is silent too.
  std::string text = "warning: " + std::string(failure);
  for (const auto& item : timeline.items()) {
    const timeline::System* told = item.get<timeline::System>();
    if (told != nullptr && told->text == text) return;
  }
  timeline.push_system(std::move(text));
}

// The calls of a turn that ended early stop their spinners and clocks; an
// exec session that outlives its turn keeps running.
void stop_running_tools(Session& app) {
  // The set holds views of the call ids stored in exec_session_calls, so that map must not change
  // while the set is in use.
  std::unordered_set<std::string_view> sessions;
  for (const auto& [session, call] : app.exec_session_calls) sessions.insert(call);
  // The callback answers true for a call to be left running; the rest of the running calls are
  // interrupted.
  app.timeline.interrupt_running_tools([&](std::string_view call) { return sessions.contains(call); });
}

// Whole seconds are scaled and the part within the second is added: 5 s and 7 ns give
// 5,000,000,007. The signed 64-bit result reaches into the year 2262.
std::int64_t unix_nanos(const kelvo_base::DateTime& when) {
  return when.unix_seconds() * 1'000'000'000LL + when.nanoseconds();
}

}  // namespace

// Dialogs belong to the Session, not to a timeline, so when a routed agent's turn ends in any of
// the three ways, those waiting on it must be closed here. A false result means the event was not
// taken and still has to be handled elsewhere.
bool take_background_agent_event(Session& app, const kelvo_api::events::KelvoEvent& event) {
  if (!app.route_background_agent_event(event)) return false;
  if (const auto* completed = get_if<EventKind::TurnCompleted>(event)) {
    clear_prompts_for_turn(app, completed->turn_id);
  } else if (const auto* failed = get_if<EventKind::TurnFailed>(event)) {
    clear_prompts_for_turn(app, failed->turn_id);
  } else if (const auto* interrupted = get_if<EventKind::TurnInterrupted>(event)) {
    clear_prompts_for_turn(app, interrupted->turn_id);
  }
  return true;
}

namespace {

// Whether the event's handling waits on a request: the rest are applied
// without a task of their own.
bool waits_on_requests(const Session& app, const kelvo_api::events::KelvoEvent& event) {
  // Splits the work between apply_server_event and the coroutine handle_server_event. The two must
  // be kept in step: a kind that gives true here needs its own case in the coroutine, or only its
  // workflow note is made and the rest is lost in the default branch.
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      const auto& started = *get_if<EventKind::TurnStarted>(event);
      // A start waits only when the prompt behind it may have to be fetched: a remote panel is
      // attached, the turn is on the main thread and it is not already the active one. Any other
      // start goes straight to start_turn.
      return app.remote_panel.attached && app.active_turn_id != started.turn_id && started.thread_id == app.thread_id;
    }
    case EventKind::TurnCompleted:
      // With no active turn the comparison is false, as an empty optional equals no id. Only the
      // active turn's end waits, because the next queued prompt is sent after it.
      return app.active_turn_id == get_if<EventKind::TurnCompleted>(event)->turn_id;
    case EventKind::UserInputRequested:
    case EventKind::PolicyExitPlanRequested:
    case EventKind::PolicyExitPlanResolved:
      return true;
    default:
      return false;
  }
}

// What every event does first: the workflow runs it belongs to.
void note_workflow_event(Session& app, const kelvo_api::events::KelvoEvent& event, Instant now) {
  // Must run once per event, since it advances the workflow state. handle_server_event_now
  // therefore gives up on a waiting event before calling it, and handle_server_event then makes
  // the call itself.
  if (auto line = app.workflows.apply_event(event)) app.push_event(std::move(*line));
  app.workflows.mark_approval_shown(now);
}

// Makes the turn the active one, which the later events of the turn are compared with. The timer
// is started before the wait is synced, and it gets both the local instant and the server's
// timestamp, as complete_turn reports a duration from each clock.
void start_turn(Session& app, const kelvo_api::events::EventPayload<EventKind::TurnStarted>& started, Instant now) {
  app.active_turn_id = started.turn_id;
  app.event_stream_lagged = false;
  app.compaction_noted_thread.reset();
  app.turn_timer.start(now, started.timestamp);
  app.sync_active_turn_wait(now);
  app.reset_active_turn_counters();
}

// The main turn's end: its summary in the timeline. The next queued prompt
// is the caller's.
void complete_turn(Session& app, const kelvo_api::events::EventPayload<EventKind::TurnCompleted>& completed, Instant now) {
  clear_prompts_for_turn(app, completed.turn_id);
  // Streamed text still held by the animation is put out first, so that it stands above the
  // summary row pushed below.
  flush_streaming_animation_for_thread(app, completed.thread_id);
  std::optional<std::chrono::nanoseconds> server_duration;
  // The server's duration is worked out before finish(now) ends the timer, because it needs the
  // timer's started_wall. A start at 10.5 s and an end at 12.0 s give 1.5 s. If the end lies
  // before the start, as after a clock step, no server duration is reported.
  if (app.turn_timer.started_wall) {
    const std::int64_t from = app.turn_timer.started_wall->unix_seconds() * 1'000'000'000LL +
                              app.turn_timer.started_wall->nanoseconds();
    const std::int64_t to =
        completed.timestamp.unix_seconds() * 1'000'000'000LL + completed.timestamp.nanoseconds();
    if (to >= from) server_duration = std::chrono::nanoseconds(to - from);
  }
  const std::chrono::nanoseconds elapsed = app.turn_timer.finish(now);
  app.last_completed_turn = std::move(app.active_turn_id);
  // A moved-from optional still counts as holding a value, so without this reset the session would
  // go on looking as if a turn were active.
  app.active_turn_id.reset();
  app.progress.current = TerminalProgress::Done;
  timeline::TurnSummary summary;
  summary.reasoning_tokens = app.turn_reasoning_tokens;
  summary.elapsed = elapsed;
  summary.reported_elapsed = server_duration;
  // This is the running sum that record_usage grows, whereas the prompt and completion counts
  // below are of this turn alone.
  summary.thread_tokens = app.tokens_used;
  summary.prompt_tokens = app.turn_prompt_tokens;
  summary.completion_tokens = app.turn_completion_tokens;
  app.timeline.push_turn_completed(summary);
  // Comes last because the summary copies the turn's counters; reset any earlier, they would be
  // lost to it.
  app.reset_active_turn_counters();
}

// The kinds applied at once (every kind but those of waits_on_requests).
void apply_server_event(Session& app, kelvo_api::events::KelvoEvent& event, Instant now) {
  // The event is passed as a mutable reference because several cases move strings, reviews or
  // outputs out of it. A caller must not read its payload again afterwards.
  switch (event.variant()) {
    case EventKind::TurnStarted:
      start_turn(app, *get_if<EventKind::TurnStarted>(event), now);
      break;
    case EventKind::TurnCompleted:
      // Only another turn's end comes here: it changes nothing.
      break;
    case EventKind::TurnFailed: {
      const auto& failed = *get_if<EventKind::TurnFailed>(event);
      clear_prompts_for_turn(app, failed.turn_id);
      flush_streaming_animation_for_thread(app, failed.thread_id);
      // The turn's state is ended only if the failed turn is the active one, but the error row
      // below is pushed for any failed turn that gets here.
      if (app.active_turn_id == failed.turn_id) {
        stop_running_tools(app);
        app.active_turn_id.reset();
        app.turn_timer.clear();
        app.progress.current = TerminalProgress::Failed;
        app.reset_active_turn_counters();
      }
      app.timeline.push_error(failed.error);
      break;
    }
    case EventKind::TurnInterrupted: {
      const auto& interrupted = *get_if<EventKind::TurnInterrupted>(event);
      // Stricter than the failure case: the interruption of a turn that is not active is dropped
      // whole, without closing dialogs or flushing text.
      if (app.active_turn_id != interrupted.turn_id) break;
      clear_prompts_for_turn(app, interrupted.turn_id);
      flush_streaming_animation_for_thread(app, interrupted.thread_id);
      stop_running_tools(app);
      app.active_turn_id.reset();
      app.turn_timer.clear();
      app.progress.current = TerminalProgress::NoTurn;
      app.reset_active_turn_counters();
      break;
    }
    case EventKind::InferenceStarted: {
      const auto& started = *get_if<EventKind::InferenceStarted>(event);
      TimelineState* member = app.team_timeline_for_thread_mut(started.thread_id);
      (member != nullptr ? *member : app.timeline).begin_response(started.turn_id);
      if (started.thread_id == app.thread_id && app.active_turn_id == started.turn_id) {
        // Another reply: the answer's check asked again, or the tools' results went back.
        app.working_status.answered_at.reset();
        app.working_status.reply_calls_tools = false;
      }
      break;
    }
    case EventKind::InferenceEventReceived: {
      auto& received = *get_if<EventKind::InferenceEventReceived>(event);
      // Both status updates read the event and so must come before handle_inference_event, which
      // takes it over by move. They are limited to the main thread's active turn; the text of
      // other threads is still shown.
      if (received.thread_id == app.thread_id && app.active_turn_id == received.turn_id) {
        app.working_status.observe(received.event, agent_backend_id(app.agent_backend));
        note_answer(app.working_status, received.event, now);
      }
      handle_inference_event(app, received.thread_id, std::move(received.event));
      break;
    }
    case EventKind::ExtensionEventEmitted: {
      const auto& emitted = *get_if<EventKind::ExtensionEventEmitted>(event);
      auto wait = kelvo_api::tools::startup_wait_of(emitted.extension_id, emitted.event_kind, emitted.payload);
      // Most extension events are not startup waits and end here, as do waits of another thread or
      // of a turn that is no longer active.
      if (!wait || wait->thread_id != app.thread_id || app.active_turn_id != wait->turn_id) break;
      // An empty list says that nothing is being waited for and clears the status. Otherwise the
      // names become one text: "a" and "b" read "a; b".
      if (wait->waiting.empty()) {
        app.working_status.tools_starting.reset();
      } else {
        app.working_status.tools_starting = kelvo_base::join(wait->waiting, "; ");
      }
      break;
    }
    // The main thread's context assembly feeds the context-window popup.
    case EventKind::ContextAssemblyStarted: {
      const auto& started = *get_if<EventKind::ContextAssemblyStarted>(event);
      if (started.thread_id == app.thread_id) app.context_breakdown.start_context_turn(started.turn_id);
      break;
    }
    case EventKind::ContextBlockAdded: {
      const auto& added = *get_if<EventKind::ContextBlockAdded>(event);
      if (added.thread_id == app.thread_id) app.context_breakdown.record_context_block(added);
      break;
    }
    case EventKind::SkillIndexRendered: {
      const auto& rendered = *get_if<EventKind::SkillIndexRendered>(event);
      if (rendered.thread_id == app.thread_id) app.context_breakdown.record_skill_index(rendered);
      break;
    }
    case EventKind::ContextAssemblyCompleted: {
      const auto& completed = *get_if<EventKind::ContextAssemblyCompleted>(event);
      if (completed.thread_id != app.thread_id) break;
      app.context_breakdown.record_context_completed(completed);
      const std::uint64_t estimate = std::max(completed.estimated_tokens, completed.prompt_estimated_tokens);
      // An estimate can only raise context_tokens: 9,000 over 8,000 is taken, 7,000 is not. The
      // figure from record_usage replaces it later in either direction, and context_used is left
      // to that function alone.
      if (estimate != 0) app.context_tokens = std::max(app.context_tokens, estimate);
      break;
    }
    case EventKind::ContextCompactionStarted: {
      const auto& started = *get_if<EventKind::ContextCompactionStarted>(event);
      // The note may already have been opened by compaction_note from the inference stream; the
      // shared flag keeps a compaction from being announced twice.
      if (started.thread_id != app.thread_id || app.compaction_note_open) break;
      if (app.compaction_noted_thread == started.thread_id) break;
      app.compaction_note_open = true;
      app.timeline.push_system(
          turn_recording::format_compaction_started(started.original_estimated_tokens, started.original_item_count));
      break;
    }
    case EventKind::ContextCompactionRecorded: {
      const auto& recorded = *get_if<EventKind::ContextCompactionRecorded>(event);
      if (recorded.thread_id != app.thread_id) break;
      app.compaction_note_open = false;
      // A mark that names this thread is used up by one completion: this one adds neither a row
      // nor a count, and the next is recorded as usual. start_turn clears a mark that was left
      // over.
      if (app.compaction_noted_thread == recorded.thread_id) {
        app.compaction_noted_thread.reset();
        break;
      }
      ++app.compactions_recorded;
      std::optional<std::chrono::milliseconds> duration;
      if (recorded.duration_ms) duration = std::chrono::milliseconds(*recorded.duration_ms);
      app.timeline.push_system(turn_recording::format_compaction_completed(
          recorded.original_estimated_tokens, recorded.compacted_estimated_tokens, duration));
      break;
    }
    // Plan reviews, sub-agent traces and swarm progress live in the main
    // timeline's rows.
    case EventKind::PlanReviewCreated:
      app.timeline.record_plan_review_created(std::move(get_if<EventKind::PlanReviewCreated>(event)->review));
      break;
    case EventKind::PlanReviewStatusChanged: {
      const auto& changed = *get_if<EventKind::PlanReviewStatusChanged>(event);
      app.timeline.record_plan_review_status(changed.review_id, changed.status);
      break;
    }
    case EventKind::PlanReviewCommentAdded:
      app.timeline.record_plan_review_comment(std::move(get_if<EventKind::PlanReviewCommentAdded>(event)->comment));
      break;
    case EventKind::PlanReviewRewritten:
      app.timeline.record_plan_review_rewrite(std::move(get_if<EventKind::PlanReviewRewritten>(event)->rewrite));
      break;
    case EventKind::PlanReviewApproved:
      app.timeline.record_plan_review_status(get_if<EventKind::PlanReviewApproved>(event)->review_id,
                                             kelvo_api::plan_review::PlanReviewStatus::Approved);
      break;
    case EventKind::PlanReviewRejected:
      app.timeline.record_plan_review_status(get_if<EventKind::PlanReviewRejected>(event)->review_id,
                                             kelvo_api::plan_review::PlanReviewStatus::Rejected);
      break;
    case EventKind::HunkRecorded:
      app.timeline.record_hunk(get_if<EventKind::HunkRecorded>(event)->hunk);
      break;
    case EventKind::SubagentTraceCreated:
      app.timeline.record_subagent_trace_created(get_if<EventKind::SubagentTraceCreated>(event)->summary);
      break;
    case EventKind::SubagentTraceDelta:
      app.timeline.record_subagent_trace_delta(get_if<EventKind::SubagentTraceDelta>(event)->delta);
      break;
    case EventKind::SubagentTraceStatusChanged: {
      const auto& changed = *get_if<EventKind::SubagentTraceStatusChanged>(event);
      app.timeline.record_subagent_trace_status(changed.trace_id, changed.status, changed.detail);
      break;
    }
    case EventKind::SubagentTraceCompleted:
      app.timeline.record_subagent_trace_terminal(get_if<EventKind::SubagentTraceCompleted>(event)->summary);
      break;
    case EventKind::SubagentTraceFailed:
      app.timeline.record_subagent_trace_terminal(get_if<EventKind::SubagentTraceFailed>(event)->summary);
      break;
    case EventKind::AgentSwarmProgress: {
      const auto& progress = *get_if<EventKind::AgentSwarmProgress>(event);
      if (progress.thread_id != app.thread_id) break;
      const auto& s = progress.snapshot;
      // The snapshot is filled by position, so the order total, completed, failed, aborted has to
      // match the order of the struct's members.
      app.timeline.record_agent_swarm_progress(
          progress.tool_id, timeline::AgentSwarmProgressSnapshot{static_cast<std::size_t>(s.total),
                                                                 static_cast<std::size_t>(s.completed),
                                                                 static_cast<std::size_t>(s.failed),
                                                                 static_cast<std::size_t>(s.aborted)});
      break;
    }
    case EventKind::ThreadGoalUpdated: {
      auto& updated = *get_if<EventKind::ThreadGoalUpdated>(event);
      if (updated.thread_id != app.thread_id) break;
      // The runtime stopped the goal itself: said once, where the turns are.
      const auto& reason = updated.goal.status_reason;
      // A notice is due when there is a reason and either the reason or the status differs from
      // the goal now held. The same update sent twice gives one row; the same reason with a new
      // status gives another.
      if (reason && !(app.goal && app.goal->status_reason == reason && app.goal->status == updated.goal.status)) {
        app.timeline.push_system(goal_stop_notice(updated.goal));
      }
      // Has to follow the test above, which compares with the old goal and whose reason is a
      // reference into updated.goal.
      app.goal = std::move(updated.goal);
      break;
    }
    case EventKind::ThreadGoalCleared:
      if (get_if<EventKind::ThreadGoalCleared>(event)->thread_id == app.thread_id) app.goal.reset();
      break;
    case EventKind::ReviewStarted: {
      auto& started = *get_if<EventKind::ReviewStarted>(event);
      if (started.thread_id == app.thread_id) app.review_label = std::move(started.label);
      break;
    }
    case EventKind::ReviewCompleted: {
      auto& completed = *get_if<EventKind::ReviewCompleted>(event);
      if (completed.thread_id != app.thread_id) break;
      // The label is taken out of the Session as it is used, so that it cannot name a later
      // review. Without one, the review's id is the title.
      const std::string label = app.review_label ? *std::exchange(app.review_label, std::nullopt)
                                                 : completed.review_id;
      // The transcript is written first because the panel below takes the output by move.
      app.timeline.push_system(findings_transcript(label, completed.output));
      app.review_panel = ReviewPanelState::make(std::move(completed.review_id), std::move(completed.output));
      break;
    }
    case EventKind::TeamMemberStatusChanged: {
      const auto& changed = *get_if<EventKind::TeamMemberStatusChanged>(event);
      app.team.set_member_status(changed.member_id, changed.status);
      break;
    }
    case EventKind::TeamMemberCompleted: {
      const auto& completed = *get_if<EventKind::TeamMemberCompleted>(event);
      app.team.set_member_status(completed.member_id, completed.status);
      break;
    }
    case EventKind::ReviewFailed: {
      const auto& failed = *get_if<EventKind::ReviewFailed>(event);
      if (failed.thread_id == app.thread_id) app.record_error("review failed: " + failed.error);
      break;
    }
    case EventKind::ToolCallRequested: {
      auto& requested = *get_if<EventKind::ToolCallRequested>(event);
      // The server's display payload may hold less than the model's complete
      // arguments (an edit's path alone): those already shown stay, and the
      // payload is not written out for nothing.
      const auto* known = app.timeline.tool(requested.tool_id);
      // Blank arguments do not count as shown, so a call that ToolCallStarted recorded with ""
      // still gets its text from the payload.
      const bool shown = known != nullptr && !kelvo_base::trim(known->arguments).empty();
      static const std::optional<kelvo_base::Json> kNoPayload;
      // Both arms are const objects of the same type, so the reference binds to one of them and
      // the payload is not copied. The empty one is static to outlive the expression.
      const std::optional<kelvo_base::Json>& payload = shown ? kNoPayload : std::as_const(requested.display_payload);
      auto [name, arguments] = turn_recording::tool_entry_from_display_payload(requested.tool_name, payload);
      app.record_tool_requested_with_id(requested.tool_id, std::move(name), std::move(arguments), requested.effect);
      break;
    }
    case EventKind::ToolCallCompleted: {
      auto& completed = *get_if<EventKind::ToolCallCompleted>(event);
      // The runner's own failure (not the command's) is told once, however
      // many calls meet it: the call's row alone reads as a failed command.
      if (completed.output && kelvo_api::remote_runner::is_workspace_unavailable(*completed.output)) {
        note_runner_failure(app.timeline, *completed.output);
      }
      app.record_tool_completed(completed.tool_id, completed.is_error, std::move(completed.output));
      break;
    }
    case EventKind::ToolOutputDelta: {
      const auto& delta = *get_if<EventKind::ToolOutputDelta>(event);
      TimelineState* member = app.team_timeline_for_thread_mut(delta.thread_id);
      (member != nullptr ? *member : app.timeline).record_tool_output_delta(delta.tool_id, delta.delta);
      break;
    }
    case EventKind::HookRunRecorded: {
      auto& hook = *get_if<EventKind::HookRunRecorded>(event);
      // The id is built from the tool, the hook event and the time, so that one hook's runs at
      // different moments get separate rows: for example "hook:t1:pre:5000000007". The request and
      // the completion below must use the same id to meet in one row.
      const std::string id = "hook:" + hook.tool_id + ":" + hook.hook_event_name + ":" +
                             std::to_string(unix_nanos(hook.timestamp));
      app.record_tool_requested_with_id(
          id, "hook " + hook.hook_event_name + " [" + hook.status + "] " + hook.handler_type + " on " + hook.tool_name,
          "");
      // Any status but "success" is shown as an error. The row's text is the hook's output if it
      // has one, otherwise its detail.
      app.record_tool_completed(id, hook.status != "success",
                                hook.output ? std::move(hook.output) : std::optional<std::string>(hook.detail));
      break;
    }
    case EventKind::PolicyDecisionRecorded: {
      const auto& decision = *get_if<EventKind::PolicyDecisionRecorded>(event);
      // A decision that needs approval only marks the row as waiting. A denial closes the row as
      // failed and gives the reason in an error of its own. Any other decision changes nothing
      // here.
      if (decision.decision.is_requires_approval()) {
        app.timeline.record_tool_awaiting_approval(decision.tool_id, decision.tool_name);
      } else if (const auto* denied =
                     std::get_if<kelvo_api::policy_mode::PolicyDecision::Denied>(&decision.decision.value)) {
        app.record_tool_completed(decision.tool_id, true, std::nullopt);
        app.record_error("tool " + decision.tool_name + " denied: " + denied->reason);
      }
      break;
    }
    case EventKind::ApprovalRequested: {
      auto& requested = *get_if<EventKind::ApprovalRequested>(event);
      // Only the main thread's call is marked in the timeline, but the dialog below opens for any
      // thread. This step reads thread_id, tool_id and tool_name, so it must stay ahead of the
      // moves that follow.
      if (requested.thread_id == app.thread_id) {
        app.timeline.record_tool_awaiting_approval(requested.tool_id, requested.tool_name);
      }
      ConfirmDialogState approval{std::move(requested.turn_id), std::move(requested.approval_id),
                                  std::move(requested.tool_name), std::move(requested.reason), 2};
      approval.subject = std::move(requested.subject);
      approval.thread_id = std::move(requested.thread_id);
      app.open_tool_approval(std::move(approval));
      app.sync_active_turn_wait(now);
      break;
    }
    case EventKind::ApprovalResolved: {
      const auto& resolved = *get_if<EventKind::ApprovalResolved>(event);
      // The dialog is cleared by approval id whichever thread asked; the timeline work below is
      // for the main thread alone.
      app.clear_tool_approval_dialog(resolved.approval_id);
      app.sync_active_turn_wait(now);
      if (resolved.thread_id == app.thread_id) {
        // A declined call will bring no result, so it is closed here as an error. An approved one
        // is normally left open for its ToolCallCompleted event; with the backend named here it is
        // closed at once, as a success.
        if (!resolved.approved || app.agent_backend == AgentBackendChoice::ClaudeCode) {
          app.record_tool_completed(resolved.tool_id, !resolved.approved, std::nullopt);
        }
        if (resolved.approved) {
          app.timeline.record_tool_approved(resolved.tool_id);
        } else {
          app.timeline.record_tool_declined(resolved.tool_id);
        }
      }
      break;
    }
    case EventKind::UserInputResolved: {
      const auto& resolved = *get_if<EventKind::UserInputResolved>(event);
      if (resolved.thread_id == app.thread_id) {
        app.timeline.push_system("user input resolved: " + short_id(resolved.request_id));
      }
      // Matched by request id, so that a late answer to an old request does not close the dialog
      // of a newer one.
      if (app.user_input_dialog && app.user_input_dialog->request_id == resolved.request_id) {
        app.user_input_dialog.reset();
      }
      app.sync_active_turn_wait(now);
      break;
    }
    case EventKind::PolicyModeChanged: {
      const auto& changed = *get_if<EventKind::PolicyModeChanged>(event);
      app.policy_mode = changed.new_mode;
      app.push_event("policy mode changed: " + std::string(mode_wire_name(changed.new_mode)));
      break;
    }
    case EventKind::BackendUiUpdated:
      app.apply_backend_ui(*get_if<EventKind::BackendUiUpdated>(event));
      break;
    case EventKind::BackendQueueUpdated:
      app.apply_backend_queue(*get_if<EventKind::BackendQueueUpdated>(event));
      break;
    case EventKind::BackendModelUpdated:
      app.apply_backend_model(*get_if<EventKind::BackendModelUpdated>(event));
      break;
    default:
      break;
  }
}

}  // namespace

// Applies the event without a coroutine when nothing has to be awaited. False means that nothing
// has been changed or moved out, so the same event can still be handed to handle_server_event.
bool handle_server_event_now(Session& app, kelvo_api::events::KelvoEvent& event, Instant now) {
  if (waits_on_requests(app, event)) return false;
  // The exit summary counts the thread's messages: a prompt is counted as it
  // is sent, an answer once the thread stores it.
  if (const auto* appended = get_if<EventKind::TranscriptItemAppended>(event);
      appended != nullptr && appended->item && appended->thread_id == app.thread_id &&
      std::holds_alternative<kelvo_api::transcript::AssistantMessage>(*appended->item) &&
      app.prompt_count != UINT64_MAX) {
    // Counts only stored assistant messages of the main thread; an appended event without an item
    // is passed over. At the maximum the count stops instead of wrapping to zero.
    ++app.prompt_count;
  }
  note_workflow_event(app, event, now);
  apply_server_event(app, event, now);
  return true;
}

// The event is taken by value so that it lives in the coroutine's frame: references such as
// started stay valid across each co_await. The Session is held by reference and must outlive the
// task.
kelvo_base::Task<void> handle_server_event(Session& app, kelvo_api::events::KelvoEvent event, Instant now) {
  if (handle_server_event_now(app, event, now)) co_return;
  // Reached only by events that wait_on_requests held back, for which the call above returned
  // before making this note.
  note_workflow_event(app, event, now);
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      const auto& started = *get_if<EventKind::TurnStarted>(event);
      // The daemon may have started it from the shared queue: show that prompt.
      auto asking = desktop_queue::delivered(app, started.thread_id, started.turn_id);
      // Without a text the turn did not come from the shared queue as far as is known, and no
      // prompt row is added. With one, the row is pushed before the turn starts, so the prompt
      // stands above its reply.
      if (std::optional<std::string> text = co_await std::move(asking)) {
        app.timeline.push_prompt(std::move(*text));
        if (app.submitted_prompt_count != UINT64_MAX) ++app.submitted_prompt_count;
        // It has left the daemon's queue: the mirror lists again at once.
        app.desktop_queue.next_refresh_at.reset();
      }
      // now is the instant passed in with the event, not the time at which the lookup ended, so
      // the turn's clock includes that wait.
      start_turn(app, started, now);
      break;
    }
    case EventKind::TurnCompleted: {
      // The old turn is closed completely, with its summary pushed and its counters reset, before
      // the next prompt is sent; otherwise the new turn could mix with the old one's state.
      complete_turn(app, *get_if<EventKind::TurnCompleted>(event), now);
      auto next = app.submit_next_queued_prompt();
      co_await std::move(next);
      break;
    }
    case EventKind::UserInputRequested: {
      auto& requested = *get_if<EventKind::UserInputRequested>(event);
      std::string summary = "user input requested";
      // The row quotes the first question only. A value that is not an array, an empty array or a
      // first entry without a text "question" keeps the general wording. The row is for the main
      // thread, while the dialog below is opened for any.
      if (const auto* questions = requested.questions.if_array(); questions != nullptr && !questions->empty()) {
        if (const auto* first = (*questions)[0].find("question"); first != nullptr && first->is_string()) {
          summary = first->get_string();
        }
      }
      if (requested.thread_id == app.thread_id) app.timeline.push_system("user input requested: " + summary);
      auto dialog = UserInputDialogState::from_event(requested.request_id, requested.turn_id, requested.questions);
      if (dialog) {
        app.user_input_dialog = std::move(dialog);
        app.sync_active_turn_wait(now);
      } else {
        // No dialog could be made from the questions, so the user has no way to reply. An empty
        // object is sent as the answer so that the request is not left waiting.
        auto answering = app.resolve_user_input(requested.request_id, kelvo_base::Json::object());
        co_await std::move(answering);
      }
      break;
    }
    case EventKind::PolicyExitPlanRequested: {
      const auto& requested = *get_if<EventKind::PolicyExitPlanRequested>(event);
      // The row is pushed before the refresh is awaited, so the plan can be read while that
      // request is still under way.
      app.timeline.push_system(
          plan_exit_request_text(requested.plan_summary, requested.next_steps, requested.target_mode));
      auto refreshing = app.refresh_thread_state();
      co_await std::move(refreshing);
      break;
    }
    case EventKind::PolicyExitPlanResolved: {
      // A resolved plan adds no row of its own; what changed is picked up by fetching the thread's
      // state again.
      auto refreshing = app.refresh_thread_state();
      co_await std::move(refreshing);
      break;
    }
    default:
      break;
  }
  co_return;
}

}  // namespace kelvo_tui::app
