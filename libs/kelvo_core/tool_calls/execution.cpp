/*
 * Runs a tool call that has already been authorized and turns its outcome into a transcript record
 * plus the events that describe it. The call first gets its workspace, then its locks, remaining
 * deadline, remote lease and version-control baseline, and only then starts; the lease is given
 * back before the locks go. The one result value passes through each later step in turn: user
 * input, hooks, metadata events, observed changes, output formatting, persistence. Refusals to
 * bind a workspace end early as an error record, while failures found after that become error
 * results and take the same path as a success.
 */
#include <exception>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/hunks.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_api/runner_failure.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_api/task_ledger.hpp"
#include "kelvo_api/tool_call_mode.hpp"
#include "kelvo_api/tool_display.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/tool_calls/change_baseline.hpp"
#include "kelvo_core/tool_calls/emit_payload.hpp"
#include "kelvo_core/tool_calls/output_limits.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/result_handlers.hpp"
#include "kelvo_core/tool_calls/results.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_api::tools::ToolExecutionMode;
using kelvo_api::tools::ToolResult;
using kelvo_api::transcript::ToolResultRecord;
using kelvo_base::DateTime;
using kelvo_base::Json;

namespace {

// The timeout message in release_workspace_lease spells out this value as text, so change both
// together.
constexpr std::chrono::milliseconds kLeaseReleaseWait{60000};

// Reads a JSON value as T; none when it does not read.
template <typename T>
std::optional<T> try_read(const Json& value) {
  // A value of the wrong shape costs only the events built from it: callers skip that block and
  // the tool's result stands.
  try {
    return kelvo_base::from_json<T>(value);
  } catch (const std::exception&) {
    // none, as said above
    return std::nullopt;
  }
}

std::string_view artifact_kind_name(kelvo_api::artifacts::ContextArtifactKind kind) {
  using K = kelvo_api::artifacts::ContextArtifactKind;
  // There is no default case, so the return after the switch answers only for a value outside the
  // listed kinds.
  switch (kind) {
    case K::ToolOutput: return "tool_output";
    case K::CommandStdout: return "command_stdout";
    case K::CommandStderr: return "command_stderr";
    case K::TerminalTranscript: return "terminal_transcript";
    case K::ChatHistory: return "chat_history";
    case K::CompactionSource: return "compaction_source";
    case K::ContextProviderDump: return "context_provider_dump";
  }
  return "tool_output";
}

// The call as the tool is handed it: its arguments taken, not copied, when no
// one else holds the call (they may be tens of megabytes). Done once, when
// the tool runs; the id and name stay for what follows.
kelvo_api::tools::ToolCall handed_to_tool(const AuthorizedToolCall& authorized) {
  kelvo_api::tools::ToolCall& call = *authorized.call;
  // With another holder, moving would empty arguments that the holder may still read, so the tool
  // gets a copy. With a count of 1 the arguments leave the call for good, and code that runs after
  // the tool must not read them from it.
  if (authorized.call.use_count() != 1) return call;
  kelvo_api::tools::ToolCall handed;
  handed.id = call.id;
  handed.name = call.name;
  handed.arguments = std::move(call.arguments);
  handed.raw_arguments = std::move(call.raw_arguments);
  handed.thread_id = call.thread_id;
  handed.turn_id = call.turn_id;
  return handed;
}

// The runtime's event-tool and agent-control handlers, or the tool itself.
kelvo_base::Task<ToolResult> run_tool(RoutingHost& host, const AuthorizedToolCall& authorized) {
  const auto& call = *authorized.call;
  // These two kinds never reach the executor. Their handlers sit outside the try block, so an
  // exception from them goes to the caller instead of becoming an error result.
  if (is_thread_event_tool(call.name)) {
    co_return co_await host.execute_event_tool(authorized.thread_id, call.id, call.name, call.arguments);
  }
  if (is_agent_control_tool(call.name)) {
    co_return co_await host.execute_agent_control_tool(authorized.thread_id, authorized.turn_id, call.id, call.name,
                                                       call.arguments);
  }
  std::exception_ptr failure;
  try {
    ToolResult result = co_await authorized.executor->execute(handed_to_tool(authorized), authorized.context);
    co_return result;
  } catch (const boost::system::system_error& error) {
    // Cancellation of the call (turn interrupted, sibling failed) is not the
    // tool's failure: let it through.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    // Kept here and turned into a result after the handlers, so an ordinary failure returns
    // normally and the caller still releases the lease and writes a record.
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  co_return tool_failure_result(call, failure);
}

// Runs the tool while watching the lease; losing the lease abandons the tool.
kelvo_base::Task<ToolResult> run_tool_under_lease(RoutingHost& host, const AuthorizedToolCall& authorized,
                                                  kelvo_api::remote_runner::RemoteWorkspaceExecutionLease& lease) {
  auto lost = lease.wait_lost();
  auto ran = run_tool(host, authorized);
  // The position in select decides the index tested below: 0 is the lost lease, 1 the finished
  // tool. Swapping the two arguments means swapping the tests as well.
  auto first = co_await kelvo_base::select(std::move(lost), std::move(ran));
  if (first.index() == 1) co_return std::move(std::get<1>(first));
  const auto& reason = std::get<0>(first);
  // An empty reason means the wait ended without an error to quote, which still counts as losing
  // the lease.
  std::string message = reason ? std::string("remote workspace execution lease was lost: ") + reason->what()
                               : std::string("remote workspace execution lease ended unexpectedly");
  co_return tool_execution_error(*authorized.call, "workspace_execution_lease_lost", message);
}

// Looks for known keys in the result's data and publishes events for each one it can read. The
// blocks are independent, so one that is absent or unreadable does not stop the next, and the
// events built here share a single timestamp.
kelvo_base::Task<void> emit_metadata_events(RoutingHost& host, ToolCallState& state, const AuthorizedToolCall& authorized,
                                            const ToolResult& result) {
  const Json& metadata = result.data;
  const std::string& thread_id = authorized.thread_id;
  const std::string& turn_id = authorized.turn_id;
  const auto now = DateTime::now_utc();

  co_await emit_subagent_events(host, thread_id, turn_id, result);
  co_await record_plan_exit_request(host, state, thread_id, turn_id, result);

  if (const Json* hunks = metadata.find("hunks")) {
    if (auto records = try_read<std::vector<kelvo_api::plan_review::HunkRecord>>(*hunks)) {
      for (auto& hunk : *records) {
        kelvo_api::events::workspace_events::HunkRecorded recorded{std::move(hunk), now};
        co_await emit_payload<EventKind::HunkRecorded>(host, std::move(recorded));
      }
    }
  }

  if (const Json* artifacts = metadata.find("mediaArtifacts")) {
    if (auto list = try_read<std::vector<kelvo_api::media::MediaArtifact>>(*artifacts)) {
      for (auto& artifact : *list) {
        kelvo_api::events::workspace_events::MediaArtifactCreated created{thread_id, turn_id, std::move(artifact),
                                                                          now};
        co_await emit_payload<EventKind::MediaArtifactCreated>(host, std::move(created));
      }
      // Previews are considered only when the artifact list was present and readable, and they
      // follow all the artifact events. An empty but readable list still lets them through.
      if (const Json* previews = metadata.find("mediaPreviews")) {
        if (auto shown = try_read<std::vector<kelvo_api::media::MediaPreview>>(*previews)) {
          for (auto& preview : *shown) {
            kelvo_api::events::workspace_events::MediaPreviewReady ready{thread_id, turn_id, std::move(preview), now};
            co_await emit_payload<EventKind::MediaPreviewReady>(host, std::move(ready));
          }
        }
      }
    }
  }

  if (const Json* ledger = metadata.find("taskLedger")) {
    if (auto snapshot = try_read<kelvo_api::task_ledger::TaskLedgerSnapshot>(*ledger)) {
      kelvo_api::task_ledger::TaskLedgerUpdated updated;
      updated.thread_id = thread_id;
      updated.turn_id = turn_id;
      // Counted before the tasks are moved out of the snapshot on the next line; the other order
      // would count a list already emptied.
      updated.completed_count = snapshot->completed_count();
      updated.tasks = std::move(snapshot->tasks);
      updated.timestamp = now;
      co_await emit_payload<EventKind::TaskLedgerUpdated>(host, std::move(updated));
    }
  }

  if (const Json* verification = metadata.find("verification"); verification && verification->is_object()) {
    const Json* status_value = verification->find("status");
    // A missing or non-text status becomes the empty string, which matches neither branch below,
    // so no verification event is sent.
    const std::string status = status_value && status_value->is_string() ? status_value->get_string() : "";
    if (status == "completed" || status == "failed") {
      kelvo_api::events::core_events::VerificationCompleted completed;
      completed.thread_id = thread_id;
      completed.turn_id = turn_id;
      // Both end states use the same event and differ in this flag: "completed" gives true,
      // "failed" gives false.
      completed.passed = status == "completed";
      completed.changed_files = json_string_array(verification->find("changedFiles"));
      completed.tool_evidence = json_string_array(verification->find("toolEvidence"));
      completed.tests_run = json_string_array(verification->find("testsRun"));
      completed.open_gaps = json_string_array(verification->find("openGaps"));
      completed.timestamp = now;
      co_await emit_payload<EventKind::VerificationCompleted>(host, std::move(completed));
    } else if (status == "skipped") {
      const Json* reason = verification->find("skipReason");
      kelvo_api::events::core_events::VerificationSkipped skipped;
      skipped.thread_id = thread_id;
      skipped.turn_id = turn_id;
      // A skip without a readable reason is still announced, with an empty reason.
      skipped.reason = reason && reason->is_string() ? reason->get_string() : "";
      skipped.timestamp = now;
      co_await emit_payload<EventKind::VerificationSkipped>(host, std::move(skipped));
    }
  }
}


// Where the call runs: the thread's runner workspace goes into its context.
// The refusal when it cannot run anywhere.
kelvo_base::Task<std::optional<std::string>> bind_call_workspace(RoutingHost& host, AuthorizedToolCall& authorized) {
  // Must run before the locks and the lease are taken, because execute_authorized_tool decides on
  // both from the remote workspace placed in the context here. An unbound thread passes through
  // with no remote workspace when the host allows local execution.
  if (const auto* failed = std::get_if<remote_route::Failed>(&authorized.route)) co_return failed->message;
  if (std::holds_alternative<remote_route::Unbound>(authorized.route) && !host.allows_local_workspace_execution()) {
    co_return std::string("local workspace execution is disabled and the thread has no remote runner binding");
  }
  if (auto* bound = std::get_if<remote_route::Bound>(&authorized.route)) {
    std::optional<std::string> unavailable;
    std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace> workspace;
    try {
      workspace = co_await host.remote_workspace(authorized.thread_id, bound->binding);
      // A null workspace is treated like a thrown error: both fill the same message and refuse the
      // call, so a bound thread does not fall back to running locally.
      if (!workspace) unavailable = "runner-bound thread " + authorized.thread_id + " has no runner session";
    } catch (const kelvo_base::Error& error) {
      unavailable = error.what();
    }
    if (unavailable) co_return std::string(kelvo_api::remote_runner::kWorkspaceUnavailable) + *unavailable;
    // The context is consumed and replaced by the one returned, so references into the old
    // context's contents should not be held across this call.
    authorized.context = std::move(authorized.context).with_remote_workspace(std::move(workspace));
  }
  co_return std::nullopt;
}

// The remote workspace's execution lease for the call, or why there is none.
struct WorkspaceLease {
  // At most one of the two fields is set. Both stay empty when the call has no remote session, and
  // the tool then runs without a lease.
  std::unique_ptr<kelvo_api::remote_runner::RemoteWorkspaceExecutionLease> lease;
  std::optional<std::string> failure;
};

// Reports a timeout or a library error as text rather than throwing, so that the call can still
// announce its start and end with an error result. Other exceptions, cancellation among them, pass
// through.
kelvo_base::Task<WorkspaceLease> acquire_workspace_lease(kelvo_api::remote_runner::RemoteWorkspace& remote,
                                                         std::optional<std::uint64_t> deadline_seconds) {
  WorkspaceLease acquired;
  auto request = kelvo_api::remote_runner::workspace_execution_lease_request(deadline_seconds,
                                                                             kelvo_base::new_uuid_v4());
  // Read before the request is moved away. The same limit that the request carries also bounds the
  // wait on this side, so a silent runner cannot hold the call, and the locks it has taken, for
  // longer.
  const std::uint64_t wait_ms = request.wait_ms;
  try {
    auto acquiring = remote.session()->acquire_workspace_execution_lease(std::move(request));
    acquired.lease = co_await kelvo_base::timeout(std::chrono::milliseconds(wait_ms), std::move(acquiring));
  } catch (const kelvo_base::TimeoutError&) {
    acquired.failure =
        "timed out after " + std::to_string(wait_ms) + "ms acquiring the remote workspace execution lease";
  } catch (const kelvo_base::Error& error) {
    acquired.failure = std::string("remote workspace execution lease is unavailable: ") + error.what();
  }
  co_return acquired;
}

// A release failure keeps the tool's outcome (its work is done) and is
// reported beside it.
kelvo_base::Task<void> release_workspace_lease(kelvo_api::remote_runner::RemoteWorkspaceExecutionLease& lease,
                                               ToolResult& result) {
  // Collects the failure as text and adds it to the result afterwards. The output and the error
  // flag are left as the tool set them, so a successful call stays successful.
  std::optional<std::string> release_failure;
  try {
    co_await kelvo_base::timeout(kLeaseReleaseWait, lease.release());
  } catch (const kelvo_base::TimeoutError&) {
    release_failure = "timed out after 60000ms";
  } catch (const kelvo_base::Error& error) {
    release_failure = error.what();
  }
  if (!release_failure) co_return;
  std::string message =
      "tool execution returned, but the remote workspace execution lease could not be released: " + *release_failure;
  // The error needs an object to live in: data of another type is replaced by an empty object and
  // its former value is lost. An existing object keeps its other keys.
  if (!result.data.is_object()) result.data = Json::object();
  Json error{{"kind", "workspace_execution_lease_release_failed"}, {"message", message}};
  result.data.get_object().insert_or_assign("lease_release_error", std::move(error));
}

kelvo_base::Task<void> emit_call_started(RoutingHost& host, const AuthorizedToolCall& authorized) {
  const auto& call = *authorized.call;
  kelvo_api::events::core_events::ToolCallStarted started;
  started.thread_id = authorized.thread_id;
  started.turn_id = authorized.turn_id;
  started.tool_id = call.id;
  started.tool_name = call.name;
  // Needs the call's arguments intact, so this event has to come before handed_to_tool may move
  // them out. The null stands for the result, which does not exist yet.
  if (auto payload = kelvo_api::transcript::tool_display_payload(call.name, &call.arguments.get(), nullptr)) {
    started.display_payload = Json(std::move(*payload));
  }
  started.timestamp = DateTime::now_utc();
  co_await emit_payload<EventKind::ToolCallStarted>(host, std::move(started));
}

}  // namespace

// Returns the text for the transcript: a shortened form pointing to a stored artifact when the
// output is over the inline limits and may be stored, otherwise the output with its lines capped.
// The output is borrowed through the reference and may be moved out for a while, so the caller
// must not touch it until the task ends.
kelvo_base::Task<std::string> format_tool_output_for_transcript(RoutingHost& host, ToolOutputPlace place,
                                                                std::string& output) {
  // Measured on the full output, before any shortening, since the truncation event reports these
  // as the original sizes.
  const std::uint64_t lines = count_lines(output);
  const std::uint64_t chars = kelvo_base::char_count(output);
  std::string text;
  bool artifact_backed = false;
  std::optional<kelvo_api::artifacts::ContextArtifact> stored;
  if (place.artifact_output && exceeds_inline_limits(output)) {
    kelvo_api::artifacts::NewContextArtifact request;
    request.thread_id = place.thread_id;
    request.turn_id = place.turn_id;
    request.source_tool_id = place.call_id;
    request.label = place.tool_name;
    request.kind = kelvo_api::artifacts::ContextArtifactKind::ToolOutput;
    // Two ways to store: direct access streams the output from a blocking job, while without it
    // the host gets a request that carries its own copy.
    if (auto access = place.artifacts) {
      // The store writes a file: keep it off the runtime's threads. The
      // output is lent to the job, not copied (it may be tens of MiB), and
      // shared so that it outlives a turn stopped meanwhile.
      auto lent = std::make_shared<std::string>(std::move(output));
      auto job = kelvo_base::spawn_blocking([access, request = std::move(request), lent]() {
        return access->create_artifact_streamed(request, [&lent](const auto& sink) { sink(*lent); });
      });
      // The failure is held back so that the output can be returned to the caller's string first;
      // rethrowing inside the handler would leave that string moved-from.
      std::exception_ptr failure;
      try {
        stored = co_await std::move(job);
      } catch (...) {
        failure = std::current_exception();
      }
      // Needed on success too: the shortened text below is built from this string, and the caller
      // reads it again after this function.
      output = std::move(*lent);
      if (failure) std::rethrow_exception(failure);
    } else {
      request.content = output;
      stored = co_await host.store_context_artifact(std::move(request));
    }
  }
  // Empty when the output was within limits, when artifacts are not wanted for this call, or when
  // the host stored nothing. The capped text is used in all three cases.
  if (stored) {
    const std::string label = stored->label.value_or("");
    // Built before the stored artifact is moved into its event, because it reads the artifact's
    // fields.
    const std::string reference =
        artifact_reference(artifact_kind_name(stored->kind), label, stored->line_count, stored->byte_count, stored->id);
    text = artifact_backed_tool_output(output, reference, place.tool_name);
    artifact_backed = true;
    kelvo_api::events::workspace_events::ContextArtifactCreated created{place.thread_id, place.turn_id,
                                                                        std::move(*stored), DateTime::now_utc()};
    co_await emit_payload<EventKind::ContextArtifactCreated>(host, std::move(created));
  } else {
    text = cap_tool_output_lines(output);
  }
  const std::uint64_t inline_chars = kelvo_base::char_count(text);
  // An artifact-backed text is reported whatever its length, a capped one only if it lost
  // characters. An output of 9000 characters capped to 2000 reports 9000 and 2000 with the
  // artifact flag false; one that stays at 9000 reports nothing.
  if (artifact_backed || inline_chars < chars) {
    kelvo_api::events::domain_events::ToolOutputTruncated truncated;
    truncated.thread_id = place.thread_id;
    truncated.turn_id = place.turn_id;
    truncated.tool_id = place.call_id;
    truncated.tool_name = place.tool_name;
    truncated.original_line_count = lines;
    truncated.original_char_count = chars;
    truncated.inline_char_count = inline_chars;
    truncated.artifact_backed = artifact_backed;
    truncated.timestamp = DateTime::now_utc();
    co_await emit_payload<EventKind::ToolOutputTruncated>(host, std::move(truncated));
  }
  co_return text;
}

// Tells whether a call needs a before-and-after comparison. The two names are enough on their own,
// and the executor may be null, in which case only the name counts.
bool runs_unnamed_changes(std::string_view tool_name, const kelvo_api::tools::ToolExecutor* executor) noexcept {
  if (tool_name == "shell" || tool_name == "exec_command") return true;
  return executor != nullptr && executor->effect() == kelvo_api::tools::ToolEffect::RunsCommands;
}

// Lists the workspace again and announces what differs from the baseline. It ends without an event
// when there is no resolver, when the listing cannot be had, or when nothing differs.
kelvo_base::Task<void> emit_observed_changes(RoutingHost& host, const std::string& thread_id,
                                             const std::string& turn_id, const std::string& call_id,
                                             const std::string& tool_name, const std::string& root,
                                             const WorkspaceChangeBaseline& baseline) {
  auto resolver = host.vcs_resolver();
  if (!resolver) co_return;
  auto after = co_await baseline.current_changes(*resolver, root);
  if (!after) co_return;
  auto files = baseline.observed_after(std::move(*after));
  if (files.empty()) co_return;
  kelvo_api::workspace_changes::WorkspaceChangeObservation change;
  // Derived from the call id, so it is the same for the same call: "c7" gives
  // "c7-workspace-observed".
  change.id = call_id + "-workspace-observed";
  change.thread_id = thread_id;
  change.turn_id = turn_id;
  change.tool_call_id = call_id;
  change.tool_name = tool_name;
  change.provider_id = baseline.provider_id();
  change.files = std::move(files);
  change.created_at = DateTime::now_utc();
  kelvo_api::events::workspace_events::WorkspaceChangeObserved observed{std::move(change), DateTime::now_utc()};
  co_await emit_payload<EventKind::WorkspaceChangeObserved>(host, std::move(observed));
}

// Takes the authorized call by value, so that it lives as long as this coroutine and the
// references into it below stay valid across every wait. The numbered steps depend on their order.
kelvo_base::Task<ToolResultRecord> execute_authorized_tool(RoutingHost& host, ToolCallState& state,
                                                           AuthorizedToolCall authorized) {
  const std::string thread_id = authorized.thread_id;
  const std::string turn_id = authorized.turn_id;
  const auto& call = *authorized.call;
  // Only for refusals before anything has started: it writes the error record directly, with no
  // start event, lock or hook.
  auto finish = [&](std::string message) {
    return finish_tool_error(host, thread_id, turn_id, call.id, std::move(message), call.name,
                             authorized.display_arguments, true);
  };

  // 1.
  if (auto refusal = co_await bind_call_workspace(host, authorized)) co_return co_await finish(std::move(*refusal));

  ToolResult result;
  std::optional<WorkspaceChangeBaseline> baseline;
  {
    // Released before the user-input wait, the hooks and persistence.
    ToolExecutionLock::Guard execution_guard;
    // Parallel calls share the lock with each other, and a serial call waits until it has the lock
    // alone. Coordinators skip it altogether.
    if (!tool_scheduling::is_coordinator(call.name)) {
      switch (kelvo_api::tools::call_execution_mode(*authorized.executor, call, authorized.context)) {
        case ToolExecutionMode::Parallel: execution_guard = co_await state.execution_lock().lock_shared(); break;
        case ToolExecutionMode::Serial: execution_guard = co_await state.execution_lock().lock_exclusive(); break;
        case ToolExecutionMode::Exclusive: break;  // takes no execution lock
      }
    }
    const auto& remote = authorized.context.remote_workspace;
    std::optional<kelvo_base::AsyncMutexGuard> runner_guard;
    std::shared_ptr<kelvo_base::AsyncMutex> runner_lock;
    if (remote && remote->session()) {
      const auto session_state = remote->session()->state();
      // The lock is chosen by provider and session, so calls to one runner session take turns,
      // even those that share the execution lock. It is taken after the execution lock; keep that
      // order wherever both are needed, or two calls could wait for each other.
      runner_lock = state.runner_tool_lock(session_state.provider_id, session_state.session_id);
      runner_guard.emplace(co_await runner_lock->lock());
    }

    // 4.
    authorized.context.deadline_seconds = deadline_remaining_seconds(authorized.deadline);
    WorkspaceLease acquired;
    if (remote && remote->session()) {
      acquired = co_await acquire_workspace_lease(*remote, authorized.context.deadline_seconds);
    }
    auto& workspace_lease = acquired.lease;
    const std::optional<std::string>& lease_failure = acquired.failure;

    // Commands do not say which files they change: compare with version
    // control before and after.
    if (runs_unnamed_changes(call.name, authorized.executor.get()) && authorized.workspace_root) {
      // Taken while the locks are held and before the tool starts, so that changes made by calls
      // this one had to wait for belong to the baseline and not to this call.
      if (auto resolver = host.vcs_resolver()) {
        baseline = co_await WorkspaceChangeBaseline::capture_for_tool(*resolver, *authorized.workspace_root);
      }
    }

    // 6.
    co_await emit_call_started(host, authorized);
    std::optional<std::string> ownership_lost;
    // Checked as late as possible, after all the waits above, since ownership may have been lost
    // during them.
    if (auto lease = host.execution_lease()) {
      try {
        lease->require_live();
      } catch (const kelvo_base::Error& error) {
        ownership_lost = error.what();
      }
    }

    // 7, 8.
    if (ownership_lost) {
      result = tool_execution_error(call, "runtime_ownership_lost", *ownership_lost);
    } else if (lease_failure) {
      // A coordinator runs without the watch, so losing the lease does not abandon it midway.
      result = tool_execution_error(call, "workspace_execution_lease_unavailable", *lease_failure);
    } else if (workspace_lease && !tool_scheduling::is_coordinator(call.name)) {
      result = co_await run_tool_under_lease(host, authorized, *workspace_lease);
    } else {
      result = co_await run_tool(host, authorized);
    }

    // 9.
    if (workspace_lease) co_await release_workspace_lease(*workspace_lease, result);
    // 10: the guards go here.
  }
  // A tool may leave these blank. They are filled in before the steps below use them as the
  // record's id and name.
  if (result.call_id.empty()) result.call_id = call.id;
  if (result.name.empty()) result.name = call.name;

  // 11 to 17.
  if (result.data.contains("user_input_request")) {
    result = co_await resolve_user_input_request(host, state, thread_id, turn_id, std::move(result));
  }
  // The hook receives the full output, before it is shortened for the transcript.
  co_await host.run_post_tool_use(authorized.workspace_root, thread_id, turn_id, call.id, call.name, result.output);
  co_await emit_metadata_events(host, state, authorized, result);
  // Hunks already name the changes the tool made, so the comparison is left out when they are
  // present. A baseline exists only if the workspace root was set, which is why the root can be
  // dereferenced here.
  if (baseline && !result.data.contains("hunks")) {
    co_await emit_observed_changes(host, thread_id, turn_id, call.id, call.name, *authorized.workspace_root,
                                   *baseline);
  }

  // 18 to 21.
  if (authorized.slot) authorized.slot->result = result;
  ToolOutputPlace place{authorized.thread_id,    authorized.turn_id, result.call_id, result.name,
                        authorized.artifact_output, authorized.context.context_artifacts};
  std::string text = co_await format_tool_output_for_transcript(host, std::move(place), result.output);
  ToolResultRecord record;
  record.id = result.call_id;
  record.name = result.name;
  record.result = std::move(text);
  // Uses the display arguments, not the call's own, which may have been moved into the tool by
  // now.
  if (auto payload = kelvo_api::transcript::tool_display_payload(result.name, &authorized.display_arguments,
                                                                 &result.data)) {
    record.display_payload = Json(std::move(*payload));
  }
  record.is_error = result.is_error;
  co_await persist_and_emit_tool_result(host, thread_id, turn_id, record);
  // Reads the full output, which the formatting step has put back, and not the shortened text in
  // the record.
  if (auto used = kelvo_api::retrieval::result_used_event(thread_id, turn_id, result.name, result.data, result.output,
                                                          result.is_error)) {
    co_await emit_payload<EventKind::RetrievalResultUsed>(host, std::move(*used));
  }
  co_return record;
}

}  // namespace kelvo_core::tool_calls
