/*
 * Gives the workflow enumerations their log text and computes two derived values for a run: a
 * rough cost estimate from the script text and a short preview of its report. Each stream operator
 * delegates to the debug_name overload for its type, so printed and returned names cannot differ.
 * The functions share no state and may be called in any order.
 */
#include "kelvo_api/dynamic_workflows.hpp"

#include <algorithm>
#include <ostream>

#include "kelvo_base/text.hpp"

namespace kelvo_api::dynamic_workflows {

// The returned views point at string literals, so they stay valid for the whole program. These
// spellings differ from the JSON ones: AwaitingApproval here is "awaitingApproval" on the wire.
std::string_view debug_name(WorkflowRunStatus status) noexcept {
  switch (status) {
    case WorkflowRunStatus::Drafted: return "Drafted";
    case WorkflowRunStatus::AwaitingApproval: return "AwaitingApproval";
    case WorkflowRunStatus::Queued: return "Queued";
    case WorkflowRunStatus::Running: return "Running";
    case WorkflowRunStatus::Paused: return "Paused";
    case WorkflowRunStatus::ApprovalWait: return "ApprovalWait";
    case WorkflowRunStatus::Completed: return "Completed";
    case WorkflowRunStatus::Failed: return "Failed";
    case WorkflowRunStatus::Stopped: return "Stopped";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer.
  // With no default label, compilers can warn when a new enumerator lacks a case.
  return "?";
}

std::string_view debug_name(WorkflowPhaseStatus status) noexcept {
  switch (status) {
    case WorkflowPhaseStatus::Queued: return "Queued";
    case WorkflowPhaseStatus::Running: return "Running";
    case WorkflowPhaseStatus::Completed: return "Completed";
    case WorkflowPhaseStatus::Failed: return "Failed";
    case WorkflowPhaseStatus::Skipped: return "Skipped";
  }
  return "?";
}

std::string_view debug_name(WorkflowAgentStatus status) noexcept {
  switch (status) {
    case WorkflowAgentStatus::Queued: return "Queued";
    case WorkflowAgentStatus::Running: return "Running";
    case WorkflowAgentStatus::Completed: return "Completed";
    case WorkflowAgentStatus::Failed: return "Failed";
    case WorkflowAgentStatus::Timeout: return "Timeout";
    case WorkflowAgentStatus::Cancelled: return "Cancelled";
  }
  return "?";
}

std::string_view debug_name(WorkflowScriptSourceKind kind) noexcept {
  switch (kind) {
    case WorkflowScriptSourceKind::Generated: return "Generated";
    case WorkflowScriptSourceKind::BuiltIn: return "BuiltIn";
    case WorkflowScriptSourceKind::User: return "User";
    case WorkflowScriptSourceKind::Workspace: return "Workspace";
    case WorkflowScriptSourceKind::Extension: return "Extension";
  }
  return "?";
}

std::string_view debug_name(WorkflowApprovalDecision decision) noexcept {
  switch (decision) {
    case WorkflowApprovalDecision::RunOnce: return "RunOnce";
    case WorkflowApprovalDecision::AlwaysForScriptAndWorkspace: return "AlwaysForScriptAndWorkspace";
    case WorkflowApprovalDecision::Deny: return "Deny";
  }
  return "?";
}

// A scoped enum has no implicit conversion to an integer, so streaming one needs its own overload.
// Argument-dependent lookup finds these because they share the enums' namespace.
std::ostream& operator<<(std::ostream& out, WorkflowRunStatus status) { return out << debug_name(status); }
std::ostream& operator<<(std::ostream& out, WorkflowPhaseStatus status) { return out << debug_name(status); }
std::ostream& operator<<(std::ostream& out, WorkflowAgentStatus status) { return out << debug_name(status); }
std::ostream& operator<<(std::ostream& out, WorkflowScriptSourceKind kind) { return out << debug_name(kind); }
std::ostream& operator<<(std::ostream& out, WorkflowApprovalDecision decision) {
  return out << debug_name(decision);
}

WorkflowCostEstimate estimate_workflow_cost(std::string_view script_text) {
  WorkflowCostEstimate estimate;
  // A plain substring search, not a parse: a mention inside a script comment counts, and several
  // mentions still give 1.
  const std::uint32_t agents = script_text.find("ctx.agents") != std::string_view::npos ? 1 : 0;
  // Minimum and maximum are always equal here, so the estimate is never a range.
  estimate.min_child_agents = agents;
  estimate.max_child_agents = agents;
  // Integer division rounds down: 10 bytes give 2, while 3 bytes or an empty script give 0, which
  // max raises to 1. The explicit template argument lets the size_t quotient and the int literal
  // share one type.
  estimate.estimated_prompt_tokens = std::max<std::uint64_t>(script_text.size() / 4, 1);
  // The completion tokens and the warning stay unset, so in JSON the first is null and the second
  // is left out.
  return estimate;
}

std::string workflow_report_preview(std::string_view report) {
  // The limit counts characters, so multi-byte text can yield more than 512 bytes. The result is a
  // string that owns its text and does not depend on the report's lifetime.
  return std::string(kelvo_base::truncate_chars(report, kWorkflowReportPreviewChars));
}

}  // namespace kelvo_api::dynamic_workflows
