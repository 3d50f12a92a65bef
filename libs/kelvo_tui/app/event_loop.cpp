#include "kelvo_tui/app/event_loop.hpp"

#include <algorithm>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/voma_status.hpp"
#include "kelvo_tui/frame_snapshot.hpp"

namespace kelvo_tui::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kDisconnected = "Agent updates disconnected. Reopen the thread to reconnect.";
constexpr std::string_view kMissed = "Some updates were missed. Agent activity may be incomplete.";

bool any_member_streaming(const TuiApp& app) {
  return std::any_of(app.team_timelines.begin(), app.team_timelines.end(),
                     [](const auto& entry) { return entry.second.has_streaming_text(); });
}

struct Spinner {
  const char* const* frames;
  std::size_t count;
  std::size_t width;
};

Spinner spinner_of(WorkingSpinner style) {
  static const char* const kDots[] = {".", "..", "...", " ..", "  .", "   "};
  static const char* const kLine[] = {"-", "\\", "|", "/"};
  static const char* const kArc[] = {"(", "(.", "(.)", ".)", ")", " "};
  static const char* const kPulse[] = {".", "o", "O", "o"};
  switch (style) {
    case WorkingSpinner::Line: return {kLine, 4, 1};
    case WorkingSpinner::Arc: return {kArc, 6, 3};
    case WorkingSpinner::Pulse: return {kPulse, 4, 1};
    case WorkingSpinner::Dots: break;
  }
  return {kDots, 6, 3};
}

}  // namespace

WorkingSpinner working_spinner_from_config(std::optional<std::string_view> name) {
  if (name == "line") return WorkingSpinner::Line;
  if (name == "arc") return WorkingSpinner::Arc;
  if (name == "pulse") return WorkingSpinner::Pulse;
  return WorkingSpinner::Dots;
}

std::string padded_spinner_frame(WorkingSpinner style, std::uint64_t tick) {
  const Spinner spinner = spinner_of(style);
  std::string frame = spinner.frames[tick % spinner.count];
  // The frames are ASCII: characters and bytes agree.
  if (frame.size() < spinner.width) frame.append(spinner.width - frame.size(), ' ');
  return frame;
}

void advance_top_status_animation(std::uint64_t& frame, Instant& next_tick, Instant now) {
  if (now < next_tick) return;
  ++frame;
  next_tick = now + kStatusTick;
}

nanoseconds top_status_animation_poll_timeout(Instant next_tick, Instant now) {
  if (next_tick <= now) return nanoseconds(0);
  return std::chrono::duration_cast<nanoseconds>(next_tick - now);
}

bool is_ui_live(const TuiApp& app) {
  if (app.active_turn_id) return true;
  if (app.timeline.has_streaming_text()) return true;
  if (app.agent_activity.has_visible_animation()) return true;
  if (any_member_streaming(app)) return true;
  if (app.voice.recording || app.voice.transcribing) return true;
  return app.show_welcome() && app.welcome.first_frame && app.status_frame - *app.welcome.first_frame < 5;
}

InputWait input_wait(const TuiApp& app, bool terminal, Instant next_tick, Instant now) {
  if (terminal) {
    if (app.claude_view_open) return {false, milliseconds(100)};
    if (!is_ui_live(app)) return {false, milliseconds(250)};
    const nanoseconds until_tick = top_status_animation_poll_timeout(next_tick, now);
    if (app.timeline.has_streaming_text() || app.agent_activity.has_visible_animation() || any_member_streaming(app)) {
      return {false, std::min<nanoseconds>(until_tick, milliseconds(33))};
    }
    return {false, until_tick};
  }
  if (app.claude_view_open) return {false, milliseconds(100)};
  if (is_ui_live(app)) return {false, milliseconds(30)};
  if (app.pending_turn_requests != 0 || !app.remote_panel.attached) return {true, milliseconds(250)};
  return {true, milliseconds(750)};
}

void recover_stuck_turn_if_needed(TuiApp& app, Instant now) {
  if (!app.active_turn_id || !app.event_stream_lagged) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - app.last_server_event_at).count() < 30) return;
  const std::string focused = app.focused_thread_id();
  if (TimelineState* member = app.team_timeline_for_thread_mut(focused)) {
    member->flush_streaming_animation();
  } else {
    app.timeline.flush_streaming_animation();
  }
  app.active_turn_id.reset();
  app.turn_timer.clear();
  app.event_stream_lagged = false;
  app.progress.current = TerminalProgress::NoTurn;
  app.working_status = WorkingStatus();
  app.timeline.push_notice("recovered UI after a dropped turn-completion event (the backend turn may still be running)");
}

kelvo_base::Task<void> handle_server_event(TuiApp& app, const kelvo_api::events::EventEnvelope& envelope) {
  const bool own = !envelope.thread_id || *envelope.thread_id == app.thread_id;
  if (!own) co_return;
  const Instant now = app.clock->now();
  if (envelope.kind == "turn.started" && envelope.turn_id) {
    app.active_turn_id = envelope.turn_id;
    app.event_stream_lagged = false;
    app.working_status = WorkingStatus();
    app.turn_timer.start(now, envelope.timestamp);
    app.sync_active_turn_wait(now);
  } else if (envelope.kind == "turn.completed" || envelope.kind == "turn.failed" ||
             envelope.kind == "turn.interrupted") {
    if (envelope.turn_id) app.last_completed_turn = envelope.turn_id;
    app.active_turn_id.reset();
    app.event_stream_lagged = false;
    app.turn_timer.finish(now);
    app.progress.current = envelope.kind == "turn.completed" ? TerminalProgress::Done
                           : envelope.kind == "turn.failed"  ? TerminalProgress::Failed
                                                             : TerminalProgress::NoTurn;
  }
  co_return;
}

kelvo_base::Task<bool> drain_server_events(TuiApp& app, kelvo_app_client::AppEventReceiver& events,
                                           std::optional<kelvo_api::events::EventRecvResult> pending) {
  bool changed = false;
  for (;;) {
    kelvo_api::events::EventRecvResult got =
        pending ? std::move(*std::exchange(pending, std::nullopt)) : events.try_recv();
    if (got.is_empty()) break;
    if (got.is_closed()) {
      if (app.agent_activity.notice != kDisconnected) {
        app.agent_activity.notice = std::string(kDisconnected);
        if (app.agent_activity.visible) changed = true;
      }
      break;
    }
    if (got.is_lagged()) {
      app.push_event("event stream lagged; dropped " + std::to_string(got.missed()) + " events");
      app.agent_activity.notice = std::string(kMissed);
      if (app.agent_activity.visible) changed = true;
      if (app.active_turn_id) app.event_stream_lagged = true;
      continue;
    }
    const kelvo_api::events::EventEnvelope& envelope = got.value();
    app.last_server_event_at = app.clock->now();
    changed = true;
    app.push_event(envelope.kind + " #" + std::to_string(envelope.seq));
    if (app.remote_panel.has_local_server) {
      if (envelope.kind == "remote/clientConnected" && app.remote_panel.connected_clients != UINT64_MAX) {
        ++app.remote_panel.connected_clients;
      } else if (envelope.kind == "remote/clientDisconnected" && app.remote_panel.connected_clients != 0) {
        --app.remote_panel.connected_clients;
      }
    }
    auto handling = handle_server_event(app, envelope);
    co_await std::move(handling);
  }
  co_return changed;
}

kelvo_base::Task<bool> handle_input_event(TuiApp& app, kelvo_term::Event event) {
  if (auto* paste = std::get_if<kelvo_term::PasteEvent>(&event)) {
    app.composer.insert_text(paste->text);
    co_return false;
  }
  auto* key = std::get_if<kelvo_term::KeyEvent>(&event);
  if (key == nullptr || key->kind == kelvo_term::KeyEventKind::Release) co_return false;
  const bool control = (key->modifiers & kelvo_term::kControl) != 0;
  using Kind = kelvo_term::KeyCode::Kind;
  if (control && key->code.kind == Kind::Char && (key->code.ch == 'c' || key->code.ch == 'd')) {
    // Ctrl+C clears a composer that holds text; on an empty one it leaves.
    if (key->code.ch == 'd' || app.composer.is_empty()) co_return true;
    app.composer = kelvo_term::TextArea();
    co_return false;
  }
  // Enter belongs to prompt submission; a line break is Shift+Enter.
  if (key->code.kind == Kind::Enter && (key->modifiers & kelvo_term::kShift) == 0) co_return false;
  if (key->code.kind == Kind::Enter) {
    app.composer.insert_newline();
    co_return false;
  }
  app.composer.input(*key);
  co_return false;
}

kelvo_base::Task<void> run_surface(TuiApp& app, TerminalSurface surface,
                                   std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder,
                                   bool record_frames) {
  for (std::string& notice : app.startup_notices) app.push_event(std::move(notice));
  app.startup_notices.clear();

  // The host terminal's status, when the UI runs under a host that reads it.
  std::optional<VomaStatus> host_status = VomaStatus::detect();
  std::unique_ptr<kelvo_app_client::AppEventReceiver> events = std::move(app.pending_events);
  if (!events) events = app.client->subscribe_events();

  const TuiClock& clock = *app.clock;
  Instant next_tick = clock.now() + kStatusTick;
  bool changed = true;

  for (;;) {
    if (app.exit_request) break;
    const Instant now = clock.now();
    const bool live_at_start = is_ui_live(app);
    advance_top_status_animation(app.status_frame, next_tick, now);
    const std::uint16_t width = surface.terminal->backend().size().first;
    bool animation_ticked = app.timeline.tick_streaming_animation(width);
    for (auto& [member, timeline] : app.team_timelines) animation_ticked |= timeline.tick_streaming_animation(width);
    recover_stuck_turn_if_needed(app, now);

    // Progress and host status: write errors are retried by later iterations.
    try {
      app.progress.flush(surface.terminal->backend());
    } catch (const std::exception&) {
    }
    if (host_status) {
      try {
        // No backend view is open yet that would give a title of its own.
        host_status->report(std::nullopt, short_id(app.thread_id), app.progress.current);
      } catch (const std::exception&) {
      }
    }

    if (is_ui_live(app) || changed || live_at_start || animation_ticked || record_frames) {
      const kelvo_term::CompletedFrame frame = surface.terminal->draw([&](kelvo_term::Frame& f) {
        app.render(f);
        if (record_frames && recorder) {
          try {
            auto [seq, at_ms] = recorder->next_seq_at_ms();
            recorder->push(kelvo_api_transcript::UiFrame{seq, at_ms, recorded_frame(f.buffer(), true)});
          } catch (const std::exception&) {
            // A frame record that cannot be pushed is dropped; the frame is still drawn.
          }
        }
      });
      (void)frame;
      if (app.show_welcome() && !app.welcome.first_frame) app.welcome.first_frame = app.status_frame;
      changed = false;
    }

    const InputWait wait = input_wait(app, true, next_tick, clock.now());
    auto waiting = surface.input->next(wait.timeout);
    TerminalInputItem item = co_await std::move(waiting);
    if (auto* input = std::get_if<kelvo_term::Event>(&item)) {
      if (surface.record_input) surface.record_input(*input);
      changed = true;
      auto handling = handle_input_event(app, std::move(*input));
      if (co_await std::move(handling)) break;
    } else if (std::holds_alternative<surface_input::Closed>(item)) {
      break;
    } else if (auto* error = std::get_if<surface_input::Error>(&item)) {
      throw kelvo_base::Error(error->message);
    } else if (std::holds_alternative<surface_input::Wake>(item)) {
      // An exit signal: the loop ends through its ending steps.
      app.exit_request = ExitRequest{};
    }
    auto draining = drain_server_events(app, *events, std::nullopt);
    changed |= co_await std::move(draining);
  }

  // Ending.
  app.voice.cancel();
  if (app.active_turn_id) {
    auto params = app.interrupt_params(*app.active_turn_id);
    auto interrupting = app.client->send_request(
        make_request("turn/interrupt", kelvo_base::to_json(params), std::string("interrupt-on-exit")));
    try {
      co_await std::move(interrupting);
    } catch (const std::exception&) {
      // The turn may already be gone; leaving goes on.
    }
  }
  app.progress.current = TerminalProgress::NoTurn;
  try {
    app.progress.flush(surface.terminal->backend());
  } catch (const std::exception&) {
  }
  // Dropping the host status clears what it showed.
  host_status.reset();
  co_return;
}

}  // namespace kelvo_tui::app
