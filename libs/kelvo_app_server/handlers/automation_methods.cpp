// The "automations/*" methods, the submission of one run (shared by
// "automations/runNow" and the supervisor) and the supervisor loop.
#include "kelvo_app_server/handlers/automation_methods.hpp"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_automations/schedule.hpp"
#include "kelvo_automations/store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/automations.hpp"
#include "kelvo_protocol/params.hpp"

namespace kelvo_app_server::automations {

namespace fs = std::filesystem;
namespace am = kelvo_api::automations;
namespace ev = kelvo_api::events;
using kelvo_automations::store::AutomationStore;
using kelvo_automations::supervisor::AutomationSupervisorConfig;
using kelvo_base::DateTime;

// Expands a leading "~" from HOME: with HOME=/home/u, "~" becomes /home/u and "~/data/a.db"
// becomes /home/u/data/a.db. A form such as "~bob/x" does not match and is returned unchanged, as
// is any path when HOME is unset or empty.
fs::path resolve_store_path(const fs::path& path) {
  const std::string text = path.string();
  if (text == "~" || text.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME"); home && *home) {
      return text == "~" ? fs::path(home) : fs::path(home) / text.substr(2);
    }
  }
  return path;
}

AutomationStore open_automation_store(const fs::path& path) {
  // A first automation needs no hand-made folder.
  std::error_code ec;
  // The error code keeps a failed creation from throwing here; the open below is tried in either
  // case. A bare file name has no parent path and skips the step.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return AutomationStore::open(path);
}

namespace {

// Lexical containment of two canonical folders.
bool within(const fs::path& candidate, const fs::path& root) {
  // Compares whole path components, not characters. For the root /srv/app, /srv/app/x matches
  // component by component and is inside, while /srv/application differs at "application" and is
  // outside, although its text starts the same.
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a root's trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

// Tells whether a project folder lies in one of the configured roots. An empty list means no
// restriction. A list that holds only empty entries is different: each is skipped, nothing
// matches, and the answer is false.
bool project_allowed(const fs::path& project, const std::vector<fs::path>& roots) {
  if (roots.empty()) return true;
  std::error_code ec;
  // Both sides are made canonical before they are compared, so that "..", "." and symbolic links
  // are resolved and a link inside a root that leads elsewhere is judged by its target. The weak
  // form also accepts a path whose last parts do not exist.
  const fs::path candidate = fs::weakly_canonical(project, ec);
  if (ec) return false;
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    // A root that cannot be resolved is passed over and the remaining ones are still tried. Only
    // roots get the "~" expansion; the project path is taken literally.
    const fs::path resolved = fs::weakly_canonical(resolve_store_path(root), ec);
    if (!ec && within(candidate, resolved)) return true;
  }
  return false;
}

namespace {

DateTime now_of(const kelvo_base::Clock& clock) { return clock.now(); }

// ---------------------------------------------------------------------------
// Submission

am::AutomationRunSummary queued_run(const SubmitSettings& settings, const am::AutomationDefinition& definition,
                                    const kelvo_automations::model::ScheduledOccurrence& occurrence,
                                    std::string run_id, const DateTime& now) {
  // No task id is set yet: the run is stored before the runner has been asked, and submit_queued
  // fills the id in afterwards.
  am::AutomationRunSummary run;
  run.run_id = std::move(run_id);
  run.automation_id = definition.id;
  run.occurrence_key = occurrence.occurrence_key;
  run.state = am::AutomationRunState::Queued;
  run.scheduled_for = occurrence.scheduled_for;
  run.queued_at = now;
  run.server_id = settings.server_id;
  run.server_role = settings.server_role;
  return run;
}

// Leases the occurrence and stores its queued run; none when an unexpired
// lease holds it. Called inside a transaction: one commit for all three.
std::optional<am::AutomationRunSummary> lease_and_queue(AutomationStore& store, const SubmitSettings& settings,
                                                        const am::AutomationDefinition& definition,
                                                        const kelvo_automations::model::ScheduledOccurrence& occurrence,
                                                        const DateTime& now) {
  // The id is made before the lease because the lease is taken in the run's name;
  // record_submission and cancelRun later release it by this same id.
  std::string run_id = kelvo_base::new_uuid_v4();
  auto lease = store.acquire_lease(run_id, definition.id, occurrence.occurrence_key, settings.server_id,
                                   settings.server_role, now, settings.lease_seconds);
  if (!lease) return std::nullopt;
  // A false return is taken to mean that the occurrence has no row yet. Scheduled occurrences were
  // listed from the store and have one; a run-now occurrence was just made up in memory, so it is
  // recorded first and then marked in a second call.
  if (!store.set_occurrence_state(occurrence.occurrence_key, "queued", std::nullopt)) {
    store.record_occurrence(occurrence, now);  // a run-now occurrence
    store.set_occurrence_state(occurrence.occurrence_key, "queued", std::nullopt);
  }
  auto queued = queued_run(settings, definition, occurrence, std::move(run_id), now);
  store.upsert_run(queued, now);
  return queued;
}

// The runner's answer for one queued run: its task id, or the refusal that
// ends the run "failed" and frees its occurrence.
struct Submitted {
  am::AutomationRunSummary run;
  std::optional<std::string> refusal;
};

// Stores what submit_queued brought back. Both callers run it inside a transaction, so that the
// run, its occurrence and its lease change together.
void record_submission(AutomationStore& store, Submitted& submitted, const DateTime& now) {
  auto& run = submitted.run;
  if (submitted.refusal) {
    run.state = am::AutomationRunState::Failed;
    run.error = submitted.refusal;
    run.finished_at = now;
    store.upsert_run(run, now);
    store.set_occurrence_state(run.occurrence_key, "failed", std::nullopt);
    store.release_lease(run.run_id);
    return;
  }
  // The worker may have written "running" (or more) already: only a run
  // still queued takes the task id here, so its state never goes back.
  auto stored = store.get_run(run.run_id);
  if (stored && stored->state == am::AutomationRunState::Queued && !stored->task_id) store.upsert_run(run, now);
}

// Hands one queued run to the task runner. A failure is caught and returned as a refusal, not
// thrown, so the caller can still record it and a batch can go on to its next run.
kelvo_base::Task<Submitted> submit_queued(std::shared_ptr<ServerTaskRunner> runner, am::AutomationDefinition definition,
                                          kelvo_automations::model::ScheduledOccurrence occurrence,
                                          am::AutomationRunSummary run) {
  TaskSubmitOptions options;
  options.executor_id = std::string(kAutomationTaskKind);
  // The run id is copied into the task's input, which is how the worker's records and this run
  // stay tied together. `run` is moved only on the next line, so the order of the two matters.
  options.input = kelvo_base::to_json(AutomationTaskInput{std::move(definition), std::move(occurrence), run.run_id});
  Submitted submitted{std::move(run), std::nullopt};
  try {
    auto submitting = runner->submit(std::move(options));
    auto handle = co_await std::move(submitting);
    submitted.run.task_id = handle.task_id;
  } catch (const std::exception& e) {
    submitted.refusal = full_error_text(e);
  }
  co_return submitted;
}

}  // namespace

// Submits one run in three steps: lease and queue it in the store, hand it to the runner, record
// the answer. The store work goes to blocking threads and no transaction is open while the runner
// is awaited. Throws when the occurrence is already leased or the runner refuses.
kelvo_base::Task<am::AutomationRunSummary> submit_automation_run(
    SubmitSettings settings, std::shared_ptr<ServerTaskRunner> runner, am::AutomationDefinition definition,
    kelvo_automations::model::ScheduledOccurrence occurrence, std::shared_ptr<const kelvo_base::Clock> clock) {
  // Lambdas and tasks are named before they are awaited: GCC 12 mishandles
  // temporaries in co_await operands.
  auto lease = [settings, definition, occurrence, clock] {
    auto store = open_automation_store(settings.store_path);
    std::optional<am::AutomationRunSummary> queued;
    store.in_transaction([&] { queued = lease_and_queue(store, settings, definition, occurrence, now_of(*clock)); });
    // Thrown after the transaction has ended; lease_and_queue returns without queueing anything
    // when it gets no lease.
    if (!queued) {
      throw kelvo_base::Error("automation occurrence " + kelvo_base::debug_quote(occurrence.occurrence_key) +
                              " is already leased");
    }
    return std::move(*queued);
  };
  auto leasing = kelvo_base::spawn_blocking(std::move(lease));
  am::AutomationRunSummary run = co_await std::move(leasing);

  auto submitting = submit_queued(runner, std::move(definition), std::move(occurrence), std::move(run));
  Submitted submitted = co_await std::move(submitting);
  auto record = [settings, submitted, clock]() mutable {
    auto store = open_automation_store(settings.store_path);
    store.in_transaction([&] { record_submission(store, submitted, now_of(*clock)); });
  };
  auto recording = kelvo_base::spawn_blocking(std::move(record));
  co_await std::move(recording);
  // The refusal is thrown only after it has been recorded. Thrown earlier, the run would stay
  // "queued" and its lease would block the occurrence until it expired.
  if (submitted.refusal) throw kelvo_base::Error(*submitted.refusal);
  // The summary as it was queued, plus the task id. It is not read back, so the stored row may
  // already show a later state.
  co_return std::move(submitted.run);
}

// Leases up to max_due_per_tick scheduled occurrences, submits them one after the other and
// returns how many the runner accepted. With five leased and one refused the result is 4. Store
// failures are absorbed, so the supervisor loop does not end because of them.
kelvo_base::Task<std::uint64_t> drain_due_automation_runs(AutomationSupervisorConfig config,
                                                          std::shared_ptr<ServerTaskRunner> runner,
                                                          std::shared_ptr<const kelvo_base::Clock> clock) {
  // The due occurrences are leased and queued in one transaction and their
  // outcomes recorded in another: a tick costs two commits, not three per run.
  struct Queued {
    am::AutomationDefinition definition;
    kelvo_automations::model::ScheduledOccurrence occurrence;
    am::AutomationRunSummary run;
  };
  SubmitSettings settings{config.store_path, config.server_id, config.server_role, config.lease_seconds};
  std::vector<Queued> queued;
  try {
    auto lease = [settings, limit = config.max_due_per_tick, clock] {
      auto store = open_automation_store(settings.store_path);
      std::vector<Queued> out;
      store.in_transaction([&] {
        // One clock reading serves the whole batch, so its leases are all counted from the same
        // moment.
        const DateTime now = now_of(*clock);
        for (auto& [definition, occurrence] : store.list_scheduled_occurrences(std::uint64_t{limit})) {
          // Another server may hold one; the others still go.
          if (auto run = lease_and_queue(store, settings, definition, occurrence, now)) {
            // The moves come after lease_and_queue, which reads both values. The run carries its
            // own copies of the automation id and the occurrence key.
            out.push_back(Queued{std::move(definition), std::move(occurrence), std::move(*run)});
          }
        }
      });
      return out;
    };
    auto leasing = kelvo_base::spawn_blocking(std::move(lease));
    queued = co_await std::move(leasing);
  } catch (const std::exception&) {
    co_return 0;  // nothing drained; the next tick tries again
  }
  std::vector<Submitted> outcomes;
  outcomes.reserve(queued.size());
  // The lease transaction is over by now, so a slow submission does not hold the store. A refusal
  // comes back as a value, and the runs after it are still submitted.
  for (auto& item : queued) {
    auto submitting = submit_queued(runner, std::move(item.definition), std::move(item.occurrence), std::move(item.run));
    Submitted outcome = co_await std::move(submitting);
    outcomes.push_back(std::move(outcome));
  }
  // Counted from the runner's answers before anything is recorded, so the number stands even if
  // the recording below fails.
  std::uint64_t submitted = 0;
  for (const auto& outcome : outcomes) submitted += outcome.refusal ? 0 : 1;
  try {
    // The lambda is mutable because record_submission changes the runs it is given. It works on a
    // copy, and those changes do not reach the outer list.
    auto record = [path = config.store_path, outcomes, clock]() mutable {
      auto store = open_automation_store(path);
      store.in_transaction([&] {
        const DateTime now = now_of(*clock);
        for (auto& outcome : outcomes) record_submission(store, outcome, now);
      });
    };
    auto recording = kelvo_base::spawn_blocking(std::move(record));
    co_await std::move(recording);
  } catch (const std::exception&) {
    // The runs stay queued with their tasks running; the workers record them.
  }
  co_return submitted;
}

// One supervisor step: run_due_tick works on the store first, then whatever is scheduled there is
// leased and submitted. The order lets occurrences recorded by this tick go out in the same tick
// and not one period later.
kelvo_base::Task<std::uint64_t> run_supervisor_tick(AutomationSupervisorConfig config,
                                                    std::shared_ptr<ServerTaskRunner> runner,
                                                    std::shared_ptr<const kelvo_base::Clock> clock) {
  try {
    // Takes copies of config and clock, since the originals are moved into the drain afterwards.
    auto tick = [config, clock] {
      auto store = open_automation_store(config.store_path);
      (void)kelvo_automations::supervisor::run_due_tick(store, config, *clock);
    };
    auto ticking = kelvo_base::spawn_blocking(std::move(tick));
    co_await std::move(ticking);
  } catch (const std::exception&) {
    // A broken tick still lets recorded occurrences run.
  }
  auto draining = drain_due_automation_runs(std::move(config), std::move(runner), std::move(clock));
  co_return co_await std::move(draining);
}

// ---------------------------------------------------------------------------
// Supervisor

namespace {

// Ticks at a steady rate measured from due time to due time, so the work done between ticks does
// not stretch the period. It uses the steady clock, so changes to the wall clock do not shift it.
class PeriodTicks final : public TickSource {
 public:
  // Zero is raised to one second. With a period of zero each due time would already have passed,
  // and the loop would run without ever sleeping.
  explicit PeriodTicks(std::uint64_t seconds) : period_(std::chrono::seconds(seconds <= 1 ? 1 : seconds)) {}
  kelvo_base::Task<void> next() override {
    const auto now = std::chrono::steady_clock::now();
    // The first call sets the due time to now and so ends practically at once; waiting for a
    // period starts with the second call.
    if (!due_) {
      due_ = now;
    } else {
      *due_ += period_;
    }
    // Ticks missed during a long tick are taken at once, then the period
    // resumes from now.
    if (*due_ < now) {
      due_ = now;
      co_return;
    }
    co_await kelvo_base::sleep_until(*due_);
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

// Clears the shared flag when the supervisor's coroutine frame goes away, whichever way that
// happens: a stop, a store that does not open or an exception. The status method reports the
// scheduler as enabled only while the supervisor counts as running.
struct RunningFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~RunningFlag() {
    if (flag) flag->store(false);
  }
};

// The supervisor's body. `parts` must hold a runner, a clock and a tick source, as none of them is
// tested for null. Arguments are taken by value because the coroutine outlives the call that
// starts it.
kelvo_base::Task<void> supervisor_loop(SupervisorParts parts, kelvo_base::OneshotReceiver<bool> stop) {
  RunningFlag ended{parts.running};
  try {
    // The store must open; a supervisor without one has nothing to do.
    auto open = [path = parts.config.store_path] { (void)open_automation_store(path); };
    auto opening = kelvo_base::spawn_blocking(std::move(open));
    co_await std::move(opening);
  } catch (const std::exception&) {
    co_return;
  }
  // This tick comes before the first wait on the tick source, so its work does not depend on when
  // that source first fires.
  if (parts.config.run_missed_on_startup) {
    auto ticking = run_supervisor_tick(parts.config, parts.runner, parts.clock);
    (void)co_await std::move(ticking);
  }
  for (;;) {
    // A stop, or its sender dropped; it mostly loses to the next tick.
    kelvo_base::QuietWait stopping(stop.settled_or_cancelled());
    auto next = parts.ticks->next();
    // The stop is raced against the wait for a tick, not against the tick's work. A stop that
    // arrives during a tick is therefore noticed once that tick is done, and a batch being
    // submitted still gets its outcomes recorded.
    auto first = co_await kelvo_base::select(std::move(stopping), std::move(next));
    if (first.index() == 0) co_return;
    auto ticking = run_supervisor_tick(parts.config, parts.runner, parts.clock);
    (void)co_await std::move(ticking);
  }
}

}  // namespace

std::unique_ptr<TickSource> period_ticks(std::uint64_t tick_seconds) {
  return std::make_unique<PeriodTicks>(tick_seconds);
}

// Starts the loop and returns the handle that owns its stop sender; dropping that sender ends the
// loop as well. A disabled configuration returns null, so callers must expect a null handle.
std::unique_ptr<kelvo_automations::supervisor::AutomationSupervisorHandle> start_automation_supervisor(
    kelvo_base::Runtime& loop, SupervisorParts parts) {
  if (!parts.config.enabled) {
    if (parts.running) parts.running->store(false);
    return nullptr;
  }
  if (!parts.running) parts.running = std::make_shared<std::atomic<bool>>(true);
  // Set before the loop is spawned. The loop clears the flag when it ends, which may be very soon
  // if the store does not open; setting it afterwards could overwrite that and show a dead
  // supervisor as running.
  parts.running->store(true);
  auto [tx, rx] = kelvo_base::oneshot<bool>();
  auto task = kelvo_base::spawn(loop, supervisor_loop(std::move(parts), std::move(rx)));
  return std::make_unique<kelvo_automations::supervisor::AutomationSupervisorHandle>(std::move(tx), std::move(task));
}

// ---------------------------------------------------------------------------
// Methods

namespace {

using kelvo_protocol::rpc_code::kInvalidParams;

JsonRpcError unknown_automation(const std::string& id) {
  return JsonRpcError{kInvalidParams, "unknown automation " + kelvo_base::debug_quote(id), std::nullopt};
}

// What a handler needs from the server, copied, so that work on a blocking thread does not reach
// back into it. `store_path` has "~" expanded while `settings.store_path` keeps the configured
// spelling; the handlers open the former.
struct Context {
  fs::path store_path;
  AutomationSupervisorConfig settings;
  fs::path workspace;
};

Context context_of(const AppServer& server) {
  const auto& settings = server.feature_config().automations;
  return Context{resolve_store_path(settings.store_path), settings, server.runtime()->workspace()};
}

// What went wrong with a request, answered once the blocking work is back.
struct Refusal {
  JsonRpcError error;
};

// A project folder as it is stored: a relative one made canonical against
// the server's workspace, an absolute one kept as given (list filters match
// it byte for byte). It must be an existing folder within the allowed roots.
am::AutomationProject checked_project(am::AutomationProject project, const Context& context) {
  fs::path folder(project.cwd);
  if (!project.cwd.empty() && folder.is_relative()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(context.workspace / folder, ec);
    if (!ec) project.cwd = canonical.string();
  }
  std::error_code ec;
  if (project.cwd.empty() || !fs::is_directory(project.cwd, ec)) {
    throw kelvo_base::Error("automation project path does not exist: " + project.cwd);
  }
  if (!project_allowed(project.cwd, context.settings.allowed_project_roots)) {
    throw Refusal{invalid_params("automation project path is outside the allowed project roots: " + project.cwd)};
  }
  return project;
}

// Trimming serves the test only: a text of blanks is refused, but "  daily " passes and is stored
// with its spaces.
void check_text(const std::string& text, std::string_view what) {
  if (kelvo_base::trim(text).empty()) throw Refusal{invalid_params("automation " + std::string(what) + " must not be empty")};
}

// Works out the next occurrence and discards it. The call is made for its exception: a schedule
// that cannot be evaluated fails here, before anything is stored.
void check_schedule(const am::AutomationSchedule& schedule, const DateTime& now) {
  (void)kelvo_automations::schedule::next_after(schedule, now, false);
}

// Runs `work` on the blocking pool and turns its failure into an answer.
template <class F>
kelvo_base::Task<MethodOutcome> answer_blocking(F work) {
  std::optional<MethodOutcome> outcome;
  try {
    auto running = kelvo_base::spawn_blocking(std::move(work));
    outcome = co_await std::move(running);
  } catch (const Refusal& refusal) {
    outcome = refusal.error;
  } catch (const std::exception& e) {
    outcome = internal_error(e);
  }
  co_return std::move(*outcome);
}

kelvo_api::automations::AutomationServerDescriptor server_of(const Context& context) {
  return {context.settings.server_id, context.settings.server_role};
}

// The definition a create or update answered, for its event.
std::optional<am::AutomationDefinition> stored_definition(const MethodOutcome& outcome) {
  const auto* answer = std::get_if<kelvo_base::Json>(&outcome);
  if (!answer) return std::nullopt;
  return kelvo_base::from_json<am::AutomationDefinition>(answer->at("automation"));
}

// Sends the event through the runtime and ignores what emit returns.
kelvo_base::Task<void> publish(const AppServer& server, ev::KelvoEvent event) {
  auto emitting = server.runtime()->emit(std::move(event));
  (void)co_await std::move(emitting);
}

kelvo_base::Task<MethodOutcome> automations_list(AppServer& server, kelvo_protocol::AutomationsListParams params) {
  auto context = context_of(server);
  return answer_blocking([context, params]() -> MethodOutcome {
    auto store = open_automation_store(context.store_path);
    kelvo_protocol::AutomationsListResult result;
    const bool all = params.include_disabled.value_or(false);
    for (auto& stored : store.list_automations()) {
      // Deleted automations are stored as disabled, so this test hides them too, and
      // include_disabled brings them back.
      if (!all && !stored.definition.enabled) continue;
      if (params.project_cwd && stored.definition.project.cwd != *params.project_cwd) continue;
      result.automations.push_back(std::move(stored.definition));
    }
    return result_of(result);
  });
}

kelvo_base::Task<MethodOutcome> automations_runs(AppServer& server, kelvo_protocol::AutomationsRunsParams params) {
  auto context = context_of(server);
  return answer_blocking([context, params]() -> MethodOutcome {
    auto store = open_automation_store(context.store_path);
    kelvo_protocol::AutomationsRunsResult result;
    for (auto& run : store.list_runs(params.automation_id, params.limit)) {
      if (params.state && run.state != *params.state) continue;
      result.runs.push_back(std::move(run));
    }
    return result_of(result);
  });
}

kelvo_base::Task<MethodOutcome> automations_create(AppServer& server, kelvo_protocol::AutomationsCreateParams params) {
  auto context = context_of(server);
  auto clock = kelvo_base::default_clock();
  // The checks run in order, and the first failure is the answer. The store is opened only after
  // all of them have passed, so a refused request does not touch it. The clock is shared with the
  // event published below.
  auto work = [context, params, clock]() -> MethodOutcome {
    check_text(params.name, "name");
    check_text(params.prompt, "prompt");
    const DateTime now = clock->now();
    am::AutomationDefinition definition;
    definition.project = checked_project(params.project, context);
    check_schedule(params.schedule, now);
    definition.id = kelvo_base::new_uuid_v4();
    definition.name = params.name;
    definition.schedule = params.schedule;
    definition.prompt = params.prompt;
    definition.enabled = params.enabled;
    definition.model_provider = params.model_provider;
    definition.model = params.model;
    definition.policy_mode = params.policy_mode;
    definition.catch_up = params.catch_up;
    definition.concurrency = params.concurrency;
    definition.created_by = {context.settings.server_id, am::AutomationClientKind::AppServer};
    definition.created_at = now;
    definition.updated_at = now;
    auto store = open_automation_store(context.store_path);
    // Checked from now: nothing before the creation is ever due.
    store.upsert_automation(definition, now);
    return result_of(kelvo_protocol::AutomationsCreateResult{definition});
  };
  auto answering = answer_blocking(std::move(work));
  auto outcome = co_await std::move(answering);
  if (auto created = stored_definition(outcome)) {
    am::AutomationCreated payload{std::move(*created), server_of(context), clock->now()};
    auto publishing = publish(server, ev::make_event<ev::EventKind::AutomationCreated>(std::move(payload)));
    co_await std::move(publishing);
  }
  co_return outcome;
}

kelvo_base::Task<MethodOutcome> automations_update(AppServer& server, kelvo_protocol::AutomationsUpdateParams params) {
  auto context = context_of(server);
  auto clock = kelvo_base::default_clock();
  auto work = [context, params, clock]() -> MethodOutcome {
    auto store = open_automation_store(context.store_path);
    auto stored = store.get_automation(params.automation_id);
    if (!stored) return unknown_automation(params.automation_id);
    const auto& patch = params.patch;
    am::AutomationDefinition definition = stored->definition;
    const DateTime now = clock->now();
    // Each given field is checked before the single upsert at the end, so a patch with one bad
    // field changes nothing. Fields missing from the patch keep their stored values.
    if (patch.name) check_text(*patch.name, "name");
    if (patch.prompt) check_text(*patch.prompt, "prompt");
    if (patch.project) definition.project = checked_project(*patch.project, context);
    if (patch.schedule) {
      check_schedule(*patch.schedule, now);
      definition.schedule = *patch.schedule;
    }
    if (patch.name) definition.name = *patch.name;
    if (patch.prompt) definition.prompt = *patch.prompt;
    if (patch.enabled) definition.enabled = *patch.enabled;
    if (patch.model_provider) definition.model_provider = patch.model_provider;
    if (patch.model) definition.model = patch.model;
    if (patch.policy_mode) definition.policy_mode = patch.policy_mode;
    if (patch.catch_up) definition.catch_up = *patch.catch_up;
    if (patch.concurrency) definition.concurrency = *patch.concurrency;
    definition.updated_at = now;
    // The schedule is examined afresh from the update on.
    store.upsert_automation(definition, now);
    return result_of(kelvo_protocol::AutomationsUpdateResult{definition});
  };
  auto answering = answer_blocking(std::move(work));
  auto outcome = co_await std::move(answering);
  if (auto updated = stored_definition(outcome)) {
    am::AutomationUpdated payload{std::move(*updated), server_of(context), clock->now()};
    auto publishing = publish(server, ev::make_event<ev::EventKind::AutomationUpdated>(std::move(payload)));
    co_await std::move(publishing);
  }
  co_return outcome;
}

// An unknown id is not an error: it answers deleted=false and publishes nothing. Since the row
// stays, deleting the same automation again finds it, answers true and publishes once more.
kelvo_base::Task<MethodOutcome> automations_delete(AppServer& server, kelvo_protocol::AutomationsDeleteParams params) {
  auto context = context_of(server);
  auto clock = kelvo_base::default_clock();
  auto work = [context, params, clock]() -> MethodOutcome {
    auto store = open_automation_store(context.store_path);
    auto stored = store.get_automation(params.automation_id);
    if (stored) {
      // Soft: the automation and its runs stay readable.
      stored->definition.enabled = false;
      stored->definition.updated_at = clock->now();
      // The old check time is passed back unchanged, unlike in create and update, which start it
      // from now.
      store.upsert_automation(stored->definition, stored->last_checked_at);
    }
    return result_of(kelvo_protocol::AutomationsDeleteResult{params.automation_id, stored.has_value()});
  };
  auto answering = answer_blocking(std::move(work));
  auto outcome = co_await std::move(answering);
  const auto* answer = std::get_if<kelvo_base::Json>(&outcome);
  // The event depends on the answer's own "deleted" field, so an error outcome, which has no JSON
  // value, publishes nothing.
  if (const auto* deleted = answer ? answer->find("deleted") : nullptr; deleted && deleted->is_bool() && deleted->get_bool()) {
    am::AutomationDeleted payload{params.automation_id, server_of(context), clock->now()};
    auto publishing = publish(server, ev::make_event<ev::EventKind::AutomationDeleted>(std::move(payload)));
    co_await std::move(publishing);
  }
  co_return outcome;
}

// Runs an automation at once, outside its schedule, through the same submission path as the
// supervisor. `enabled` is not consulted, so a disabled automation can be started by hand.
kelvo_base::Task<MethodOutcome> automations_run_now(AppServer& server, kelvo_protocol::AutomationsRunNowParams params) {
  auto context = context_of(server);
  auto clock = kelvo_base::default_clock();
  std::optional<am::AutomationDefinition> definition;
  std::optional<MethodOutcome> failure;
  try {
    auto read = [context, id = params.automation_id] {
      auto store = open_automation_store(context.store_path);
      auto stored = store.get_automation(id);
      return stored ? std::optional(std::move(stored->definition)) : std::nullopt;
    };
    auto reading = kelvo_base::spawn_blocking(std::move(read));
    definition = co_await std::move(reading);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (!definition) co_return unknown_automation(params.automation_id);
  // Changes only this call's copy; the stored automation keeps its own prompt for later runs.
  if (params.prompt_override) definition->prompt = *params.prompt_override;

  kelvo_automations::model::ScheduledOccurrence occurrence;
  occurrence.automation_id = definition->id;
  occurrence.scheduled_for = clock->now();
  // The key is derived from the id and the moment of the call, and the lease is taken on it. No
  // row exists for it yet, which is why lease_and_queue records one.
  occurrence.occurrence_key = kelvo_automations::schedule::occurrence_key(definition->id, occurrence.scheduled_for);
  occurrence.action = kelvo_automations::model::Run{};
  SubmitSettings settings{context.store_path, context.settings.server_id, context.settings.server_role,
                          context.settings.lease_seconds};
  std::optional<am::AutomationRunSummary> run;
  try {
    // An occurrence that is already leased and a refusal by the runner both arrive here as
    // exceptions and are answered as -32000.
    auto submitting = submit_automation_run(std::move(settings), server.tasks(), std::move(*definition),
                                            std::move(occurrence), clock);
    run = co_await std::move(submitting);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::AutomationsRunNowResult{std::move(*run)});
}

// These states are final for cancelRun. Queued and running runs can still be cancelled, and a
// newly added end state has to be listed here to keep its outcome.
bool is_finished(am::AutomationRunState state) {
  using S = am::AutomationRunState;
  return state == S::Completed || state == S::Failed || state == S::Skipped || state == S::Cancelled;
}

// Cancels in three steps: the task, then the turn it may have started, then the stored run.
// Failures in the first two do not stop the third. An unknown or finished run answers false and is
// left untouched.
kelvo_base::Task<MethodOutcome> automations_cancel_run(AppServer& server,
                                                       kelvo_protocol::AutomationsCancelRunParams params) {
  auto context = context_of(server);
  auto clock = kelvo_base::default_clock();
  std::optional<am::AutomationRunSummary> run;
  std::optional<MethodOutcome> failure;
  try {
    auto read = [context, id = params.run_id] { return open_automation_store(context.store_path).get_run(id); };
    auto reading = kelvo_base::spawn_blocking(std::move(read));
    run = co_await std::move(reading);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // A run that has ended keeps its outcome.
  if (!run || is_finished(run->state)) {
    co_return result_of(kelvo_protocol::AutomationsCancelRunResult{params.run_id, false});
  }
  // A run that has no task id yet has nothing to stop, so it counts as cancelled. Otherwise the
  // answer reports what the runner said about the task, while the run itself is stored as
  // cancelled in both cases.
  bool cancelled = true;
  if (run->task_id) {
    try {
      auto cancelling = server.tasks()->cancel(*run->task_id, params.reason);
      cancelled = co_await std::move(cancelling);
    } catch (const std::exception&) {
      cancelled = false;
    }
  }
  // Stopping the task alone would leave its turn running.
  if (run->thread_id && run->turn_id) {
    try {
      auto interrupting = server.runtime()->interrupt_turn(*run->thread_id, *run->turn_id);
      co_await std::move(interrupting);
    } catch (const std::exception&) {
      // the turn may have ended meanwhile; the run is cancelled either way
    }
  }
  try {
    auto cancel = [context, clock, run = *run]() mutable {
      auto store = open_automation_store(context.store_path);
      const DateTime now = clock->now();
      run.state = am::AutomationRunState::Cancelled;
      run.finished_at = now;
      // The run is written before its lease is released, so the occurrence does not come free
      // while its run still looks active. The inner try keeps a failed release from turning a
      // stored cancellation into an error.
      store.upsert_run(run, now);
      try {
        store.release_lease(run.run_id);
      } catch (const std::exception&) {
        // a lease left behind expires on its own
      }
    };
    auto cancelling = kelvo_base::spawn_blocking(std::move(cancel));
    co_await std::move(cancelling);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::AutomationsCancelRunResult{params.run_id, cancelled});
}

kelvo_base::Task<MethodOutcome> automations_status(AppServer& server) {
  auto context = context_of(server);
  kelvo_protocol::AutomationsStatusResult result;
  // Both must hold: the configuration asks for the scheduler and its loop is still alive. With
  // enabled=false and read_api_when_disabled=true the scheduler shows as off and the read API as
  // on.
  result.scheduler_enabled = context.settings.enabled && server.automation_supervisor_running();
  result.read_api_enabled = context.settings.enabled || context.settings.read_api_when_disabled;
  result.server_id = context.settings.server_id;
  result.server_role = context.settings.server_role;
  result.store_path = context.store_path.string();
  try {
    auto count = [path = context.store_path] {
      auto store = open_automation_store(path);
      using S = am::AutomationRunState;
      // The order here must match the indices read below: active runs, due occurrences, leases.
      // Because the counts come back together, a failure in one leaves all three unset.
      return std::array<std::uint64_t, 3>{store.count_runs_by_states({S::Queued, S::Running}),
                                          store.count_occurrences_by_state("scheduled"), store.count_leases()};
    };
    auto counting = kelvo_base::spawn_blocking(std::move(count));
    auto counts = co_await std::move(counting);
    result.active_runs = counts[0];
    result.due_count = counts[1];
    result.leased_count = counts[2];
  } catch (const std::exception&) {
    // Status never fails: an unreadable store counts nothing.
  }
  co_return result_of(result);
}

}  // namespace

void register_automation_methods(RpcRouter& router) {
  // This entry and "automations/status" use registration helpers of their own; the other methods
  // are registered as typed functions. The strings are the names clients call, so renaming a
  // handler must leave them as they are.
  register_default_function<kelvo_protocol::AutomationsListParams>(router, "automations/list", &automations_list);
  register_typed_function<kelvo_protocol::AutomationsCreateParams>(router, "automations/create", &automations_create);
  register_typed_function<kelvo_protocol::AutomationsUpdateParams>(router, "automations/update", &automations_update);
  register_typed_function<kelvo_protocol::AutomationsDeleteParams>(router, "automations/delete", &automations_delete);
  register_typed_function<kelvo_protocol::AutomationsRunNowParams>(router, "automations/runNow", &automations_run_now);
  register_typed_function<kelvo_protocol::AutomationsRunsParams>(router, "automations/runs", &automations_runs);
  register_typed_function<kelvo_protocol::AutomationsCancelRunParams>(router, "automations/cancelRun",
                                                                      &automations_cancel_run);
  register_no_params_function(router, "automations/status", &automations_status);
}

}  // namespace kelvo_app_server::automations
