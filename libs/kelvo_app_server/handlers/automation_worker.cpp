// The automation worker: one "automation.run" task runs one automation as a
// new thread with one turn, follows that turn to its end and records the
// run's outcome. Every run it starts gets an end in the store: completed,
// failed (with the reason) or cancelled (when its task is).
#include <filesystem>
#include <system_error>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/handlers/automation_methods.hpp"
#include "kelvo_automations/store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::automations {

namespace {

namespace fs = std::filesystem;
namespace am = kelvo_api::automations;
namespace ev = kelvo_api::events;
namespace tk = kelvo_api::tasks;
using kelvo_automations::store::AutomationStore;
using kelvo_base::DateTime;
using RunState = am::AutomationRunState;

constexpr std::string_view kBlockedText = "automation run blocked waiting for interactive input";

// What the worker knows of its run so far.
struct RunProgress {
  AutomationTaskInput input;
  std::string task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<DateTime> queued_at;
  std::optional<DateTime> started_at;
};

am::AutomationRunSummary run_summary(const RunProgress& run, RunState state, std::optional<std::string> error) {
  am::AutomationRunSummary summary;
  summary.run_id = run.input.run_id;
  summary.automation_id = run.input.definition.id;
  summary.occurrence_key = run.input.occurrence.occurrence_key;
  summary.state = state;
  summary.scheduled_for = run.input.occurrence.scheduled_for;
  // The submitter's queue time and the start survive the later writes.
  summary.queued_at = run.queued_at;
  summary.started_at = run.started_at;
  if (state == RunState::Running) summary.started_at = DateTime::now_utc();
  if (state == RunState::Completed || state == RunState::Failed || state == RunState::Skipped ||
      state == RunState::Cancelled) {
    summary.finished_at = DateTime::now_utc();
  }
  summary.thread_id = run.thread_id;
  summary.turn_id = run.turn_id;
  summary.task_id = run.task_id;
  summary.server_id = "automation-worker";
  summary.server_role = "app-server";
  if (state == RunState::Completed) summary.exit_code = 0;
  summary.error = std::move(error);
  return summary;
}

// Records the end of a run whose task is dropped before it finished (a
// cancel, the runner's drain): synchronously, from a connection of its own.
class EndGuard {
 public:
  EndGuard(fs::path store_path, RunProgress* run) : store_path_(std::move(store_path)), run_(run) {}
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() {
    if (!run_) return;
    try {
      auto store = open_automation_store(store_path_);
      auto stored = store.get_run(run_->input.run_id);
      if (stored && (stored->state == RunState::Queued || stored->state == RunState::Running)) {
        store.upsert_run(run_summary(*run_, RunState::Cancelled, "automation run task was cancelled"),
                         DateTime::now_utc());
      }
      store.release_lease(run_->input.run_id);
    } catch (...) {
      // Nothing more can be done from a destructor; the lease lapses.
    }
  }
  void disarm() noexcept { run_ = nullptr; }

 private:
  fs::path store_path_;
  RunProgress* run_;
};

struct Outcome {
  RunState state = RunState::Failed;
  std::optional<std::string> error;
};

bool turn_is_registered(const kelvo_core::runtime::Runtime& runtime, const std::string& thread_id,
                        const std::string& turn_id) {
  auto active = runtime.active_turn_for_thread(thread_id);
  return active && *active == turn_id;
}

// After missed events: the turn's end as its lifecycle record tells it;
// none while the turn still runs.
kelvo_base::Task<std::optional<Outcome>> read_back(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                                   std::string turn_id, bool turn_gone) {
  using LS = kelvo_api::lifecycle::TurnLifecycleState;
  std::optional<LS> state;
  try {
    auto reading = runtime.turn_lifecycle_snapshot(thread_id);
    auto snapshot = co_await std::move(reading);
    for (const auto& record : snapshot.records) {
      if (record.turn_id == turn_id) state = record.state;
    }
  } catch (const std::exception&) {
    // no snapshot: the state stays unknown and is handled below
  }
  if (state == LS::Completed) co_return Outcome{RunState::Completed, std::nullopt};
  if (state == LS::Failed) co_return Outcome{RunState::Failed, "automation turn failed"};
  if (state == LS::Interrupted) co_return Outcome{RunState::Failed, "automation turn was interrupted"};
  if (state == LS::RecoveryNeeded) co_return Outcome{RunState::Failed, "automation turn ended without completing"};
  if (!turn_gone && turn_is_registered(runtime, thread_id, turn_id)) co_return std::nullopt;
  co_return Outcome{RunState::Failed, "automation turn ended without completing"};
}

// The end of the run's turn: "turn.completed", "turn.failed", an interrupt,
// or a request for a person (the turn is then interrupted). A turn that ends
// any other way, or whose events were missed, is read back.
kelvo_base::Task<Outcome> wait_for_turn_end(kelvo_core::runtime::Runtime& runtime, ev::EventReceiver& events,
                                            std::string thread_id, std::string turn_id) {
  using ev::EventKind;
  bool turn_gone = false;
  for (;;) {
    std::optional<ev::EventRecvResult> got;
    if (!turn_gone) {
      // Named before the select: GCC 12 mishandles temporaries in co_await
      // operands.
      auto receiving = events.recv();
      auto draining = runtime.wait_turn_drained(turn_id);
      auto first = co_await kelvo_base::select(std::move(receiving), std::move(draining));
      if (first.index() == 1) {
        // The turn's task is gone: its last events are already queued here.
        turn_gone = true;
        continue;
      }
      got.emplace(std::move(std::get<0>(first)));
    } else {
      got.emplace(events.try_recv());
      if (got->is_empty()) {
        auto reading = read_back(runtime, thread_id, turn_id, true);
        co_return *co_await std::move(reading);
      }
    }
    if (got->is_closed()) throw kelvo_base::Error("automation event channel closed");
    if (got->is_lagged()) {
      auto reading = read_back(runtime, thread_id, turn_id, turn_gone);
      if (auto outcome = co_await std::move(reading)) co_return std::move(*outcome);
      continue;
    }
    const ev::EventEnvelope& envelope = got->value();
    if (envelope.thread_id != thread_id || envelope.turn_id != turn_id) continue;
    switch (envelope.event.variant()) {
      case EventKind::ApprovalRequested:
      case EventKind::UserInputRequested:
        try {
          auto interrupting = runtime.interrupt_turn_with_reason(
              thread_id, turn_id, kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt);
          co_await std::move(interrupting);
        } catch (const std::exception&) {
          // the turn may have ended meanwhile; the run fails as blocked either way
        }
        co_return Outcome{RunState::Failed, std::string(kBlockedText)};
      case EventKind::TurnCompleted:
        co_return Outcome{RunState::Completed, std::nullopt};
      case EventKind::TurnFailed:
        co_return Outcome{RunState::Failed, ev::get<EventKind::TurnFailed>(envelope.event).error};
      case EventKind::TurnInterrupted:
        co_return Outcome{RunState::Failed, "automation turn was interrupted"};
      case EventKind::TurnLifecycleUpdated: {
        using LS = kelvo_api::lifecycle::TurnLifecycleState;
        // "completed" comes before "turn.completed"; a failed or interrupted
        // record may be the only sign of a turn that stopped.
        const auto state = ev::get<EventKind::TurnLifecycleUpdated>(envelope.event).state;
        if (state == LS::Failed) co_return Outcome{RunState::Failed, "automation turn stopped before completion"};
        if (state == LS::Interrupted) co_return Outcome{RunState::Failed, "automation turn was interrupted"};
        break;
      }
      default:
        break;
    }
  }
}

class AutomationTaskExecutor final : public tk::TaskExecutor, public std::enable_shared_from_this<AutomationTaskExecutor> {
 public:
  AutomationTaskExecutor(fs::path store_path, std::weak_ptr<kelvo_core::runtime::Runtime> runtime,
                         std::vector<fs::path> allowed_roots)
      : store_path_(std::move(store_path)), runtime_(std::move(runtime)), allowed_roots_(std::move(allowed_roots)) {}

  std::string id() const override { return std::string(kAutomationTaskKind); }

  tk::TaskSpec spec() const override {
    using kelvo_base::Json;
    tk::TaskSpec spec;
    spec.kind = std::string(kAutomationTaskKind);
    spec.description = "Execute a scheduled Kelvo automation run";
    auto typed = [](const char* type) { return Json{{"type", Json(type)}}; };
    spec.input_schema = Json{{"type", Json("object")},
                             {"required", Json(kelvo_base::JsonArray{Json("definition"), Json("occurrence"), Json("runId")})},
                             {"properties", Json{{"definition", typed("object")},
                                                 {"occurrence", typed("object")},
                                                 {"runId", typed("string")}}}};
    spec.metadata = Json{{"automation", Json(true)}};
    return spec;
  }

  kelvo_base::Task<tk::TaskExecutionResult> execute(tk::TaskExecutionContext context, kelvo_base::Json input) override {
    return run(shared_from_this(), std::move(context), std::move(input));
  }

 private:
  static kelvo_base::Task<void> write_run(fs::path store_path, am::AutomationRunSummary summary) {
    auto write = [store_path = std::move(store_path), summary = std::move(summary)] {
      open_automation_store(store_path).upsert_run(summary, DateTime::now_utc());
    };
    auto writing = kelvo_base::spawn_blocking(std::move(write));
    co_await std::move(writing);
  }

  static kelvo_base::Task<void> release(fs::path store_path, std::string run_id) {
    try {
      auto free = [store_path = std::move(store_path), run_id = std::move(run_id)] {
        (void)open_automation_store(store_path).release_lease(run_id);
      };
      auto freeing = kelvo_base::spawn_blocking(std::move(free));
      co_await std::move(freeing);
    } catch (const std::exception&) {
      // The lease lapses on its own.
    }
  }

  static kelvo_base::Task<void> emit(std::weak_ptr<kelvo_core::runtime::Runtime> weak, ev::KelvoEvent event) {
    if (auto runtime = weak.lock()) {
      auto emitting = runtime->emit(std::move(event));
      (void)co_await std::move(emitting);
    }
  }

  // The run up to the end of its turn.
  kelvo_base::Task<Outcome> drive(tk::TaskExecutionContext& context, RunProgress& run) {
    const am::AutomationDefinition& definition = run.input.definition;
    const std::string& cwd = definition.project.cwd;
    std::error_code ec;
    if (cwd.empty() || !fs::is_directory(cwd, ec)) {
      co_return Outcome{RunState::Failed, "automation project path does not exist: " + cwd};
    }
    if (!project_allowed(cwd, allowed_roots_)) {
      co_return Outcome{RunState::Failed, "automation project path is outside the allowed project roots: " + cwd};
    }
    if (context.output) {
      std::string line = "starting automation " + definition.id + "\n";
      auto writing = context.output->write(tk::TaskOutputStream::Stdout, std::move(line));
      co_await std::move(writing);
    }
    auto runtime = runtime_.lock();
    if (!runtime) throw kelvo_base::Error("the runtime has shut down");

    kelvo_core::threads::CreateThreadRequest request;
    request.workspace = cwd;
    request.title = "Automation: " + definition.name;
    request.provider = definition.model_provider;
    request.model = definition.model;
    auto creating = runtime->create_thread_with(std::move(request));
    auto thread = co_await std::move(creating);
    run.thread_id = thread.thread_id;
    if (definition.policy_mode) {
      auto setting = runtime->set_thread_policy_mode(thread.thread_id, *definition.policy_mode);
      co_await std::move(setting);
    }

    // Before the turn starts, so that none of its events is missed.
    auto events = runtime->subscribe_events();
    auto turn = kelvo_core::runtime::StartTurnRequest::for_prompt(thread.thread_id, definition.prompt, cwd);
    turn.provider = definition.model_provider;
    turn.model = definition.model;
    turn.instructions = kelvo_core::instructions::default_instructions();
    auto starting = runtime->start_turn(std::move(turn));
    run.turn_id = co_await std::move(starting);

    auto running = run_summary(run, RunState::Running, std::nullopt);
    run.started_at = running.started_at;
    auto writing = write_run(store_path_, running);
    co_await std::move(writing);
    am::AutomationStarted started{std::move(running), DateTime::now_utc()};
    auto emitting = emit(runtime_, ev::make_event<ev::EventKind::AutomationStarted>(std::move(started)));
    co_await std::move(emitting);
    auto waiting = wait_for_turn_end(*runtime, events, *run.thread_id, *run.turn_id);
    co_return co_await std::move(waiting);
  }

  static kelvo_base::Task<tk::TaskExecutionResult> run(std::shared_ptr<AutomationTaskExecutor> self,
                                                       tk::TaskExecutionContext context, kelvo_base::Json input) {
    RunProgress run;
    run.input = kelvo_base::from_json<AutomationTaskInput>(input);  // the reader's message fails the task
    run.task_id = context.task_id;
    // The store must open before anything can be recorded.
    auto read = [path = self->store_path_, id = run.input.run_id] {
      auto stored = open_automation_store(path).get_run(id);
      return stored ? stored->queued_at : std::nullopt;
    };
    auto reading = kelvo_base::spawn_blocking(std::move(read));
    auto queued = co_await std::move(reading);
    run.queued_at = queued;
    EndGuard guard(self->store_path_, &run);

    std::optional<Outcome> outcome;
    std::optional<std::string> worker_error;
    try {
      auto driving = self->drive(context, run);
      outcome = co_await std::move(driving);
    } catch (const std::exception& e) {
      worker_error = full_error_text(e);
      outcome = Outcome{RunState::Failed, worker_error};
    }
    auto summary = run_summary(run, outcome->state, outcome->error);
    guard.disarm();
    std::exception_ptr write_failure;
    try {
      auto writing = write_run(self->store_path_, summary);
      co_await std::move(writing);
    } catch (...) {
      write_failure = std::current_exception();
    }
    if (write_failure) {
      auto releasing = release(self->store_path_, run.input.run_id);
      co_await std::move(releasing);
      std::rethrow_exception(write_failure);
    }
    ev::KelvoEvent ended =
        outcome->state == RunState::Completed
            ? ev::make_event<ev::EventKind::AutomationCompleted>(am::AutomationCompleted{summary, DateTime::now_utc()})
            : ev::make_event<ev::EventKind::AutomationFailed>(
                  am::AutomationFailed{summary, outcome->error.value_or(""), DateTime::now_utc()});
    // Freed before the end is announced: whoever hears it finds the automation free to run again.
    auto releasing = release(self->store_path_, run.input.run_id);
    co_await std::move(releasing);
    auto emitting = emit(self->runtime_, std::move(ended));
    co_await std::move(emitting);
    // The run is recorded either way; a worker error still fails the task.
    if (worker_error) throw kelvo_base::Error(*worker_error);
    tk::TaskExecutionResult result;
    result.payload = kelvo_base::to_json(summary);
    if (outcome->state != RunState::Completed) result.exit_code = 1;
    co_return result;
  }

  fs::path store_path_;
  std::weak_ptr<kelvo_core::runtime::Runtime> runtime_;
  std::vector<fs::path> allowed_roots_;
};

}  // namespace

std::shared_ptr<tk::TaskExecutor> make_automation_executor(fs::path store_path,
                                                           std::weak_ptr<kelvo_core::runtime::Runtime> runtime,
                                                           std::vector<fs::path> allowed_project_roots) {
  return std::make_shared<AutomationTaskExecutor>(std::move(store_path), std::move(runtime),
                                                  std::move(allowed_project_roots));
}

}  // namespace kelvo_app_server::automations
