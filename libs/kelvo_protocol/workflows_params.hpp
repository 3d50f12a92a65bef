// Params of the workflow-run and workflow-script methods (the planning and
// saving requests live beside the other params and the results). Booleans
// are always written and read as false when missing.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct WorkflowsApproveParams {
  std::string run_id;
  // Deny is the initial value, so params built in code without a choice refuse the run instead of
  // approving it.
  kelvo_api::dynamic_workflows::WorkflowApprovalDecision decision =
      kelvo_api::dynamic_workflows::WorkflowApprovalDecision::Deny;
  std::optional<std::string> reason;
  friend bool operator==(const WorkflowsApproveParams&, const WorkflowsApproveParams&) = default;
};
// `decision` isn't marked with_default, so a request has to state it; the Deny initialiser doesn't
// stand in for a missing key. `reason` is optional for either decision and loses its key when
// unset.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsApproveParams>) {
  using kelvo_base::field;
  using P = WorkflowsApproveParams;
  return kelvo_base::record<P>("WorkflowsApproveParams", field("runId", &P::run_id), field("decision", &P::decision),
                               field("reason", &P::reason).skip_if_absent());
}

struct WorkflowsListParams {
  // Unset is distinct from an empty string: the first drops "threadId" from the object, the second
  // writes "threadId":"".
  std::optional<std::string> thread_id;
  bool include_terminal = false;  // also runs that have ended
  friend bool operator==(const WorkflowsListParams&, const WorkflowsListParams&) = default;
};
// No key here is mandatory. {} reads as no thread id and include_terminal false, and writing that
// value back gives {"includeTerminal":false}, so the text need not round-trip even though the
// value does.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsListParams>) {
  using kelvo_base::field;
  using P = WorkflowsListParams;
  return kelvo_base::record<P>("WorkflowsListParams", field("threadId", &P::thread_id).skip_if_absent(),
                               field("includeTerminal", &P::include_terminal).with_default());
}

// Two separate switches control the bulky parts of the answer, the script text and the agents;
// both are off unless requested.
struct WorkflowsGetParams {
  std::string run_id;
  bool include_script_body = false;
  bool include_agents = false;
  friend bool operator==(const WorkflowsGetParams&, const WorkflowsGetParams&) = default;
};
// {"runId":"r1"} is enough to read, with both switches false. Dropping with_default from either
// would make older or shorter requests of this kind fail to read.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsGetParams>) {
  using kelvo_base::field;
  using P = WorkflowsGetParams;
  return kelvo_base::record<P>("WorkflowsGetParams", field("runId", &P::run_id),
                               field("includeScriptBody", &P::include_script_body).with_default(),
                               field("includeAgents", &P::include_agents).with_default());
}

struct WorkflowsPauseParams {
  std::string run_id;
  // Off by default, so cancelling agents that are already running takes an explicit true in the
  // request.
  bool cancel_running_agents = false;
  std::optional<std::string> reason;
  friend bool operator==(const WorkflowsPauseParams&, const WorkflowsPauseParams&) = default;
};
// Two different rules for a missing key meet here: "cancelRunningAgents" reads as false and is
// written back, while "reason" reads as unset and stays out of the output.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsPauseParams>) {
  using kelvo_base::field;
  using P = WorkflowsPauseParams;
  return kelvo_base::record<P>("WorkflowsPauseParams", field("runId", &P::run_id),
                               field("cancelRunningAgents", &P::cancel_running_agents).with_default(),
                               field("reason", &P::reason).skip_if_absent());
}

// Has the run id as its sole member, unlike the pause and stop params, which also take a reason.
struct WorkflowsResumeParams {
  std::string run_id;
  friend bool operator==(const WorkflowsResumeParams&, const WorkflowsResumeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsResumeParams>) {
  return kelvo_base::record<WorkflowsResumeParams>("WorkflowsResumeParams",
                                                   kelvo_base::field("runId", &WorkflowsResumeParams::run_id));
}

// Has no counterpart to cancel_running_agents in the pause params, so a caller can't choose
// through this record what happens to running agents.
struct WorkflowsStopParams {
  std::string run_id;
  std::optional<std::string> reason;
  friend bool operator==(const WorkflowsStopParams&, const WorkflowsStopParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsStopParams>) {
  using kelvo_base::field;
  using P = WorkflowsStopParams;
  return kelvo_base::record<P>("WorkflowsStopParams", field("runId", &P::run_id),
                               field("reason", &P::reason).skip_if_absent());
}

// Needs both ids: the agent is named together with the run it belongs to.
struct WorkflowsRestartAgentParams {
  std::string run_id;
  std::string agent_id;
  friend bool operator==(const WorkflowsRestartAgentParams&, const WorkflowsRestartAgentParams&) = default;
};
// Neither field has a default or a skip mark, so both keys are expected in the request and both
// are written.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsRestartAgentParams>) {
  using kelvo_base::field;
  using P = WorkflowsRestartAgentParams;
  return kelvo_base::record<P>("WorkflowsRestartAgentParams", field("runId", &P::run_id),
                               field("agentId", &P::agent_id));
}

// Three independent filters decide which scripts are listed. With {} the workspace is unset and
// both switches are false, so user and built-in scripts have to be asked for explicitly.
struct WorkflowsScriptsListParams {
  std::optional<std::string> workspace;
  bool include_user = false;
  bool include_builtin = false;
  friend bool operator==(const WorkflowsScriptsListParams&, const WorkflowsScriptsListParams&) = default;
};
// The workspace key disappears when unset, but the two switches are written even when false.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsScriptsListParams>) {
  using kelvo_base::field;
  using P = WorkflowsScriptsListParams;
  return kelvo_base::record<P>("WorkflowsScriptsListParams", field("workspace", &P::workspace).skip_if_absent(),
                               field("includeUser", &P::include_user).with_default(),
                               field("includeBuiltin", &P::include_builtin).with_default());
}

// A script is named by its id, or by name and source.
struct WorkflowsScriptsReadParams {
  // The choice between id and name with source is spread over separate optionals, and the type
  // doesn't tie them together. {"name":"build"} leaves both script_id and source unset, so the
  // code that receives the params has to decide which form it was given.
  std::optional<std::string> script_id;
  std::optional<std::string> name;
  // Optional and without an initial kind, so a request that names no source stays distinguishable
  // from one that names the first enumerator.
  std::optional<kelvo_api::dynamic_workflows::WorkflowScriptSourceKind> source;
  bool include_body = false;
  friend bool operator==(const WorkflowsScriptsReadParams&, const WorkflowsScriptsReadParams&) = default;
};
// Since all three naming fields are skipped when unset, a lookup by id writes just "scriptId" and
// "includeBody".
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsScriptsReadParams>) {
  using kelvo_base::field;
  using P = WorkflowsScriptsReadParams;
  return kelvo_base::record<P>("WorkflowsScriptsReadParams", field("scriptId", &P::script_id).skip_if_absent(),
                               field("name", &P::name).skip_if_absent(),
                               field("source", &P::source).skip_if_absent(),
                               field("includeBody", &P::include_body).with_default());
}

// The id is mandatory here, unlike in the read params: a deletion can't be addressed by name and
// source.
struct WorkflowsScriptsDeleteParams {
  std::string script_id;
  bool delete_file = false;  // also delete the script's file
  friend bool operator==(const WorkflowsScriptsDeleteParams&, const WorkflowsScriptsDeleteParams&) = default;
};
// A request without "deleteFile" reads as false, so the file on disk goes only when the caller
// says so.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsScriptsDeleteParams>) {
  using kelvo_base::field;
  using P = WorkflowsScriptsDeleteParams;
  return kelvo_base::record<P>("WorkflowsScriptsDeleteParams", field("scriptId", &P::script_id),
                               field("deleteFile", &P::delete_file).with_default());
}

}  // namespace kelvo_protocol
