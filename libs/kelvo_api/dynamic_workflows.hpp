// Scripted workflows: a small JavaScript program plans child agents in
// phases; one execution of it, from planning through the user's approval to
// its end, is a workflow run. These records describe scripts and runs (with
// phases, agent runs, approval, cost estimate and summary) and the events of
// a run's life. They carry no behaviour beyond their JSON forms: the workflow
// engine and the app server fill them.
//
// camelCase keys in declaration order. Each field says whether an absent
// optional is left out ("skip") or written as null.
//
// Ids, as the producers make them: run "workflow-<uuid v4>", approval
// "approval-<run id>", script hash the SHA-256 of the script text in lower
// hex, script "script-<first 12 hash digits>", phase "phase-<1-based
// position>" in execution (the phase's name in a draft), agent
// "agent-<1-based launch position>".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/subagents/dispatcher_enums.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::dynamic_workflows {

// ---------------------------------------------------------------------------
// Enumerations. debug_name gives the member's name ("AwaitingApproval"), for
// logs only.

enum class WorkflowRunStatus : std::uint8_t {
  Drafted,           // a plan only
  AwaitingApproval,  // planned, waiting for the user's decision
  Queued,            // accepted, waiting to start
  Running,
  Paused,
  ApprovalWait,  // waiting for an approval while it runs
  Completed,
  Failed,  // also a run whose approval was denied
  Stopped,
};
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowRunStatus>) {
  using S = WorkflowRunStatus;
  return kelvo_base::enum_names<S>("WorkflowRunStatus", {{S::Drafted, "drafted"},
                                                         {S::AwaitingApproval, "awaitingApproval"},
                                                         {S::Queued, "queued"},
                                                         {S::Running, "running"},
                                                         {S::Paused, "paused"},
                                                         {S::ApprovalWait, "approvalWait"},
                                                         {S::Completed, "completed"},
                                                         {S::Failed, "failed"},
                                                         {S::Stopped, "stopped"}});
}
std::string_view debug_name(WorkflowRunStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, WorkflowRunStatus status);

enum class WorkflowPhaseStatus : std::uint8_t { Queued, Running, Completed, Failed, Skipped };
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowPhaseStatus>) {
  using S = WorkflowPhaseStatus;
  return kelvo_base::enum_names<S>("WorkflowPhaseStatus", {{S::Queued, "queued"},
                                                           {S::Running, "running"},
                                                           {S::Completed, "completed"},
                                                           {S::Failed, "failed"},
                                                           {S::Skipped, "skipped"}});
}
std::string_view debug_name(WorkflowPhaseStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, WorkflowPhaseStatus status);

enum class WorkflowAgentStatus : std::uint8_t { Queued, Running, Completed, Failed, Timeout, Cancelled };
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowAgentStatus>) {
  using S = WorkflowAgentStatus;
  return kelvo_base::enum_names<S>("WorkflowAgentStatus", {{S::Queued, "queued"},
                                                           {S::Running, "running"},
                                                           {S::Completed, "completed"},
                                                           {S::Failed, "failed"},
                                                           {S::Timeout, "timeout"},
                                                           {S::Cancelled, "cancelled"}});
}
std::string_view debug_name(WorkflowAgentStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, WorkflowAgentStatus status);

// Where a script came from.
enum class WorkflowScriptSourceKind : std::uint8_t {
  Generated,  // the script of a planning request, given or made from its prompt
  BuiltIn,    // a workflow command built into the system
  User,       // a saved command of the user's workflow directory
  Workspace,  // a command of the workspace's workflow directory
  Extension,  // contributed by an extension
};
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowScriptSourceKind>) {
  using K = WorkflowScriptSourceKind;
  return kelvo_base::enum_names<K>("WorkflowScriptSourceKind", {{K::Generated, "generated"},
                                                                {K::BuiltIn, "builtIn"},
                                                                {K::User, "user"},
                                                                {K::Workspace, "workspace"},
                                                                {K::Extension, "extension"}});
}
std::string_view debug_name(WorkflowScriptSourceKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, WorkflowScriptSourceKind kind);

enum class WorkflowApprovalDecision : std::uint8_t {
  RunOnce,
  AlwaysForScriptAndWorkspace,  // and approve this script hash in this workspace from now on
  Deny,
};
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowApprovalDecision>) {
  using D = WorkflowApprovalDecision;
  return kelvo_base::enum_names<D>("WorkflowApprovalDecision", {{D::RunOnce, "runOnce"},
                                                                {D::AlwaysForScriptAndWorkspace,
                                                                 "alwaysForScriptAndWorkspace"},
                                                                {D::Deny, "deny"}});
}
std::string_view debug_name(WorkflowApprovalDecision decision) noexcept;
std::ostream& operator<<(std::ostream& out, WorkflowApprovalDecision decision);

// ---------------------------------------------------------------------------
// Scripts

struct WorkflowScriptSource {
  WorkflowScriptSourceKind kind = WorkflowScriptSourceKind::Generated;
  std::optional<std::string> path;          // skip
  std::optional<std::string> command_name;  // skip
  std::optional<std::string> extension_id;  // skip
  friend bool operator==(const WorkflowScriptSource&, const WorkflowScriptSource&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowScriptSource>) {
  using kelvo_base::field;
  using S = WorkflowScriptSource;
  return kelvo_base::record<S>("WorkflowScriptSource", field("kind", &S::kind),
                               field("path", &S::path).skip_if_absent(),
                               field("commandName", &S::command_name).skip_if_absent(),
                               field("extensionId", &S::extension_id).skip_if_absent());
}

// The limits of a run; every key is required. The initial values are the
// built-in defaults with which the app server drafts a run (the workflow
// settings' defaults are the same).
struct WorkflowRunLimits {
  std::uint32_t max_concurrent_agents = 16;
  std::uint32_t max_agents_per_run = 1000;
  std::uint64_t default_agent_timeout_seconds = 180;
  std::uint64_t default_run_timeout_seconds = 14400;
  std::uint64_t default_checkpoint_bytes = 1048576;
  std::uint64_t max_report_bytes = 65536;
  friend bool operator==(const WorkflowRunLimits&, const WorkflowRunLimits&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunLimits>) {
  using kelvo_base::field;
  using L = WorkflowRunLimits;
  return kelvo_base::record<L>("WorkflowRunLimits", field("maxConcurrentAgents", &L::max_concurrent_agents),
                               field("maxAgentsPerRun", &L::max_agents_per_run),
                               field("defaultAgentTimeoutSeconds", &L::default_agent_timeout_seconds),
                               field("defaultRunTimeoutSeconds", &L::default_run_timeout_seconds),
                               field("defaultCheckpointBytes", &L::default_checkpoint_bytes),
                               field("maxReportBytes", &L::max_report_bytes));
}

// The only workflow host interface version the system runs.
inline constexpr std::uint32_t kWorkflowHostApiVersion = 1;

struct WorkflowScript {
  std::string script_id;
  std::string name;  // from the metadata, never empty; the title of its runs
  std::optional<std::string> description;  // skip
  WorkflowScriptSource source;
  std::string hash;  // identifies the approved version
  std::uint32_t host_api_version = kWorkflowHostApiVersion;
  kelvo_base::Json arguments_schema;  // as declared; null when none (also when the key is missing)
  std::optional<std::string> body;    // the script text; skip
  WorkflowRunLimits limits;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const WorkflowScript&, const WorkflowScript&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowScript>) {
  using kelvo_base::field;
  using S = WorkflowScript;
  return kelvo_base::record<S>(
      "WorkflowScript", field("scriptId", &S::script_id), field("name", &S::name),
      field("description", &S::description).skip_if_absent(), field("source", &S::source), field("hash", &S::hash),
      field("hostApiVersion", &S::host_api_version), field("argumentsSchema", &S::arguments_schema).with_default(),
      field("body", &S::body).skip_if_absent(), field("limits", &S::limits), field("createdAt", &S::created_at),
      field("updatedAt", &S::updated_at));
}

// ---------------------------------------------------------------------------
// Runs

struct WorkflowPhase {
  std::string phase_id;
  std::string name;  // as the script declares it
  WorkflowPhaseStatus status = WorkflowPhaseStatus::Queued;
  std::optional<std::string> description;  // skip
  std::uint32_t queued_agents = 0;
  std::uint32_t completed_agents = 0;
  std::uint32_t failed_agents = 0;
  std::optional<kelvo_base::DateTime> started_at;    // null when absent
  std::optional<kelvo_base::DateTime> completed_at;  // null when absent
  friend bool operator==(const WorkflowPhase&, const WorkflowPhase&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowPhase>) {
  using kelvo_base::field;
  using P = WorkflowPhase;
  return kelvo_base::record<P>("WorkflowPhase", field("phaseId", &P::phase_id), field("name", &P::name),
                               field("status", &P::status), field("description", &P::description).skip_if_absent(),
                               field("queuedAgents", &P::queued_agents).with_default(),
                               field("completedAgents", &P::completed_agents).with_default(),
                               field("failedAgents", &P::failed_agents).with_default(),
                               field("startedAt", &P::started_at), field("completedAt", &P::completed_at));
}

// One child agent launched by a run.
struct WorkflowAgentRun {
  std::string agent_id;
  std::string phase_id;
  std::string description;  // what it was launched to do
  WorkflowAgentStatus status = WorkflowAgentStatus::Queued;
  std::optional<subagents::dispatcher::SubagentLane> lane;  // skip
  std::optional<std::string> model;                         // skip
  std::optional<std::string> thread_id;                     // skip
  std::optional<std::string> turn_id;                       // skip
  std::optional<inference_events::TokenUsage> usage;        // skip
  std::optional<subagents::dispatcher::SubagentExitReason> exit_reason;  // skip
  std::optional<std::string> error;                                      // skip
  std::optional<kelvo_base::DateTime> started_at;                        // null when absent
  std::optional<kelvo_base::DateTime> completed_at;                      // null when absent
  friend bool operator==(const WorkflowAgentRun&, const WorkflowAgentRun&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentRun>) {
  using kelvo_base::field;
  using A = WorkflowAgentRun;
  return kelvo_base::record<A>(
      "WorkflowAgentRun", field("agentId", &A::agent_id), field("phaseId", &A::phase_id),
      field("description", &A::description), field("status", &A::status), field("lane", &A::lane).skip_if_absent(),
      field("model", &A::model).skip_if_absent(), field("threadId", &A::thread_id).skip_if_absent(),
      field("turnId", &A::turn_id).skip_if_absent(), field("usage", &A::usage).skip_if_absent(),
      field("exitReason", &A::exit_reason).skip_if_absent(), field("error", &A::error).skip_if_absent(),
      field("startedAt", &A::started_at), field("completedAt", &A::completed_at));
}

// The capability the app server records with every decision.
inline constexpr std::string_view kWorkflowChildAgentsCapability = "childAgents";

// The user's decision on one run.
struct WorkflowApproval {
  std::string approval_id;
  std::string run_id;
  std::string script_hash;  // the version decided on
  std::optional<std::string> workspace;  // skip
  WorkflowApprovalDecision decision = WorkflowApprovalDecision::Deny;
  std::vector<std::string> approved_capabilities;
  std::optional<std::string> reason;  // skip
  kelvo_base::DateTime decided_at;
  friend bool operator==(const WorkflowApproval&, const WorkflowApproval&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowApproval>) {
  using kelvo_base::field;
  using A = WorkflowApproval;
  return kelvo_base::record<A>("WorkflowApproval", field("approvalId", &A::approval_id), field("runId", &A::run_id),
                               field("scriptHash", &A::script_hash),
                               field("workspace", &A::workspace).skip_if_absent(), field("decision", &A::decision),
                               field("approvedCapabilities", &A::approved_capabilities).with_default(),
                               field("reason", &A::reason).skip_if_absent(), field("decidedAt", &A::decided_at));
}

// The planner's estimate of a run's size; no key is required.
struct WorkflowCostEstimate {
  std::uint32_t min_child_agents = 0;
  std::uint32_t max_child_agents = 0;
  std::optional<std::uint64_t> estimated_prompt_tokens;      // null when absent
  std::optional<std::uint64_t> estimated_completion_tokens;  // null when absent
  std::optional<std::string> warning;                        // skip
  friend bool operator==(const WorkflowCostEstimate&, const WorkflowCostEstimate&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowCostEstimate>) {
  using kelvo_base::field;
  using E = WorkflowCostEstimate;
  return kelvo_base::record<E>("WorkflowCostEstimate", field("minChildAgents", &E::min_child_agents).with_default(),
                               field("maxChildAgents", &E::max_child_agents).with_default(),
                               field("estimatedPromptTokens", &E::estimated_prompt_tokens),
                               field("estimatedCompletionTokens", &E::estimated_completion_tokens),
                               field("warning", &E::warning).skip_if_absent());
}

// The estimate the app server gives a run it plans: one child agent when the
// script text mentions "ctx.agents" (else none), and a quarter of the
// script's bytes (at least 1) as prompt tokens.
WorkflowCostEstimate estimate_workflow_cost(std::string_view script_text);

// The short form of a run, for run lists and the completion events.
struct WorkflowRunSummary {
  std::string run_id;
  WorkflowRunStatus status = WorkflowRunStatus::Drafted;
  std::string title;  // the script's name
  std::uint32_t phase_count = 0;
  std::uint32_t completed_phase_count = 0;
  std::uint32_t agent_count = 0;
  std::uint32_t completed_agent_count = 0;
  std::uint32_t failed_agent_count = 0;  // failed, timeout or cancelled
  std::uint32_t concurrency_peak = 0;    // filled with the limits' max_concurrent_agents
  std::optional<inference_events::TokenUsage> usage;  // skip; absent when the sum is all zero
  std::optional<std::uint64_t> elapsed_ms;            // skip; absent before the run starts
  std::optional<std::string> report_preview;          // skip; see workflow_report_preview
  friend bool operator==(const WorkflowRunSummary&, const WorkflowRunSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunSummary>) {
  using kelvo_base::field;
  using S = WorkflowRunSummary;
  return kelvo_base::record<S>(
      "WorkflowRunSummary", field("runId", &S::run_id), field("status", &S::status), field("title", &S::title),
      field("phaseCount", &S::phase_count).with_default(),
      field("completedPhaseCount", &S::completed_phase_count).with_default(),
      field("agentCount", &S::agent_count).with_default(),
      field("completedAgentCount", &S::completed_agent_count).with_default(),
      field("failedAgentCount", &S::failed_agent_count).with_default(),
      field("concurrencyPeak", &S::concurrency_peak).with_default(), field("usage", &S::usage).skip_if_absent(),
      field("elapsedMs", &S::elapsed_ms).skip_if_absent(), field("reportPreview", &S::report_preview).skip_if_absent());
}

// The most characters (not bytes) a summary's report preview holds.
inline constexpr std::size_t kWorkflowReportPreviewChars = 512;

// The beginning of a final report as a summary shows it: at most 512
// characters, never splitting one.
std::string workflow_report_preview(std::string_view report);

struct WorkflowRun {
  std::string run_id;
  std::optional<std::string> thread_id;  // skip; the thread it was planned from
  std::optional<std::string> turn_id;    // skip
  WorkflowScript script;                 // with its limits as planned
  WorkflowRunStatus status = WorkflowRunStatus::Drafted;
  WorkflowRunLimits limits;  // in force for this run
  std::vector<WorkflowPhase> phases;       // script order
  std::vector<WorkflowAgentRun> agents;    // launch order
  std::optional<WorkflowApproval> approval;           // skip
  std::optional<WorkflowCostEstimate> cost_estimate;  // skip
  std::optional<WorkflowRunSummary> summary;          // skip
  std::optional<std::string> error;                   // skip
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  std::optional<kelvo_base::DateTime> started_at;    // null when absent
  std::optional<kelvo_base::DateTime> completed_at;  // null when absent
  friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRun>) {
  using kelvo_base::field;
  using R = WorkflowRun;
  return kelvo_base::record<R>(
      "WorkflowRun", field("runId", &R::run_id), field("threadId", &R::thread_id).skip_if_absent(),
      field("turnId", &R::turn_id).skip_if_absent(), field("script", &R::script), field("status", &R::status),
      field("limits", &R::limits), field("phases", &R::phases).with_default(),
      field("agents", &R::agents).with_default(), field("approval", &R::approval).skip_if_absent(),
      field("costEstimate", &R::cost_estimate).skip_if_absent(), field("summary", &R::summary).skip_if_absent(),
      field("error", &R::error).skip_if_absent(), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at), field("startedAt", &R::started_at), field("completedAt", &R::completed_at));
}

// ---------------------------------------------------------------------------
// Event payloads. Each begins with "runId" and the run's thread and turn
// (left out when absent) and ends with "timestamp", when the event was made.

// "workflows/drafted": the run as planned.
struct WorkflowRunDrafted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowRun run;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunDrafted&, const WorkflowRunDrafted&) = default;
};

// "workflows/approvalRequested"
struct WorkflowApprovalRequested {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::string approval_id;
  WorkflowRun run;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowApprovalRequested&, const WorkflowApprovalRequested&) = default;
};

// "workflows/approved"
struct WorkflowRunApproved {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowApproval approval;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunApproved&, const WorkflowRunApproved&) = default;
};

// "workflows/denied"
struct WorkflowRunDenied {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowApproval approval;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunDenied&, const WorkflowRunDenied&) = default;
};

// "workflows/queued"; status is the run's status after the change.
struct WorkflowRunQueued {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowRunStatus status = WorkflowRunStatus::Queued;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunQueued&, const WorkflowRunQueued&) = default;
};

// "workflows/started"
struct WorkflowRunStarted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowRunStatus status = WorkflowRunStatus::Running;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunStarted&, const WorkflowRunStarted&) = default;
};

// "workflows/phaseStarted"
struct WorkflowPhaseStarted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowPhase phase;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowPhaseStarted&, const WorkflowPhaseStarted&) = default;
};

// "workflows/phaseCompleted"
struct WorkflowPhaseCompleted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowPhase phase;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowPhaseCompleted&, const WorkflowPhaseCompleted&) = default;
};

// "workflows/agentQueued"
struct WorkflowAgentQueued {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowAgentRun agent;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowAgentQueued&, const WorkflowAgentQueued&) = default;
};

// "workflows/agentStarted"
struct WorkflowAgentStarted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowAgentRun agent;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowAgentStarted&, const WorkflowAgentStarted&) = default;
};

// "workflows/agentCompleted"
struct WorkflowAgentCompleted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowAgentRun agent;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowAgentCompleted&, const WorkflowAgentCompleted&) = default;
};

// "workflows/agentFailed"; the error is required here, unlike the agent
// run's own.
struct WorkflowAgentFailed {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowAgentRun agent;
  std::string error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowAgentFailed&, const WorkflowAgentFailed&) = default;
};

// "workflows/outputRecorded"; phase_id null outside any phase.
struct WorkflowOutputRecorded {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> phase_id;
  std::string output;
  bool truncated = false;  // whether the output was cut
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowOutputRecorded&, const WorkflowOutputRecorded&) = default;
};

// "workflows/checkpointRecorded"; phase_id null outside any phase.
struct WorkflowCheckpointRecorded {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> phase_id;
  std::string key;
  std::uint64_t byte_count = 0;  // of the checkpoint value
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowCheckpointRecorded&, const WorkflowCheckpointRecorded&) = default;
};

// "workflows/paused"; reason null when none was given.
struct WorkflowRunPaused {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunPaused&, const WorkflowRunPaused&) = default;
};

// "workflows/resumed"
struct WorkflowRunResumed {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowRunStatus status = WorkflowRunStatus::Running;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunResumed&, const WorkflowRunResumed&) = default;
};

// "workflows/stopped"; reason null when none was given.
struct WorkflowRunStopped {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunStopped&, const WorkflowRunStopped&) = default;
};

// "workflows/completed": the final summary.
struct WorkflowRunCompleted {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  WorkflowRunSummary summary;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunCompleted&, const WorkflowRunCompleted&) = default;
};

// "workflows/failed"; summary null when none was made.
struct WorkflowRunFailed {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::string error;
  std::optional<WorkflowRunSummary> summary;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkflowRunFailed&, const WorkflowRunFailed&) = default;
};

namespace detail {
// The shared head and tail around the fields of one payload.
template <class E, class... Fs>
constexpr auto workflow_event(std::string_view name, Fs... fields) {
  using kelvo_base::field;
  return kelvo_base::record<E>(name, field("runId", &E::run_id), field("threadId", &E::thread_id).skip_if_absent(),
                               field("turnId", &E::turn_id).skip_if_absent(), fields...,
                               field("timestamp", &E::timestamp));
}
}  // namespace detail

constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunDrafted>) {
  using E = WorkflowRunDrafted;
  return detail::workflow_event<E>("WorkflowRunDrafted", kelvo_base::field("run", &E::run));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowApprovalRequested>) {
  using E = WorkflowApprovalRequested;
  return detail::workflow_event<E>("WorkflowApprovalRequested", kelvo_base::field("approvalId", &E::approval_id),
                                   kelvo_base::field("run", &E::run));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunApproved>) {
  using E = WorkflowRunApproved;
  return detail::workflow_event<E>("WorkflowRunApproved", kelvo_base::field("approval", &E::approval));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunDenied>) {
  using E = WorkflowRunDenied;
  return detail::workflow_event<E>("WorkflowRunDenied", kelvo_base::field("approval", &E::approval));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunQueued>) {
  using E = WorkflowRunQueued;
  return detail::workflow_event<E>("WorkflowRunQueued", kelvo_base::field("status", &E::status));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunStarted>) {
  using E = WorkflowRunStarted;
  return detail::workflow_event<E>("WorkflowRunStarted", kelvo_base::field("status", &E::status));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowPhaseStarted>) {
  using E = WorkflowPhaseStarted;
  return detail::workflow_event<E>("WorkflowPhaseStarted", kelvo_base::field("phase", &E::phase));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowPhaseCompleted>) {
  using E = WorkflowPhaseCompleted;
  return detail::workflow_event<E>("WorkflowPhaseCompleted", kelvo_base::field("phase", &E::phase));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentQueued>) {
  using E = WorkflowAgentQueued;
  return detail::workflow_event<E>("WorkflowAgentQueued", kelvo_base::field("agent", &E::agent));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentStarted>) {
  using E = WorkflowAgentStarted;
  return detail::workflow_event<E>("WorkflowAgentStarted", kelvo_base::field("agent", &E::agent));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentCompleted>) {
  using E = WorkflowAgentCompleted;
  return detail::workflow_event<E>("WorkflowAgentCompleted", kelvo_base::field("agent", &E::agent));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentFailed>) {
  using E = WorkflowAgentFailed;
  return detail::workflow_event<E>("WorkflowAgentFailed", kelvo_base::field("agent", &E::agent),
                                   kelvo_base::field("error", &E::error));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowOutputRecorded>) {
  using E = WorkflowOutputRecorded;
  return detail::workflow_event<E>("WorkflowOutputRecorded", kelvo_base::field("phaseId", &E::phase_id),
                                   kelvo_base::field("output", &E::output),
                                   kelvo_base::field("truncated", &E::truncated));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowCheckpointRecorded>) {
  using E = WorkflowCheckpointRecorded;
  return detail::workflow_event<E>("WorkflowCheckpointRecorded", kelvo_base::field("phaseId", &E::phase_id),
                                   kelvo_base::field("key", &E::key), kelvo_base::field("byteCount", &E::byte_count));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunPaused>) {
  using E = WorkflowRunPaused;
  return detail::workflow_event<E>("WorkflowRunPaused", kelvo_base::field("reason", &E::reason));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunResumed>) {
  using E = WorkflowRunResumed;
  return detail::workflow_event<E>("WorkflowRunResumed", kelvo_base::field("status", &E::status));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunStopped>) {
  using E = WorkflowRunStopped;
  return detail::workflow_event<E>("WorkflowRunStopped", kelvo_base::field("reason", &E::reason));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunCompleted>) {
  using E = WorkflowRunCompleted;
  return detail::workflow_event<E>("WorkflowRunCompleted", kelvo_base::field("summary", &E::summary));
}
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunFailed>) {
  using E = WorkflowRunFailed;
  return detail::workflow_event<E>("WorkflowRunFailed", kelvo_base::field("error", &E::error),
                                   kelvo_base::field("summary", &E::summary));
}

}  // namespace kelvo_api::dynamic_workflows
