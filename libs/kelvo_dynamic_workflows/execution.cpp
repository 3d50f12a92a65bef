/*
 * Drives one workflow run from its queued record to a completed, stopped or failed end. spawn_run
 * starts a coroutine that walks the phases in order, runs each phase's agents up to the
 * concurrency limit, and renders the final report from their results. Progress lives in one
 * snapshot behind an async mutex: a step changes it under the lock, takes a copy and publishes the
 * matching event from that copy. Agent tasks hand their outcomes back over a channel and then wake
 * the notifier that resume and stop also use. Results of completed agents go to the store, where a
 * later lookup with the same run id and cache key finds them.
 */
#include "kelvo_dynamic_workflows/execution.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/join_set.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_dynamic_workflows::execution {

namespace {

namespace wf = kelvo_api::dynamic_workflows;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentResult;
using kelvo_base::DateTime;
using Results = std::vector<std::pair<std::string, SubagentResult>>;

std::string_view exit_reason_name(SubagentExitReason reason) {
  switch (reason) {
    case SubagentExitReason::Completed: return "Completed";
    case SubagentExitReason::MaxTurns: return "MaxTurns";
    case SubagentExitReason::Timeout: return "Timeout";
    case SubagentExitReason::Cancelled: return "Cancelled";
    case SubagentExitReason::Failed: return "Failed";
  }
  // Reached only for a value outside the enumerators above, which then reads as a failure.
  return "Failed";
}

// Fills the fields the run events share. P needs members of these names, and the caller adds
// whatever is specific to its event. The ids come from a copy of the run, so no lock is needed
// here.
template <typename P>
P payload_for(const wf::WorkflowRun& run) {
  P payload;
  payload.run_id = run.run_id;
  payload.thread_id = run.thread_id;
  payload.turn_id = run.turn_id;
  payload.timestamp = DateTime::now_utc();
  return payload;
}

// Tells an aborted run from a broken one, so that run_to_completion records a failure for the
// second kind only. The pointer must not be null, since it is rethrown to find its type. A
// system_error counts only with the code operation_aborted; a connection reset, for example, is a
// real failure.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const kelvo_base::TaskAborted&) {
    return true;
  } catch (...) {
    // any other failure is a real one, not a cancellation
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // not a std::exception: it carries no text
    return "unknown error";
  }
}

// An agent task's report to its phase: the outcome, or the failure of the
// task itself.
struct Finished {
  AgentOutcome outcome;
  std::exception_ptr task_failure;
};

// Runs one agent and always reports exactly once unless it is destroyed while suspended. An
// exception is carried in the report rather than thrown, because the phase waits on the channel
// and not on this task.
kelvo_base::Task<void> agent_task(plan::PlannedAgent agent, std::shared_ptr<const WorkflowAgentExecutor> executor,
                                  std::shared_ptr<SharedRunSnapshot> shared,
                                  std::shared_ptr<WorkflowRunControl> control,
                                  kelvo_base::UnboundedSender<Finished> done) {
  Finished finished;
  // Copied before the agent is moved into the call below, which leaves it without a usable id.
  finished.outcome.agent_id = agent.agent_id;
  try {
    auto call = execute_planned_agent(std::move(agent), std::move(executor), std::move(shared), control->stop_requested);
    finished.outcome = co_await std::move(call);
  } catch (...) {
    finished.task_failure = std::current_exception();
  }
  done.send(std::move(finished));  // the phase may be gone already
  // The report must be in the channel before the wake-up. In the other order the phase could wake,
  // find the channel empty and go back to sleep with the report still to come.
  control->resume.notify_waiters();
}

// Holds everything a single run needs for as long as its coroutines are suspended. The member
// coroutines keep a plain this pointer, so the object must outlive them; run_task sees to that.
class RunTask {
 public:
  RunTask(WorkflowRunner runner, std::shared_ptr<SharedRunSnapshot> shared,
          std::shared_ptr<WorkflowRunControl> control, SharedPlannedAgents planned, WorkflowExecution execution)
      : runner_(std::move(runner)),
        shared_(std::move(shared)),
        control_(std::move(control)),
        planned_(std::move(planned)),
        execution_(std::move(execution)) {}

  kelvo_base::Task<WorkflowRunSnapshot> run_to_completion() {
    // The exception is kept and handled after the catch block, because C++ does not allow co_await
    // inside a handler. Once recorded, it is rethrown so that whoever joins the run sees it too.
    std::exception_ptr failure;
    try {
      auto body = run_body();
      co_await std::move(body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancelled run is not marked failed here; the cancellation just travels on to the joiner.
      if (!is_cancellation(failure)) {
        auto recording = record_failed(describe(failure));
        co_await std::move(recording);
      }
      std::rethrow_exception(failure);
    }
    auto locking = shared_->mutex.lock();
    auto guard = co_await std::move(locking);
    co_return shared_->snapshot;
  }

 private:
  // Applies the change under the lock and returns a copy of the run as it stands afterwards, so
  // callers can publish without holding the lock. An empty change makes this a consistent read.
  // The change must not lock the same mutex, as it is already held.
  kelvo_base::Task<wf::WorkflowRun> update_run(std::function<void(WorkflowRunSnapshot&)> change) {
    auto locking = shared_->mutex.lock();
    auto guard = co_await std::move(locking);
    change(shared_->snapshot);
    co_return shared_->snapshot.run;
  }

  void publish(kelvo_api::events::KelvoEvent event) { emit(runner_.events, std::move(event)); }

  kelvo_base::Task<void> run_body() {
    auto starting = update_run([](WorkflowRunSnapshot& s) {
      const DateTime now = DateTime::now_utc();
      s.run.status = wf::WorkflowRunStatus::Running;
      s.run.started_at = now;
      s.run.updated_at = now;
    });
    wf::WorkflowRun run = co_await std::move(starting);
    auto queued = payload_for<wf::WorkflowRunQueued>(run);
    // The snapshot already says Running by now, so the status is set by hand to let listeners see
    // Queued first and then Running.
    queued.status = wf::WorkflowRunStatus::Queued;
    publish(make_event<EventKind::WorkflowRunQueued>(std::move(queued)));
    auto started = payload_for<wf::WorkflowRunStarted>(run);
    started.status = wf::WorkflowRunStatus::Running;
    publish(make_event<EventKind::WorkflowRunStarted>(std::move(started)));

    // This records and announces the pause but does not wait. The waiting happens in
    // wait_if_paused_or_stopped before the first phase, so the checkpoints below are still stored
    // while the run is paused.
    if (control_->paused.load(std::memory_order_acquire)) {
      auto pausing = update_run([](WorkflowRunSnapshot& s) {
        s.run.status = wf::WorkflowRunStatus::Paused;
        s.run.updated_at = DateTime::now_utc();
      });
      run = co_await std::move(pausing);
      auto paused = payload_for<wf::WorkflowRunPaused>(run);
      paused.reason = "started paused";
      publish(make_event<EventKind::WorkflowRunPaused>(std::move(paused)));
    }

    for (const store::WorkflowCheckpoint& checkpoint : execution_.checkpoints) {
      auto reading = update_run([](WorkflowRunSnapshot&) {});
      run = co_await std::move(reading);
      // The store is used off the coroutine's executor because its calls block. The append is
      // awaited before the event goes out, so an announced checkpoint has been appended, and a
      // throwing append ends the run as failed.
      auto appending = kelvo_base::spawn_blocking(
          [store = runner_.store, run_id = run.run_id, checkpoint] { store.append_checkpoint(run_id, checkpoint); });
      co_await std::move(appending);
      auto recorded = payload_for<wf::WorkflowCheckpointRecorded>(run);
      recorded.key = checkpoint.key;
      recorded.byte_count = checkpoint.byte_count;
      publish(make_event<EventKind::WorkflowCheckpointRecorded>(std::move(recorded)));
    }

    auto reading = update_run([](WorkflowRunSnapshot&) {});
    // A copy, so that the loop can suspend and update_phase can change the live phases without
    // disturbing the iteration.
    const std::vector<wf::WorkflowPhase> phases = (co_await std::move(reading)).phases;
    Results results;
    bool stopped = false;
    for (const wf::WorkflowPhase& phase : phases) {
      auto waiting = wait_if_paused_or_stopped();
      // When this gives true, the run has already been marked stopped, which is why the check
      // after the loop can simply return.
      if (co_await std::move(waiting)) {
        stopped = true;
        break;
      }
      auto phase_start = update_phase(phase.phase_id, wf::WorkflowPhaseStatus::Running);
      if (auto copy = co_await std::move(phase_start)) {
        auto event = payload_for<wf::WorkflowPhaseStarted>(copy->first);
        event.phase = std::move(copy->second);
        publish(make_event<EventKind::WorkflowPhaseStarted>(std::move(event)));
      }
      auto agents = run_phase_agents(phase.phase_id);
      // Phases do not overlap: this returns once the phase's agents have reported or a stop has
      // cut it short.
      Results phase_results = co_await std::move(agents);
      for (auto& entry : phase_results) results.push_back(std::move(entry));
      auto phase_end = update_phase(phase.phase_id, wf::WorkflowPhaseStatus::Completed);
      if (auto copy = co_await std::move(phase_end)) {
        auto event = payload_for<wf::WorkflowPhaseCompleted>(copy->first);
        event.phase = std::move(copy->second);
        publish(make_event<EventKind::WorkflowPhaseCompleted>(std::move(event)));
      }
    }
    if (stopped) co_return;
    if (control_->is_stop_requested()) {
      // A stop that came after the last agent finished still ends the run
      // stopped, never left running.
      auto stopping = mark_run_stopped(shared_, runner_.events, "stopped");
      co_await std::move(stopping);
      co_return;
    }

    // Results are in the order they were recorded, phase by phase, and include those of failed
    // agents. Within a phase a quick agent can therefore come before one that was started earlier.
    std::string report = plan::render_final_report(execution_.report, results);
    auto completing = update_run([&report](WorkflowRunSnapshot& s) {
      const DateTime now = DateTime::now_utc();
      s.run.status = wf::WorkflowRunStatus::Completed;
      s.run.completed_at = now;
      s.run.updated_at = now;
      s.final_report = report;
      // Comes after the status and times are set, so the summary is derived from the run in its
      // completed form.
      s.run.summary = plan::summary_for_run(s.run, report);
    });
    run = co_await std::move(completing);
    const wf::WorkflowRunSummary summary = run.summary.value_or(wf::WorkflowRunSummary{});
    auto output = payload_for<wf::WorkflowOutputRecorded>(run);
    output.output = summary.report_preview.value_or("");
    output.truncated = false;
    publish(make_event<EventKind::WorkflowOutputRecorded>(std::move(output)));
    auto completed = payload_for<wf::WorkflowRunCompleted>(run);
    completed.summary = summary;
    publish(make_event<EventKind::WorkflowRunCompleted>(std::move(completed)));
  }

  // The run and the phase's copy after the change, or none when the run has
  // no phase of that id.
  kelvo_base::Task<std::optional<std::pair<wf::WorkflowRun, wf::WorkflowPhase>>> update_phase(
      std::string phase_id, wf::WorkflowPhaseStatus status) {
    // The guard lives until the coroutine returns, so the change and both copies belong to the
    // same state.
    auto locking = shared_->mutex.lock();
    auto guard = co_await std::move(locking);
    wf::WorkflowRun& run = shared_->snapshot.run;
    for (wf::WorkflowPhase& phase : run.phases) {
      if (phase.phase_id != phase_id) continue;
      // Running stamps the start time below; any other status stamps the completion time.
      phase.status = status;
      (status == wf::WorkflowPhaseStatus::Running ? phase.started_at : phase.completed_at) = DateTime::now_utc();
      co_return std::make_pair(run, phase);
    }
    co_return std::nullopt;
  }

  // Gives true when the run must end, after marking it stopped, and false when work may go on.
  // While paused it suspends here.
  kelvo_base::Task<bool> wait_if_paused_or_stopped() {
    while (true) {
      // Taken before the flags are read, so a resume in between is not missed.
      auto woken = control_->resume.notified();
      const bool paused = control_->paused.load(std::memory_order_acquire);
      // Stop is checked before pause, so a paused run can be stopped without being resumed first.
      if (control_->is_stop_requested()) {
        auto stopping = mark_run_stopped(shared_, runner_.events, "stopped");
        co_await std::move(stopping);
        co_return true;
      }
      if (!paused) co_return false;
      // A wake-up does not prove a resume, since finishing agents notify the same object. The loop
      // therefore reads the flags again.
      co_await std::move(woken);
    }
  }

  // Runs the agents of one phase and returns their results. It alternates between filling free
  // slots from the queue and taking one report. After a stop it returns what was recorded so far.
  kelvo_base::Task<Results> run_phase_agents(std::string phase_id) {
    auto reading = update_run([](WorkflowRunSnapshot&) {});
    const std::uint32_t configured = (co_await std::move(reading)).limits.max_concurrent_agents;
    // At least one slot is needed: 0 and 1 both give 1, while 8 stays 8. With a limit of 0 no
    // agent would start, running would stay 0 and the phase would return at once with its queue
    // untouched.
    const std::size_t limit = configured <= 1 ? 1 : configured;
    std::deque<plan::PlannedAgent> queue;
    for (const auto& [agent_id, agent] : *planned_) {
      if (agent.phase_id == phase_id) queue.push_back(agent);
    }
    auto [done_tx, done_rx] = kelvo_base::unbounded_channel<Finished>();
    kelvo_base::JoinSet<> tasks;
    // Counts agents started whose report has not been taken yet. A task that has finished still
    // holds its slot until its report is received.
    std::size_t running = 0;
    Results results;
    while (true) {
      // With a limit of 2 and three uncached agents, two start and the third stays queued until a
      // report brings running down to 1.
      while (running < limit && !queue.empty()) {
        // Checked before each agent, so a pause holds back new ones while those already running
        // carry on. Their reports wait in the channel until the resume.
        auto waiting = wait_if_paused_or_stopped();
        if (co_await std::move(waiting)) {
          tasks.abort_all();
          co_return results;
        }
        plan::PlannedAgent agent = std::move(queue.front());
        queue.pop_front();
        auto run_reading = update_run([](WorkflowRunSnapshot&) {});
        const std::string run_id = (co_await std::move(run_reading)).run_id;
        auto lookup = kelvo_base::spawn_blocking(
            [store = runner_.store, run_id, key = agent.cache_key] { return store.find_agent_result(run_id, key); });
        std::optional<store::WorkflowCachedAgentResult> cached = co_await std::move(lookup);
        // A stored result replaces the execution. The agent takes no slot and goes straight to
        // completed, so a phase whose agents are all cached finishes within this inner loop.
        if (cached) {
          auto marking = mark_agent_completed(shared_, runner_.events, agent.agent_id, cached->result, true);
          co_await std::move(marking);
          results.emplace_back(agent.agent_id, std::move(cached->result));
          continue;
        }
        // Awaited before the task is spawned, so the agent's started event precedes its completed
        // or failed one.
        auto starting = start_agent(agent.agent_id);
        co_await std::move(starting);
        auto body = agent_task(std::move(agent), runner_.executor, shared_, control_, done_tx);
        // The agent task runs on the executor of the run itself. Adding it to the set is what lets
        // a stop abort it.
        tasks.add(kelvo_base::spawn(co_await boost::asio::this_coro::executor, std::move(body)));
        ++running;
      }
      // As the limit is at least 1, the filling loop can end with nothing running only when the
      // queue is empty, so the phase is done. This also covers a phase without agents.
      if (running == 0) co_return results;
      // Agents report on the channel and then wake the run's notifier, which
      // a stop wakes too: a stop ends the phase at once instead of waiting
      // for an agent that may not heed its cancel flag.
      auto woken = control_->resume.notified();
      // The wake-up is registered before this look at the channel. A report sent just after an
      // empty look still wakes the wait below.
      std::optional<Finished> finished = done_rx.try_recv();
      if (!finished) {
        // Looked at here when no report is waiting; a report already in the channel is recorded
        // first.
        if (control_->is_stop_requested()) {
          tasks.abort_all();
          auto stopping = mark_run_stopped(shared_, runner_.events, "stopped");
          co_await std::move(stopping);
          co_return results;
        }
        co_await std::move(woken);
        continue;
      }
      --running;
      // Rethrows if the task itself broke, which leaves the phase and ends the whole run. An agent
      // that merely failed is recorded and the phase goes on.
      auto recording = record_agent_result(std::move(*finished), results);
      co_await std::move(recording);
      if (control_->is_stop_requested()) {
        tasks.abort_all();
        auto stopping = mark_run_stopped(shared_, runner_.events, "stopped");
        co_await std::move(stopping);
        co_return results;
      }
    }
  }

  kelvo_base::Task<void> start_agent(std::string agent_id) {
    // Filled under the lock and used after it is released, so publishing does not hold up others
    // that need the snapshot. It stays empty for an unknown id, and then no event is sent.
    std::optional<std::pair<wf::WorkflowRun, wf::WorkflowAgentRun>> copy;
    {
      auto locking = shared_->mutex.lock();
      auto guard = co_await std::move(locking);
      wf::WorkflowRun& run = shared_->snapshot.run;
      for (wf::WorkflowAgentRun& agent : run.agents) {
        if (agent.agent_id != agent_id) continue;
        agent.status = wf::WorkflowAgentStatus::Running;
        agent.started_at = DateTime::now_utc();
        // Copied after the two changes, so the event shows the agent as running with its start
        // time.
        copy.emplace(run, agent);
        break;
      }
    }
    if (!copy) co_return;
    auto event = payload_for<wf::WorkflowAgentStarted>(copy->first);
    event.agent = std::move(copy->second);
    publish(make_event<EventKind::WorkflowAgentStarted>(std::move(event)));
  }

  // Turns one report into a snapshot change, an event and an entry in results. It takes one of
  // three paths: no result, a result that did not complete, or a completed one. The first two mark
  // the agent failed without failing the run.
  kelvo_base::Task<void> record_agent_result(Finished finished, Results& results) {
    if (finished.task_failure) std::rethrow_exception(finished.task_failure);
    AgentOutcome& outcome = finished.outcome;
    if (!outcome.result) {
      // The executor gave no result, so one is made up from the error text. The agent then still
      // has an entry for the final report, with its own id in place of the turn id.
      SubagentResult substitute;
      substitute.thread_id = "unknown";
      substitute.turn_id = outcome.agent_id;
      substitute.agent_type = "unknown";
      substitute.final_message = outcome.error;
      substitute.transcript = kelvo_base::Json::array();
      substitute.metadata = kelvo_base::Json::object();
      substitute.exit_reason = SubagentExitReason::Failed;
      auto marking = mark_agent_failed(shared_, runner_.events, outcome.agent_id, substitute, outcome.error);
      co_await std::move(marking);
      results.emplace_back(outcome.agent_id, std::move(substitute));
      co_return;
    }
    SubagentResult& result = *outcome.result;
    if (result.exit_reason != SubagentExitReason::Completed) {
      // For example, a result that ended with Timeout gives "subagent exited with Timeout". The
      // result is kept for the report but not stored, so a later lookup does not return a failure
      // as a cached success.
      std::string message = "subagent exited with " + std::string(exit_reason_name(result.exit_reason));
      auto marking = mark_agent_failed(shared_, runner_.events, outcome.agent_id, result, std::move(message));
      co_await std::move(marking);
      results.emplace_back(outcome.agent_id, std::move(result));
      co_return;
    }
    if (auto found = planned_->find(outcome.agent_id); found != planned_->end()) {
      auto reading = update_run([](WorkflowRunSnapshot&) {});
      const std::string run_id = (co_await std::move(reading)).run_id;
      // Saved under the key that run_phase_agents looks up before it starts an agent; the two must
      // stay the same for reuse to work.
      store::WorkflowCachedAgentResult cached{found->second.cache_key, result, DateTime::now_utc()};
      auto appending = kelvo_base::spawn_blocking(
          [store = runner_.store, run_id, cached = std::move(cached)] { store.append_agent_result(run_id, cached); });
      // Stored before the agent is marked completed, so a store failure cannot leave an agent
      // shown as completed with its result unsaved. The exception fails the run instead.
      co_await std::move(appending);
    }
    // The last argument is false for a fresh result; the cache path in run_phase_agents passes
    // true.
    auto marking = mark_agent_completed(shared_, runner_.events, outcome.agent_id, result, false);
    co_await std::move(marking);
    results.emplace_back(outcome.agent_id, std::move(result));
  }

  kelvo_base::Task<void> record_failed(std::string error) {
    auto failing = update_run([&error](WorkflowRunSnapshot& s) {
      // Relies on the order of the enumerators: Completed and those after it count as final, so an
      // end already recorded is not overwritten by a late error.
      if (s.run.status >= wf::WorkflowRunStatus::Completed) return;
      const DateTime now = DateTime::now_utc();
      s.run.status = wf::WorkflowRunStatus::Failed;
      s.run.error = error;
      s.run.completed_at = now;
      s.run.updated_at = now;
    });
    const wf::WorkflowRun run = co_await std::move(failing);
    // The change was skipped because the run had already ended another way, so no failure is
    // announced.
    if (run.status != wf::WorkflowRunStatus::Failed) co_return;
    auto event = payload_for<wf::WorkflowRunFailed>(run);
    event.error = std::move(error);
    publish(make_event<EventKind::WorkflowRunFailed>(std::move(event)));
  }

  WorkflowRunner runner_;
  std::shared_ptr<SharedRunSnapshot> shared_;
  std::shared_ptr<WorkflowRunControl> control_;
  SharedPlannedAgents planned_;
  WorkflowExecution execution_;
};

// The coroutine frame holds its shared_ptr parameter, which keeps the RunTask alive until
// run_to_completion has finished, even though spawn_run gave up its own pointer.
kelvo_base::Task<WorkflowRunSnapshot> run_task(std::shared_ptr<RunTask> task) {
  auto body = task->run_to_completion();
  co_return co_await std::move(body);
}

}  // namespace

WorkflowRunner::WorkflowRunner(std::shared_ptr<const WorkflowAgentExecutor> executor_in,
                               std::filesystem::path store_root, script::WorkflowScriptRuntime runtime)
    : store(std::move(store_root)),
      executor(std::move(executor_in)),
      events(kWorkflowEventCapacity),
      script_runtime(std::move(runtime)) {}

// Builds the run as it looks before anything executes: queued, with its phases and one entry per
// planned agent. RunTask later finds phases and agents in it by id, so an id missing here gets no
// status change and no start event.
wf::WorkflowRun initial_run(const WorkflowRunRequest& request, const WorkflowExecution& execution,
                            const plan::PlannedAgents& planned) {
  const DateTime now = DateTime::now_utc();
  wf::WorkflowRun run;
  run.run_id = request.run_id;
  run.thread_id = request.thread_id;
  run.turn_id = request.turn_id;
  run.approval = request.approval;
  run.script = request.script;
  run.status = wf::WorkflowRunStatus::Queued;
  run.limits = execution.definition.limits;
  run.phases = plan::phases_for_execution(execution);
  for (const auto& [agent_id, agent] : planned) run.agents.push_back(agent.agent_run);
  run.created_at = now;
  run.updated_at = now;
  return run;
}

// Starts the run on the given executor, which its agent tasks then share. The handle yields the
// final snapshot, or the exception that ended the run.
kelvo_base::JoinHandle<WorkflowRunSnapshot> spawn_run(const kelvo_base::Executor& on, WorkflowRunner runner,
                                                      std::shared_ptr<SharedRunSnapshot> shared,
                                                      std::shared_ptr<WorkflowRunControl> control,
                                                      SharedPlannedAgents planned, WorkflowExecution execution) {
  auto task = std::make_shared<RunTask>(std::move(runner), std::move(shared), std::move(control), std::move(planned),
                                        std::move(execution));
  return kelvo_base::spawn(on, run_task(std::move(task)));
}

// The same, for callers that leave the choice of executor to kelvo_base::spawn.
kelvo_base::JoinHandle<WorkflowRunSnapshot> spawn_run(WorkflowRunner runner, std::shared_ptr<SharedRunSnapshot> shared,
                                                      std::shared_ptr<WorkflowRunControl> control,
                                                      SharedPlannedAgents planned, WorkflowExecution execution) {
  auto task = std::make_shared<RunTask>(std::move(runner), std::move(shared), std::move(control), std::move(planned),
                                        std::move(execution));
  return kelvo_base::spawn(run_task(std::move(task)));
}

// Calls the executor for one agent and turns a std::exception into an outcome with an error text
// and no result. Cancellations and exceptions of other types are passed on, and agent_task carries
// them to the phase.
kelvo_base::Task<AgentOutcome> execute_planned_agent(plan::PlannedAgent agent,
                                                     std::shared_ptr<const WorkflowAgentExecutor> executor,
                                                     std::shared_ptr<SharedRunSnapshot> shared,
                                                     executor::StopFlag stop) {
  WorkflowAgentExecutionContext context;
  {
    // The lock covers just the copying of the ids. Held across the executor call, it would block
    // every snapshot update until the agent finished.
    auto locking = shared->mutex.lock();
    auto guard = co_await std::move(locking);
    context.run_id = shared->snapshot.run.run_id;
    context.thread_id = shared->snapshot.run.thread_id;
    context.turn_id = shared->snapshot.run.turn_id;
  }
  context.phase_id = agent.phase_id;
  context.agent_id = agent.agent_id;
  context.cancel = std::move(stop);
  AgentOutcome outcome;
  // Set before the agent is moved into the executor, so a failed outcome still names its agent.
  outcome.agent_id = agent.agent_id;
  std::exception_ptr failure;
  try {
    auto call = executor->execute_agent(std::move(context), std::move(agent));
    outcome.result = co_await std::move(call);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    outcome.error = e.what();
  }
  // A cancellation of this task is not the executor's failure.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  co_return outcome;
}

// Returns a copy taken under the lock, so the caller sees one consistent moment and can keep it
// while the run goes on.
kelvo_base::Task<WorkflowRunSnapshot> WorkflowRunHandle::snapshot() const {
  auto locking = shared->mutex.lock();
  auto guard = co_await std::move(locking);
  co_return shared->snapshot;
}

}  // namespace kelvo_dynamic_workflows::execution
