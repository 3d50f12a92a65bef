#include "kelvo_tui/app/event_loop.hpp"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_tui/app/surface/desktop_queue.hpp"
#include "kelvo_tui/app/composer_commands.hpp"
#include "kelvo_tui/app/native_commands.hpp"
#include "kelvo_tui/app/notice_relay.hpp"
#include "kelvo_tui/app/panel_commands.hpp"
#include "kelvo_tui/app/palette/native.hpp"
#include "kelvo_tui/app/pickers/types.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/app/panels/remote_actions.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/voma_status.hpp"
#include "kelvo_tui/app/surface/rows.hpp"
#include "kelvo_tui/frame_snapshot.hpp"
#include "kelvo_tui/runtime_io.hpp"

namespace kelvo_tui::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kDisconnected = "Agent updates disconnected. Reopen the thread to reconnect.";
constexpr std::string_view kMissed = "Some updates were missed. Agent activity may be incomplete.";

// Whether the next input is typed into the API-key prompt, which a
// recording must never keep in clear.
bool typing_secret(const Session& app) {
  return app.provider_menu_open && app.provider_menu == pickers::ProviderMenu::ApiKey;
}

bool any_member_streaming(const Session& app) {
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

bool is_ui_live(const Session& app) {
  if (app.active_turn_id) return true;
  if (app.timeline.has_streaming_text()) return true;
  if (app.agent_activity.has_visible_animation()) return true;
  if (any_member_streaming(app)) return true;
  if (app.voice.recording || app.voice.transcribing) return true;
  return app.show_welcome() && app.welcome.first_frame && app.status_frame - *app.welcome.first_frame < 5;
}

InputWait input_wait(const Session& app, bool terminal, Instant next_tick, Instant now, nanoseconds idle) {
  if (terminal) {
    // Server events end a terminal's wait too: the time-outs only pace the
    // polls and animations.
    if (app.claude_view_open()) return {true, milliseconds(100)};
    if (!is_ui_live(app)) return {true, idle};
    const nanoseconds until_tick = top_status_animation_poll_timeout(next_tick, now);
    if (app.timeline.has_streaming_text() || app.agent_activity.has_visible_animation() || any_member_streaming(app)) {
      return {true, std::min<nanoseconds>(until_tick, milliseconds(33))};
    }
    return {true, until_tick};
  }
  if (app.claude_view_open()) return {false, milliseconds(100)};
  if (is_ui_live(app)) return {false, milliseconds(30)};
  if (!app.pending_turn_requests.empty() || !app.background_requests.empty() || app.prompt_receipt_pending() ||
      !app.remote_panel.attached) {
    return {true, milliseconds(250)};
  }
  // Attached: wake for the shared queue's next refresh on the common grid.
  const nanoseconds until_refresh = app.desktop_queue.time_until_refresh(now);
  return {true, std::max<nanoseconds>(until_refresh, milliseconds(1))};
}

void recover_stuck_turn_if_needed(Session& app, Instant now) {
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

// Every event ready is taken, also those that come meanwhile. A desktop
// tab's window that has let go of the tab's input reads no further: what
// the server still sends is for a view nobody shows, and a stream that
// comes faster than it is handled would hold the tab, and the window's
// quit that waits for it, until the stream ends.
kelvo_base::Task<bool> drain_server_events(Session& app, kelvo_app_client::AppEventReceiver& events,
                                           std::optional<kelvo_api::events::EventRecvResult> pending,
                                           NativeSurface* native) {
  bool changed = false;
  for (;;) {
    if (native && native->input_receiver().is_closed()) break;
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
    // Attached to a desktop daemon, events of threads this UI does not show are not its own.
    if (app.remote_panel.attached && !app.owns_native_event(envelope.event)) continue;
    app.last_server_event_at = app.clock->now();
    changed = true;
    app.observe_prompt_admission(envelope.event);
    if (take_background_agent_event(app, envelope.event)) continue;
    app.push_event(envelope.kind + " #" + std::to_string(envelope.seq));
    if (app.remote_panel.has_local_server()) {
      if (envelope.kind == "remote/clientConnected" && app.remote_panel.connected_clients != UINT64_MAX) {
        ++app.remote_panel.connected_clients;
      } else if (envelope.kind == "remote/clientDisconnected" && app.remote_panel.connected_clients != 0) {
        --app.remote_panel.connected_clients;
      }
    }
    kelvo_api::events::KelvoEvent event = std::move(got.value()).event;
    if (handle_server_event_now(app, event, app.last_server_event_at)) continue;
    auto handling = handle_server_event(app, std::move(event), app.last_server_event_at);
    co_await std::move(handling);
  }
  co_return changed;
}

kelvo_base::Task<bool> handle_input_event(Session& app, kelvo_term::Event event) {
  // Ctrl+D leaves at once, whatever is open, but in the provider popup's
  // list, where it is the list's own key (clear or sign out).
  if (auto* key = std::get_if<kelvo_term::KeyEvent>(&event);
      key != nullptr && key->kind != kelvo_term::KeyEventKind::Release && (key->modifiers & kelvo_term::kControl) != 0 &&
      key->code.kind == kelvo_term::KeyCode::Kind::Char && key->code.ch == 'd' && !app.provider_list_in_front()) {
    co_return true;
  }
  auto handling = app.handle_input_event(std::move(event));
  co_return co_await std::move(handling);
}

namespace {

kelvo_base::Task<void> receive_input_into(kelvo_base::MpscReceiver<NativeInput>* input,
                                          std::optional<NativeInput>* slot) {
  *slot = co_await input->recv();
}

kelvo_base::Task<void> receive_event_into(kelvo_app_client::AppEventReceiver* events,
                                          std::optional<kelvo_api::events::EventRecvResult>* slot) {
  *slot = co_await events->recv();
}

// What one wait on a native surface brought: an input, a server event, both
// (the input is handled first and the event goes to the pump), or neither.
struct NativeWaitResult {
  std::optional<NativeInput> input;
  std::optional<kelvo_api::events::EventRecvResult> event;
};

// Input wins a tie, and a receive that finished while losing the race is
// kept rather than dropped.
kelvo_base::Task<NativeWaitResult> native_wait(NativeSurface& surface, kelvo_app_client::AppEventReceiver& events,
                                               bool select_events, bool& events_open,
                                               std::chrono::nanoseconds timeout) {
  NativeWaitResult result;
  result.input = surface.try_next_input();
  if (result.input || surface.input_closed()) co_return result;
  if (!select_events || !events_open) {
    auto waiting = surface.next_input(timeout);
    result.input = co_await std::move(waiting);
    co_return result;
  }
  kelvo_api::events::EventRecvResult ready = events.try_recv();
  if (!ready.is_empty()) {
    result.event = std::move(ready);
  } else {
    auto waiting = kelvo_base::select(receive_input_into(&surface.input_receiver(), &result.input),
                                      receive_event_into(&events, &result.event), kelvo_base::sleep(timeout));
    co_await std::move(waiting);
    if (!result.input) result.input = surface.try_next_input();
  }
  if (result.event && result.event->is_closed()) events_open = false;
  co_return result;
}

// The server's events for a terminal loop, which waits on one queue: the
// terminal's. A task of its own receives them, a batch at a time, and queues
// an Events item there; it receives no more until the loop has taken the
// batch, so a loop that falls behind still makes the stream report lag. The
// task shares what it uses, so that dropping the forwarder (which aborts it)
// is safe however the loop ends.
class EventForwarder {
 public:
  EventForwarder(std::unique_ptr<kelvo_app_client::AppEventReceiver> events,
                 kelvo_base::UnboundedSender<TerminalInputItem> wake, const kelvo_base::Executor& executor)
      : state_(std::make_shared<State>(std::move(events), std::move(wake))) {
    task_ = kelvo_base::spawn(executor, run(state_));
  }
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;
  ~EventForwarder() { task_.abort(); }

  // What was received, oldest first (nothing once the batch was taken).
  std::deque<kelvo_api::events::EventRecvResult> take() {
    std::deque<kelvo_api::events::EventRecvResult> taken;
    {
      std::lock_guard lock(state_->mutex);
      taken.swap(state_->batch);
    }
    if (!taken.empty()) state_->taken.notify_one();
    return taken;
  }

 private:
  static constexpr std::size_t kBatch = 256;

  struct State {
    State(std::unique_ptr<kelvo_app_client::AppEventReceiver> e, kelvo_base::UnboundedSender<TerminalInputItem> w)
        : events(std::move(e)), wake(std::move(w)) {}
    std::unique_ptr<kelvo_app_client::AppEventReceiver> events;
    kelvo_base::UnboundedSender<TerminalInputItem> wake;
    std::mutex mutex;
    std::deque<kelvo_api::events::EventRecvResult> batch;
    kelvo_base::Notify taken;
  };

  static kelvo_base::Task<void> run(std::shared_ptr<State> state) {
    for (;;) {
      auto receiving = state->events->recv();
      kelvo_api::events::EventRecvResult first = co_await std::move(receiving);
      bool closed = first.is_closed();
      std::deque<kelvo_api::events::EventRecvResult> batch;
      batch.push_back(std::move(first));
      while (!closed && batch.size() < kBatch) {
        kelvo_api::events::EventRecvResult more = state->events->try_recv();
        if (more.is_empty()) break;
        closed = more.is_closed();
        batch.push_back(std::move(more));
      }
      {
        std::lock_guard lock(state->mutex);
        state->batch = std::move(batch);
      }
      state->wake.send(surface_input::Events{});
      if (closed) co_return;
      auto taking = state->taken.notified();
      co_await std::move(taking);
    }
  }

  std::shared_ptr<State> state_;
  kelvo_base::JoinHandle<void> task_;
};

// A taken batch, read as drain_server_events reads a receiver.
class BatchReceiver final : public kelvo_app_client::AppEventReceiver {
 public:
  explicit BatchReceiver(std::deque<kelvo_api::events::EventRecvResult> batch) : batch_(std::move(batch)) {}
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override {
    if (batch_.empty()) return kelvo_api::events::EventRecvResult::empty();
    kelvo_api::events::EventRecvResult next = std::move(batch_.front());
    batch_.pop_front();
    return next;
  }

 private:
  std::deque<kelvo_api::events::EventRecvResult> batch_;
};

// Whether a turn start for `thread` is on its way: its request is out, or
// the server took it and the turn has not been seen running yet.
bool native_start_pending(const Session& app, std::string_view thread) {
  for (const PendingTurnRequest& request : app.pending_turn_requests) {
    if (request.thread_id == thread && request.method == "turn/start") return true;
  }
  return app.prompt_admission.accepted(thread) != nullptr;
}

// A question about the user's own key (quit, interrupt) waits for nobody
// else: the tab does not show it as needing approval.
bool asks_user_own_question(const ConfirmDialogState& dialog) {
  return dialog.kind == ConfirmDialogState::Kind::Quit || dialog.kind == ConfirmDialogState::Kind::Interrupt;
}

// The status label, what it waits for from the user and whether it shows
// work in progress; the first rule that applies wins.
void fill_native_status(const Session& app, NativeViewState& state) {
  const bool running = app.active_turn_id.has_value();
  const bool starting = native_start_pending(app, state.thread_id);
  state.working = running || starting;
  state.busy = false;
  state.attention = NativeAttention::Nothing;
  const WorkingStatus& working = app.working_status;
  if (app.user_input_dialog) {
    state.status = "Awaiting answer";
    state.attention = NativeAttention::Question;
  } else if (app.plan_exit || (app.confirm_dialog && !asks_user_own_question(*app.confirm_dialog))) {
    state.status = "Awaiting approval";
    state.attention = NativeAttention::Approval;
  } else if (app.progress.current == TerminalProgress::Approval) {
    state.status = "Awaiting approval";
  } else if (app.progress.current == TerminalProgress::Question) {
    state.status = "Awaiting answer";
  } else if (!running && starting) {
    state.status = "Starting";
    state.busy = true;
  } else if (app.progress.current == TerminalProgress::Failed) {
    state.status = "Turn failed";
  } else if (working.recovery_note) {
    state.status = *working.recovery_note;
  } else if (running && working.tools_starting) {
    state.status = *working.tools_starting;
    state.busy = true;
  } else if (running && working.answered_at && !app.compaction_note_open) {
    // No ticking time here: the tab's status changes only when the state does.
    state.status = "Finishing the turn";
    state.busy = true;
  } else if (app.compaction_note_open) {
    state.status = "Compacting context";
    state.busy = true;
  } else if (!running) {
    state.status = "Ready";
  } else {
    state.status = working.claude_code_status ? *working.claude_code_status
                   : working.reasoning_summary ? *working.reasoning_summary
                   : working.reasoning_heading ? *working.reasoning_heading
                                               : std::string("Thinking");
    state.busy = true;
  }
}

// History paging, goal, plan, team, attachments, commands and theme.
void fill_native_extras(const Session& app, NativeViewState& state) {
  const resume::ResumeHistoryState& history = app.resume_history;
  state.history_value = history.generation;
  if (state.thread_id == app.thread_id) {
    state.history_more = history.has_older();
    state.history_loading = history.pending_load.has_value();
    state.history_count = history.shown_count;
    state.history_note = history.load_error;
  }
  if (app.goal) {
    state.goal = std::string(kelvo_api::goals::debug_name(app.goal->status)) + " goal · " + app.goal->objective +
                 " · " + std::to_string(app.goal->tokens_used) + " tokens used";
  }
  state.plan_steps = app.plan_panel.native_steps();
  state.plan_step_count = app.plan_panel.items.size();
  state.team_members = app.team.native_members();
  for (const PromptAttachment& attachment : app.attachments) {
    std::optional<std::string> path;
    if (attachment.kind == PromptAttachment::Kind::File) path = attachment.path.string();
    state.attachments.push_back({attachment.label(), std::move(path), attachment.is_image()});
  }
  state.theme_name = app.active_theme_id;
}

// The keys bound to the palette and the policy mode act where the
// terminal's would: below the layers that take every key, and for the mode
// not while the roadmap keeps its keys, but over a tool approval too (it
// may be the mode that lets the tool run).
void publish_command_keys(const Session& app, NativeViewState& state) {
  state.command_keys = app.command_keys;
  const bool passed_on = state.key_layer == KeyLayer::Workflow || state.key_layer == KeyLayer::Roadmap ||
                         state.key_layer == KeyLayer::Composer;
  const bool over_approval = state.key_layer == KeyLayer::Confirmation && app.confirm_dialog &&
                             app.confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval;
  state.palette_key_acts = passed_on;
  state.mode_key_acts = (passed_on && !app.roadmap) || over_approval;
}

NativeViewState build_native_view_state(const Session& app, const NativeSurface& surface) {
  NativeViewState state;
  state.inputs_read = surface.inputs_read;
  state.thread_id = app.focused_thread_id();
  state.main_thread_id = app.thread_id;
  if (app.roadmap) {
    state.location = native_tab_location::Roadmap{};
  } else if (auto team = app.team.native_location()) {
    state.location = native_tab_location::Team{std::move(team->first), std::move(team->second)};
  }
  state.title = app.thread_title.value_or("New thread");
  state.backend = std::string(agent_backend_id(app.agent_backend));
  state.model = app.model_id;
  if (const auto* local = std::get_if<project_root::Local>(&app.project_root.value())) {
    state.project_folder = local->path.string();
  } else if (surface.local_project) {
    state.project_folder = surface.local_project->string();
  }
  state.active_turn_id = app.active_turn_id;
  state.last_completed_turn_id = app.last_completed_turn;
  state.tokens_used = app.tokens_used;
  state.backend_lines = app.backend_ui.native_widgets();
  if (auto queue = app.backend_ui.queue_line(app.active_turn_id)) state.backend_lines.push_back(std::move(*queue));
  surface_rows::Frame rows = surface_rows::frame(app.timeline);
  state.messages = std::move(rows.rows);
  state.prepended_rows = rows.prepended_rows;
  fill_native_extras(app, state);
  if (app.event_log_shown) state.status_messages.assign(app.recent_events.begin(), app.recent_events.end());
  state.composer = app.composer.text();
  state.cursor = {app.composer.cursor().first, app.composer.cursor().second};
  fill_native_status(app, state);
  state.dictation = app.voice.recording      ? NativeDictation::Recording
                    : app.voice.transcribing ? NativeDictation::Transcribing
                                             : NativeDictation::Off;
  state.panel = app.native_panel();
  state.key_layer = key_layer(app);
  if (state.key_layer == KeyLayer::Composer) {
    state.return_owner = composer_key_owner(app, ComposerKey::Return);
    state.tab_owner = composer_key_owner(app, ComposerKey::Tab);
    state.escape_owner = composer_key_owner(app, ComposerKey::Escape);
  }
  publish_command_keys(app, state);
  if (const auto& copy = app.source_copy.window) state.copy_request = NativeCopyRequest{copy->id, copy->text};
  // A dialog over the palette takes the keys, so the desktop shows it alone.
  if (!app.confirm_dialog && !app.user_input_dialog && !app.tool_detail) state.palette = native_palette_view(app);
  state.model_details = app.native_model_details();
  state.policy_mode = std::string(pickers::policy_mode_label(app.policy_mode));
  if (desktop_queue::in_use(app)) {
    // The daemon's rows; a local prompt waits only until the next pass moves it there.
    for (const auto& [id, text] : app.desktop_queue.rows) state.queued_prompts.push_back({id, text});
    for (const auto& [id, path] : app.desktop_queue.preview_paths) state.queued_thumbnails[id] = path.string();
    if (const auto& edit = app.desktop_queue.edit) {
      state.editing_queued = edit->id;
      state.pause_unconfirmed = edit->error_shown;
    }
  } else {
    for (const auto& [position, prompt] : app.visible_queued_prompts()) {
      state.queued_prompts.push_back({prompt->id, prompt->display});
      if (!prompt->image_paths.empty()) state.queued_thumbnails[prompt->id] = prompt->image_paths.front().string();
    }
  }
  if (std::optional<mention::MentionMatchList> shown = state.panel ? std::nullopt : app.mention_matches()) {
    for (const mention::MentionMatch& row : shown->rows) {
      state.mentions.push_back({row.insert_text, row.native_label(shown->skill)});
    }
    state.mention_selected = shown->selected;
  }
  if (state.mentions.empty() && !state.editing_queued) {
    if (auto commands = app.slash_command_matches()) {
      for (const kelvo_protocol::CommandDescriptor& command : *commands) state.commands.push_back(command.name);
    }
    state.command_selected = app.slash_selection;
  }
  return state;
}

}  // namespace

NativeViewState native_view_state(const Session& app, const NativeSurface& surface) {
  return build_native_view_state(app, surface);
}

void publish_switching_model(const Session& app, NativeSurface& surface) {
  NativeViewState state = build_native_view_state(app, surface);
  state.switching_model = true;
  state.panel.reset();
  surface.publish(std::move(state));
}

void present_on_desktop(Session& app, NativeSurface& surface) {
  app.features = SurfaceFeatures::desktop();
  app.on_model_switch = [&app, &surface] { publish_switching_model(app, surface); };
}

namespace {

// What one run of the loop keeps from one iteration to the next.
struct LoopRun {
  TerminalSurface* terminal = nullptr;
  // The terminal's view of the session, present with `terminal`.
  TuiApp* view = nullptr;
  NativeSurface* native = nullptr;
  std::optional<kelvo_app_client::transcript::TranscriptRecorder>* recorder = nullptr;
  bool record_frames = false;
  std::optional<VomaStatus>* host_status = nullptr;
  kelvo_app_client::AppEventReceiver* events = nullptr;
  EventForwarder* forwarder = nullptr;
  Instant next_tick{};
  bool changed = true;
  bool events_open = true;
  bool turn_ran = false;
};

// The iterations, until the loop ends; then the caller's ending steps run.
kelvo_base::Task<void> run_iterations(Session& app, LoopRun& run) {
  TerminalSurface* terminal = run.terminal;
  TuiApp* view = run.view;
  NativeSurface* native = run.native;
  auto& recorder = *run.recorder;
  const bool record_frames = run.record_frames;
  auto& host_status = *run.host_status;
  auto* events = run.events;
  EventForwarder* forwarder = run.forwarder;
  const TuiClock& clock = *app.clock;
  Instant& next_tick = run.next_tick;
  bool& changed = run.changed;
  bool& events_open = run.events_open;
  bool& turn_ran = run.turn_ran;

  for (;;) {
    // A backend switch restarts the program: the loop ends for its owner.
    if (app.exit_request || app.requested_backend_switch) co_return;
    const Instant now = clock.now();
    const bool live_at_start = terminal && is_ui_live(app);
    advance_top_status_animation(app.status_frame, next_tick, now);
    bool animation_ticked = false;
    if (terminal) {
      const std::uint16_t width = terminal->terminal->backend().size().first;
      animation_ticked = app.timeline.tick_streaming_animation(now, width);
      animation_ticked |= app.timeline.update_image_previews(width);
      for (auto& [member, timeline] : app.team_timelines) {
        animation_ticked |= timeline.tick_streaming_animation(now, width);
      }
    }
    recover_stuck_turn_if_needed(app, now);
    if (terminal && terminal->notices) {
      for (std::string& line : terminal->notices->take()) {
        app.timeline.push_startup_notice(std::move(line));
        changed = true;
      }
    }
    auto finishing = app.finish_turn_requests_if_ready();
    changed |= co_await std::move(finishing);
    auto answered = app.finish_background_requests_if_ready();
    changed |= co_await std::move(answered);
    auto collecting = app.collect_clipboard_copy();
    changed |= co_await std::move(collecting);
    auto receipts = app.poll_prompt_receipt();
    changed |= co_await std::move(receipts);
    auto signing_in = app.poll_provider_sign_in();
    changed |= co_await std::move(signing_in);
    auto dictating = app.run_voice_duties();
    changed |= co_await std::move(dictating);
    auto older_history = app.poll_older_resume_page();
    changed |= co_await std::move(older_history);
    auto model_list = app.poll_native_model_list();
    changed |= co_await std::move(model_list);
    auto claude_polling = claude_menu::poll(app, now);
    changed |= co_await std::move(claude_polling);
    if (!app.claude_view_open() || app.remote_panel.attached) {
      auto submitting = app.submit_next_queued_prompt();
      changed |= co_await std::move(submitting);
    }

    if (terminal) {
      // Progress and host status: write errors are retried by later iterations.
      try {
        app.progress.flush(terminal->terminal->backend());
      } catch (const std::exception&) {
        // retried next iteration, as said above
      }
      try {
        app.backend_ui.flush_title(terminal->terminal->backend());
      } catch (const std::exception&) {
        // retried next iteration, as said above
      }
      if (host_status) {
        try {
          host_status->report(app.backend_ui.title, short_id(app.thread_id), app.progress.current);
        } catch (const std::exception&) {
          // reported again next iteration
        }
      }
    }

    if ((terminal && is_ui_live(app)) || changed || live_at_start || animation_ticked || record_frames) {
      if (native) {
        native->publish(build_native_view_state(app, *native));
      } else {
        terminal->terminal->draw([&](kelvo_term::Frame& f) {
          view->render(f);
          if (record_frames && recorder) {
            try {
              auto frame = recorded_frame(f.buffer(), true);
              recorder->push_next([&](std::uint64_t seq, std::uint64_t at_ms) {
                return kelvo_api_transcript::ApiTranscriptRecord(kelvo_api_transcript::UiFrame{seq, at_ms, frame});
              });
            } catch (const std::exception&) {
              // A frame record that cannot be pushed is dropped; the frame is still drawn.
            }
          }
        });
        if (!view->frame_graphics.empty()) {
          // Pictures go over the flushed cells; the cursor is put back.
          try {
            auto& backend = terminal->terminal->backend();
            backend.write("\x1b" "7" + view->frame_graphics + "\x1b" "8");
            backend.flush();
          } catch (const std::exception&) {
            // the pictures are drawn again with the next frame
          }
        }
      }
      if (app.show_welcome() && !app.welcome.first_frame) app.welcome.first_frame = app.status_frame;
      changed = false;
    }

    // Once a turn is over and its answer shown, the pages its work freed go
    // back to the system: glibc keeps them otherwise, and a long session's
    // RSS grows turn by turn over a heap that does not.
    if (app.active_turn_id) {
      turn_ran = true;
    } else if (turn_ran && !app.timeline.has_streaming_text()) {
      turn_ran = false;
      malloc_trim(0);
    }

    const InputWait wait =
        input_wait(app, terminal != nullptr, next_tick, clock.now(), terminal ? terminal->idle_wait : kIdleWait);
    std::optional<kelvo_api::events::EventRecvResult> pending;
    std::optional<kelvo_term::Event> input_event;
    if (terminal) {
      auto waiting = terminal->input->next(wait.timeout);
      TerminalInputItem item = co_await std::move(waiting);
      if (auto* input = std::get_if<kelvo_term::Event>(&item)) {
        input_event = std::move(*input);
      } else if (std::holds_alternative<surface_input::Closed>(item)) {
        co_return;
      } else if (auto* error = std::get_if<surface_input::Error>(&item)) {
        throw kelvo_base::Error(error->message);
      } else if (std::holds_alternative<surface_input::Wake>(item)) {
        // An exit signal: the loop ends through its ending steps.
        app.exit_request = ExitRequest{};
      }
    } else {
      auto waiting = native_wait(*native, *events, wait.select, events_open, wait.timeout);
      NativeWaitResult got = co_await std::move(waiting);
      pending = std::move(got.event);
      if (got.input) {
        changed = true;
        ++native->inputs_read;
        if (auto* event = std::get_if<native_input::Event>(&*got.input)) {
          if (auto* resize = std::get_if<kelvo_term::ResizeEvent>(&event->event)) {
            native->width = std::max<std::uint16_t>(resize->cols, 1);
          }
          input_event = std::move(event->event);
        } else {
          auto commanding = handle_native_command(app, std::move(*got.input));
          if ((co_await std::move(commanding)).ended) co_return;
        }
      } else if (!pending && native->input_closed()) {
        co_return;
      }
    }
    if (input_event) {
      if (terminal && terminal->record_input) {
        if (!typing_secret(app)) {
          terminal->record_input(*input_event);
        } else if (auto redacted = runtime_io::redacted_secret_input(*input_event)) {
          terminal->record_input(*redacted);
        }
      }
      changed = true;
      auto handling = handle_input_event(app, std::move(*input_event));
      if (co_await std::move(handling)) co_return;
    }
    if (forwarder) {
      // Whatever the wait ended on, the events received meanwhile are
      // handled now; the Events item that announced them then finds none.
      BatchReceiver batch(forwarder->take());
      auto draining = drain_server_events(app, batch, std::nullopt);
      changed |= co_await std::move(draining);
    } else {
      auto draining = drain_server_events(app, *events, std::move(pending), native);
      changed |= co_await std::move(draining);
    }
  }
}

}  // namespace

namespace {

kelvo_base::Task<void> run_loop(Session& app, TuiApp* view, Surface surface,
                                std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder,
                                bool record_frames) {
  TerminalSurface* terminal = std::get_if<TerminalSurface>(&surface);
  NativeSurface* native = terminal == nullptr ? std::get<NativeSurface*>(surface) : nullptr;
  if (native) present_on_desktop(app, *native);
  for (std::string& notice : app.startup_notices) app.push_event(std::move(notice));
  app.startup_notices.clear();
  {
    auto resuming = remote::resume_at_start_up(app);
    co_await std::move(resuming);
  }

  // The host terminal's status, when the UI runs in a terminal under a host
  // that reads it.
  std::optional<VomaStatus> host_status;
  if (terminal) host_status = VomaStatus::detect();
  std::unique_ptr<kelvo_app_client::AppEventReceiver> events = std::move(app.pending_events);
  if (!events) events = app.client->subscribe_events();

  // A terminal waits on its input queue alone, and the forwarder queues the
  // server's events there too: a wait ends on either at once.
  std::optional<EventForwarder> forwarder;
  if (terminal) {
    const kelvo_base::Executor executor = co_await boost::asio::this_coro::executor;
    forwarder.emplace(std::move(events), terminal->input->sender(), executor);
  }

  const TuiClock& clock = *app.clock;
  LoopRun run;
  run.terminal = terminal;
  run.view = view;
  run.native = native;
  run.recorder = &recorder;
  run.record_frames = record_frames;
  run.host_status = &host_status;
  run.events = events.get();
  run.forwarder = forwarder ? &*forwarder : nullptr;
  run.next_tick = clock.now() + kStatusTick;
  if (terminal) {
    // An answer to a request sent in the background is shown at once.
    app.wake_loop = [wake = terminal->input->sender()]() mutable { wake.send(surface_input::Events{}); };
    // An exit signal ends the loop wherever it waits: also in a handler
    // awaiting an answer that the server (a backend that ignores the
    // request) may never give. The ending steps then run as ever.
    auto looping = kelvo_base::select(run_iterations(app, run),
                                      kelvo_base::QuietWait(terminal->input->woken_or_cancelled()));
    if ((co_await std::move(looping)).index() == 1) app.exit_request = ExitRequest{};
  } else {
    auto looping = run_iterations(app, run);
    co_await std::move(looping);
  }
  forwarder.reset();

  // Ending.
  app.voice.cancel();
  if (native && desktop_queue::in_use(app)) {
    // Prompts queued here go to the daemon, which outlives this tab.
    auto flushing = desktop_queue::flush(app);
    co_await std::move(flushing);
  }
  if (terminal && app.active_turn_id) {
    // Waited for as long as the servers' exits wait for their turns: a
    // backend that never answers must not hold the program for good. The
    // session's backends are stopped after the loop.
    auto params = app.interrupt_params(*app.active_turn_id);
    auto interrupting = request_before(
        app.client, make_request("turn/interrupt", kelvo_base::to_json(params), std::string("interrupt-on-exit")),
        clock, clock.now() + app.shutdown_drain_timeout);
    try {
      co_await std::move(interrupting);
    } catch (const std::exception&) {
      // The turn may already be gone; leaving goes on.
    }
  }
  if (terminal) app.abort_background_requests();
  app.wake_loop = nullptr;
  if (terminal) {
    app.progress.current = TerminalProgress::NoTurn;
    try {
      app.progress.flush(terminal->terminal->backend());
    } catch (const std::exception&) {
      // on the way out: the terminal keeps its last progress mark, nothing else
    }
    // The window gets its default title back.
    app.backend_ui.reset();
    try {
      app.backend_ui.flush_title(terminal->terminal->backend());
    } catch (const std::exception&) {
      // on the way out: the window keeps its last title, nothing else
    }
  }
  // Dropping the host status clears what it showed.
  host_status.reset();
  co_return;
}

}  // namespace

kelvo_base::Task<void> run_surface(TuiApp& app, Surface surface,
                                   std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder,
                                   bool record_frames) {
  auto running = run_loop(app, &app, std::move(surface), std::move(recorder), record_frames);
  co_await std::move(running);
}

kelvo_base::Task<void> run_on_desktop(Session& session, NativeSurface& surface) {
  auto running = run_loop(session, nullptr, &surface, std::nullopt, false);
  co_await std::move(running);
}

}  // namespace kelvo_tui::app
