// Roadmap mode's operations on the application: worker threads spawned over
// the app server, movement inside the focused pane, the /roadmap command and
// the keys of the workspace.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/input_queue.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/thread_resume.hpp"

namespace kelvo_tui::app {

namespace roadmap {

// The body of a roadmap/thread/spawn reply, read only by spawn_worker_for_task, which keeps the
// attachment inside it.
struct RoadmapThreadResponse {
  kelvo_roadmap::ThreadAttachment thread;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapThreadResponse>) {
  using kelvo_base::field;
  return kelvo_base::record<RoadmapThreadResponse>("RoadmapThreadResponse",
                                                    field("thread", &RoadmapThreadResponse::thread));
}

}  // namespace roadmap

namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using RoadmapFocus = roadmap::RoadmapPaneFocus;

// Caps one press of S at eight spawn requests. With eleven free tasks the first press asks for
// eight; once those attachments name their tasks, the next press is offered the other three.
constexpr std::size_t kRoadmapFanOutLimit = 8;
// Stands in for a typed request when e or Enter executes a task; prompt_context wraps it in the
// roadmap context before it is sent.
constexpr std::string_view kRoadmapExecuteRequest =
    "Drive the focused roadmap task as the orchestrator. Delegate implementation to workers and spawn additional "
    "workers for independent ready tasks instead of doing the work in this thread. Steer attached workers, and "
    "update task state only with evidence.";

// Moves a scroll offset one row and stops at both ends of its type. Without the checks a step back
// from 0 would wrap to 65535 and scroll the pane's text out of sight.
std::uint16_t roadmap_scrolled(std::uint16_t offset, bool forward) {
  if (forward) return offset == UINT16_MAX ? offset : static_cast<std::uint16_t>(offset + 1);
  return offset == 0 ? offset : static_cast<std::uint16_t>(offset - 1);
}

}  // namespace

// Asks the server for a worker and, on success, adds it to the roadmap state and selects it. On
// failure it records the error and returns nothing, so callers need not report the cause again.
// The strings come by value because the coroutine still needs them after the caller's own state
// may have gone.
kelvo_base::Task<std::optional<kelvo_roadmap::ThreadAttachment>> Session::spawn_worker_for_task(std::string plan_path,
                                                                                              std::string task_id) {
  kelvo_base::JsonObject params;
  params.insert_or_assign("path", kelvo_base::Json(std::move(plan_path)));
  params.insert_or_assign("taskId", kelvo_base::Json(std::move(task_id)));
  std::optional<kelvo_roadmap::ThreadAttachment> attachment;
  std::string failure;
  // A failed request and a reply that does not decode end the same way: attachment stays empty and
  // failure holds the reason.
  try {
    auto sending = client->send_request(make_request("roadmap/thread/spawn", kelvo_base::Json(std::move(params))));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    attachment = decode_response<roadmap::RoadmapThreadResponse>(std::move(response)).thread;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!attachment) {
    record_error("roadmap worker spawn failed: " + failure);
    co_return std::nullopt;
  }
  // The user may have left roadmap mode during the await, so the state is looked up again. The
  // attachment is still returned in that case, but no list records it.
  if (roadmap) {
    // The newest worker becomes the selected one, so after a fan-out the selection rests on the
    // last worker that was spawned.
    roadmap->state.selected_thread_id = attachment->thread_id;
    roadmap->state.threads.push_back(*attachment);
  }
  co_return attachment;
}

kelvo_base::Task<void> Session::spawn_roadmap_worker() {
  if (!roadmap || !roadmap->state.plan_path || !roadmap->state.focused_task_id) {
    record_error("roadmap worker spawn needs a selected task");
    co_return;
  }
  // Both strings are copied into the call's parameters here, and nothing after the await reads the
  // roadmap state, so the mode may close in the meantime.
  auto spawning = spawn_worker_for_task(*roadmap->state.plan_path, *roadmap->state.focused_task_id);
  std::optional<kelvo_roadmap::ThreadAttachment> spawned = co_await std::move(spawning);
  if (spawned) push_event("spawned roadmap worker " + spawned->thread_id);
}

// Opens the selected worker's thread in the conversation view. If the server knows no such thread,
// one replacement is spawned for the same task and opened instead; a replacement that cannot be
// found either ends the attempt, so this never spawns in a loop.
kelvo_base::Task<void> Session::monitor_selected_roadmap_worker() {
  if (!roadmap || !roadmap->state.selected_thread_id) {
    record_error("roadmap worker monitor needs a selected worker");
    co_return;
  }
  // Copied, because a reference into the roadmap state would dangle if the mode closed during one
  // of the awaits below.
  const std::string worker = *roadmap->state.selected_thread_id;
  std::optional<std::string> task = roadmap->state.focused_task_id;
  // The worker's own task wins over the focused one, which serves only when the attachment names
  // none. If several entries share the thread id, the last one with a task counts.
  for (const kelvo_roadmap::ThreadAttachment& entry : roadmap->state.threads) {
    if (entry.thread_id == worker && entry.task_id) task = entry.task_id;
  }
  // Reads the worker's thread; false (with the error recorded) when the read
  // failed, none in `read` when the server knows no such thread.
  std::optional<resume::ResumedThread> read;
  // A lambda coroutine reaches its captures through the closure object, so the closure has to
  // outlive the task. It does here, since each task is awaited before this body ends; the same
  // holds for show below.
  const auto read_worker = [this, &read](std::string id, std::string failed) -> kelvo_base::Task<bool> {
    try {
      auto reading = resume::read_thread(client, std::move(id));
      read = co_await std::move(reading);
    } catch (const std::exception& error) {
      record_error(failed + error.what());
      co_return false;
    }
    co_return true;
  };
  // Expects read->thread to be set and moves it out, so it can run once per reading. It closes
  // roadmap mode first, which destroys the roadmap state; the id passed in must therefore be a
  // local of this function and not a reference into that state.
  const auto show = [this, &read](const std::string& id, std::string_view what) -> kelvo_base::Task<void> {
    roadmap.reset();
    apply_resumed_thread(std::move(*read->thread), read->lifecycle, std::move(read->cursor));
    auto refreshing = refresh_thread_state();
    co_await std::move(refreshing);
    timeline.push_system("monitoring " + std::string(what) + " " + short_id(id) + ".");
    push_event("monitoring " + std::string(what) + " " + short_id(id));
  };

  auto reading = read_worker(worker, "roadmap worker monitor failed: ");
  if (!co_await std::move(reading)) co_return;
  if (read->thread) {
    auto showing = show(worker, "roadmap worker");
    co_await std::move(showing);
    co_return;
  }
  push_event("roadmap worker " + short_id(worker) + " had no thread; spawning replacement");
  // A replacement needs the plan and task of an open roadmap, and the read above may have
  // outlasted the mode.
  if (!roadmap) co_return;
  // Puts the focus on the lost worker's task before spawning. If that worker held task-3 while
  // task-5 was focused, the replacement goes to task-3, and the focus stays there.
  if (task) roadmap->state.focused_task_id = task;
  std::optional<kelvo_roadmap::ThreadAttachment> replacement;
  if (!roadmap->state.plan_path || !roadmap->state.focused_task_id) {
    record_error("roadmap worker spawn needs a selected task");
  } else {
    auto spawning = spawn_worker_for_task(*roadmap->state.plan_path, *roadmap->state.focused_task_id);
    replacement = co_await std::move(spawning);
    if (replacement) push_event("spawned roadmap worker " + replacement->thread_id);
  }
  if (!replacement) {
    record_error("roadmap worker thread not found: " + short_id(worker));
    co_return;
  }
  read.reset();
  auto rereading = read_worker(replacement->thread_id, "replacement roadmap worker monitor failed: ");
  if (!co_await std::move(rereading)) co_return;
  if (!read->thread) {
    record_error("replacement roadmap worker thread not found: " + short_id(replacement->thread_id));
    co_return;
  }
  auto showing = show(replacement->thread_id, "replacement roadmap worker");
  co_await std::move(showing);
}

// Acts on whichever pane has the focus. Plans, Tasks and Agents move a selection and log an event
// only when the move yields an item; the other three shift their own scroll offset and share the
// event at the end.
void Session::move_roadmap_focus(bool forward) {
  if (!roadmap) return;
  roadmap::RoadmapModeState& state = roadmap->state;
  switch (state.focus) {
    case RoadmapFocus::Plans: {
      std::optional<std::string> plan;
      // Changing plans reads and parses a file, so it is the one move here guarded against
      // exceptions.
      try {
        plan = forward ? state.focus_next_plan() : state.focus_previous_plan();
      } catch (const std::exception& e) {
        record_error("roadmap plan navigation failed: " + std::string(e.what()));
        return;
      }
      if (plan) push_event("roadmap plan " + *plan);
      return;
    }
    case RoadmapFocus::Tasks: {
      std::optional<std::string> task = forward ? state.focus_next_task() : state.focus_previous_task();
      if (task) push_event("roadmap focus " + *task);
      return;
    }
    case RoadmapFocus::Agents: {
      std::optional<std::string> worker = forward ? state.select_next_thread() : state.select_previous_thread();
      if (worker) push_event("roadmap worker " + *worker);
      return;
    }
    case RoadmapFocus::Task:
      state.task_scroll = roadmap_scrolled(state.task_scroll, forward);
      break;
    case RoadmapFocus::Validation:
      state.validation_scroll = roadmap_scrolled(state.validation_scroll, forward);
      break;
    case RoadmapFocus::Activity:
      state.activity_scroll = roadmap_scrolled(state.activity_scroll, forward);
      break;
  }
  push_event("roadmap " + std::string(roadmap::pane_label(state.focus)) + " scroll");
}

// Uses only the first word as the plan and ignores the rest: "02-storage now" opens
// roadmap/02-storage.md. Blank arguments pass no plan at all.
void Session::run_roadmap_slash_command(std::string_view args) {
  std::string_view rest = kelvo_base::trim(args);
  std::optional<std::string> plan;
  if (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !kelvo_base::is_whitespace(static_cast<unsigned char>(rest[end]))) ++end;
    plan = roadmap::roadmap_slash_path(rest.substr(0, end));
  }
  enter_roadmap_mode(std::move(plan));
}

// Translates a key into the panel operation that roadmap_operation carries out. The result is
// false when the mode is closed or has no use for the key, so the caller can tell that it was not
// consumed.
kelvo_base::Task<bool> Session::handle_roadmap_key(const KeyEvent& key) {
  if (!roadmap) co_return false;
  using Op = PanelOp;
  std::optional<PanelOp> op;
  switch (key.code.kind) {
    case KeyCode::Kind::Tab: op = Op{Op::Kind::Move, PanelMove::Next}; break;
    case KeyCode::Kind::BackTab: op = Op{Op::Kind::Move, PanelMove::Previous}; break;
    case KeyCode::Kind::Esc: op = Op{Op::Kind::Close}; break;
    case KeyCode::Kind::Down: op = Op{Op::Kind::Move, PanelMove::Down}; break;
    case KeyCode::Kind::Up: op = Op{Op::Kind::Move, PanelMove::Up}; break;
    case KeyCode::Kind::Enter:
      if (key.modifiers == kelvo_term::kNone) op = Op{Op::Kind::Accept};
      break;
    case KeyCode::Kind::Char:
      // Control and Alt chords are left alone. Shift is not excluded, because s and S are
      // different commands told apart by the character itself.
      if ((key.modifiers & (kelvo_term::kControl | kelvo_term::kAlt)) == 0) {
        // The move value is only a filler; roadmap_operation looks at it for operations of kind
        // Move.
        op = Op{Op::Kind::Shortcut, PanelMove::Down, key.code.ch};
      }
      break;
    default: break;
  }
  if (!op) co_return false;
  auto operating = roadmap_operation(*op);
  co_return co_await std::move(operating);
}

// Runs one operation and returns true once it is recognised, even if the action behind it failed
// and recorded an error. The state reference is valid only while the mode stays open, so no branch
// may use it after an await or after the reset below.
kelvo_base::Task<bool> Session::roadmap_operation(PanelOp op) {
  if (!roadmap) co_return false;
  roadmap::RoadmapModeState& state = roadmap->state;
  const auto moved = [&](PanelMove direction) { return op.kind == PanelOp::Kind::Move && op.move == direction; };
  const auto letter = [&](char32_t c) { return op.kind == PanelOp::Kind::Shortcut && op.shortcut == c; };
  if (moved(PanelMove::Next) || moved(PanelMove::Previous)) {
    const RoadmapFocus pane = moved(PanelMove::Next) ? state.focus_next_pane() : state.focus_previous_pane();
    push_event("roadmap pane " + std::string(roadmap::pane_label(pane)));
    co_return true;
  }
  if (op.kind == PanelOp::Kind::Close || letter(U'q')) {
    // A monitored worker's rows leave with the mode.
    const bool monitored = roadmap->focused_thread_id && *roadmap->focused_thread_id != thread_id;
    // The monitored flag has to be computed before this reset, which destroys the thread id it
    // compares.
    roadmap.reset();
    if (monitored) timeline.reset_view();
    push_event("left roadmapping mode");
    co_return true;
  }
  if (letter(U'j') || moved(PanelMove::Down)) {
    move_roadmap_focus(true);
    co_return true;
  }
  if (letter(U'k') || moved(PanelMove::Up)) {
    move_roadmap_focus(false);
    co_return true;
  }
  if (letter(U'v')) {
    state.validate_selected_document();
    push_event("roadmap validated");
    co_return true;
  }
  if (letter(U's')) {
    auto spawning = spawn_roadmap_worker();
    co_await std::move(spawning);
    co_return true;
  }
  // Steps to the next worker whichever pane has the focus, wrapping after the last.
  if (letter(U't')) {
    if (std::optional<std::string> worker = state.select_next_thread()) push_event("roadmap worker " + *worker);
    co_return true;
  }
  if (letter(U'S')) {
    if (!state.plan_path) {
      record_error("roadmap fan-out needs a selected plan");
      co_return true;
    }
    const std::vector<std::string> ids = state.fan_out_task_ids(kRoadmapFanOutLimit);
    if (ids.empty()) {
      push_event("roadmap fan-out: every unchecked task already has a worker");
      co_return true;
    }
    // The plan and the id list are copies, so the loop does not depend on the state while it waits
    // for each spawn.
    const std::string plan = *state.plan_path;
    std::size_t spawned = 0;
    for (const std::string& id : ids) {
      auto spawning = spawn_worker_for_task(plan, id);
      // A failed spawn has already been recorded and does not stop the rest. Eight ids with two
      // failures report six workers.
      if (co_await std::move(spawning)) ++spawned;
      // Leaving the mode during a spawn ends the fan-out: the remaining tasks get no worker and no
      // summary is logged.
      if (!roadmap) co_return true;
    }
    push_event("fan-out spawned " + std::to_string(spawned) + " roadmap workers");
    co_return true;
  }
  // In the worker pane these keys open the selected worker; in the other panes they send the
  // focused task to the orchestrator.
  if (letter(U'e') || op.kind == PanelOp::Kind::Accept) {
    if (state.focus == RoadmapFocus::Agents) {
      auto monitoring = monitor_selected_roadmap_worker();
      co_await std::move(monitoring);
      co_return true;
    }
    PendingPrompt prompt;
    // The full context goes into text, while display and typed carry just one short line with the
    // task's heading, or a generic phrase when no task is focused.
    prompt.text = state.prompt_context(kRoadmapExecuteRequest);
    prompt.display = "Execute roadmap task: " + state.focused_task_heading().value_or("focused roadmap task");
    prompt.typed = prompt.display;
    prompt.id = next_prompt_id();
    // A running turn takes the task as a steer rather than a second start.
    if (active_turn_id) {
      steer_prepared_prompt(std::move(prompt));
    } else {
      start_prepared_prompt(std::move(prompt));
    }
    co_return true;
  }
  co_return false;
}

}  // namespace kelvo_tui::app
