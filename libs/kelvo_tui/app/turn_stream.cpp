// Server events of the UI's own threads applied to its state: the main
// thread's turn lifecycle and the streamed text and usage of its turns.
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
namespace inference = kelvo_api::inference_events;

// Closes the dialogs that wait on `turn_id`.
void clear_prompts_for_turn(TuiApp& app, std::string_view turn_id) {
  if (app.confirm_dialog && app.confirm_dialog->turn_id == turn_id) app.confirm_dialog.reset();
  if (app.user_input_dialog && app.user_input_dialog->turn_id == turn_id) app.user_input_dialog.reset();
  if (app.plan_exit && app.plan_exit->turn_id == turn_id) app.plan_exit.reset();
}

void flush_streaming_animation_for_thread(TuiApp& app, std::string_view thread_id) {
  if (TimelineState* member = app.team_timeline_for_thread_mut(thread_id)) {
    member->flush_streaming_animation();
  } else {
    app.timeline.flush_streaming_animation();
  }
}

void record_usage(TuiApp& app, const inference::TokenUsage& usage) {
  app.turn_prompt_tokens = std::max(app.turn_prompt_tokens, usage.prompt_tokens);
  app.turn_completion_tokens = std::max(app.turn_completion_tokens, usage.completion_tokens);
  if (usage.reasoning_tokens != 0) {
    app.turn_reasoning_tokens = std::max(app.turn_reasoning_tokens.value_or(0), usage.reasoning_tokens);
  }
  const std::uint64_t sum = std::uint64_t{usage.prompt_tokens} + usage.completion_tokens;
  const auto total = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX)),
                                             usage.total_tokens);
  if (app.turn_total_tokens < total) {
    const std::uint64_t rise = total - app.turn_total_tokens;
    app.cumulative_tokens = app.cumulative_tokens > UINT64_MAX - rise ? UINT64_MAX : app.cumulative_tokens + rise;
    app.tokens_used = app.tokens_used > UINT64_MAX - rise ? UINT64_MAX : app.tokens_used + rise;
    app.turn_total_tokens = total;
  }
  const std::uint64_t context = usage.context_tokens ? *usage.context_tokens : total;
  if (context != 0) {
    app.context_tokens = context;
    app.context_used = context;
  }
}

void handle_inference_event(TuiApp& app, std::string_view thread_id, inference::InferenceEvent event) {
  TimelineState* member = app.team_timeline_for_thread_mut(thread_id);
  TimelineState& timeline = member != nullptr ? *member : app.timeline;
  if (auto* delta = std::get_if<inference::MessageDelta>(&event)) {
    timeline.push_assistant_delta_streaming(delta->text, delta->phase);
  } else if (auto* reasoning = std::get_if<inference::ReasoningDelta>(&event)) {
    timeline.push_reasoning_delta_streaming(reasoning->text);
  } else if (auto* usage = std::get_if<inference::TokenUsage>(&event)) {
    record_usage(app, *usage);
  }
}

}  // namespace

kelvo_base::Task<void> handle_server_event(TuiApp& app, kelvo_api::events::KelvoEvent event, Instant now) {
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      const auto& started = *get_if<EventKind::TurnStarted>(event);
      app.active_turn_id = started.turn_id;
      app.event_stream_lagged = false;
      app.turn_timer.start(now, started.timestamp);
      app.sync_active_turn_wait(now);
      app.reset_active_turn_counters();
      break;
    }
    case EventKind::TurnCompleted: {
      const auto& completed = *get_if<EventKind::TurnCompleted>(event);
      if (app.active_turn_id != completed.turn_id) break;
      clear_prompts_for_turn(app, completed.turn_id);
      flush_streaming_animation_for_thread(app, completed.thread_id);
      std::optional<std::chrono::nanoseconds> server_duration;
      if (app.turn_timer.started_wall) {
        const std::int64_t from = app.turn_timer.started_wall->unix_seconds() * 1'000'000'000LL +
                                  app.turn_timer.started_wall->nanoseconds();
        const std::int64_t to =
            completed.timestamp.unix_seconds() * 1'000'000'000LL + completed.timestamp.nanoseconds();
        if (to >= from) server_duration = std::chrono::nanoseconds(to - from);
      }
      const std::chrono::nanoseconds elapsed = app.turn_timer.finish(now);
      app.last_completed_turn = std::move(app.active_turn_id);
      app.active_turn_id.reset();
      app.progress.current = TerminalProgress::Done;
      timeline::TurnSummary summary;
      summary.reasoning_tokens = app.turn_reasoning_tokens;
      summary.elapsed = elapsed;
      summary.reported_elapsed = server_duration;
      summary.thread_tokens = app.tokens_used;
      summary.prompt_tokens = app.turn_prompt_tokens;
      summary.completion_tokens = app.turn_completion_tokens;
      app.timeline.push_turn_completed(summary);
      app.reset_active_turn_counters();
      auto next = app.submit_next_queued_prompt();
      co_await std::move(next);
      break;
    }
    case EventKind::TurnFailed: {
      const auto& failed = *get_if<EventKind::TurnFailed>(event);
      clear_prompts_for_turn(app, failed.turn_id);
      flush_streaming_animation_for_thread(app, failed.thread_id);
      if (app.active_turn_id == failed.turn_id) {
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
      if (app.active_turn_id != interrupted.turn_id) break;
      clear_prompts_for_turn(app, interrupted.turn_id);
      flush_streaming_animation_for_thread(app, interrupted.thread_id);
      app.active_turn_id.reset();
      app.turn_timer.clear();
      app.progress.current = TerminalProgress::NoTurn;
      app.reset_active_turn_counters();
      break;
    }
    case EventKind::InferenceEventReceived: {
      auto& received = *get_if<EventKind::InferenceEventReceived>(event);
      if (received.thread_id == app.thread_id && app.active_turn_id == received.turn_id) {
        app.working_status.observe(received.event, agent_backend_id(app.agent_backend));
      }
      handle_inference_event(app, received.thread_id, std::move(received.event));
      break;
    }
    default:
      break;
  }
  co_return;
}

}  // namespace kelvo_tui::app
