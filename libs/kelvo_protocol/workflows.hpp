// Results of the scripted-workflow methods ("workflows/*"), the save scope
// and the params of "workflows/save". The runs, summaries, approvals, agents
// and scripts inside are the workflow model's records; no key is left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Where "workflows/save" stores a run's script: the user's or the workspace's
// workflow folder. Read from the exact lower-case text (or {"user": null}).
enum class WorkflowsSaveScope : std::uint8_t { User, Workspace };
// This one table ties each enumerator to its text, so a new scope needs an entry here as well as
// in the enum. The match is on exact case: "user" gives User, while "User" matches no entry.
constexpr auto json_enum(kelvo_base::JsonTag<WorkflowsSaveScope>) {
  using S = WorkflowsSaveScope;
  return kelvo_base::enum_names<S>("WorkflowsSaveScope", {{S::User, "user"}, {S::Workspace, "workspace"}});
}

// Identifies the run whose script is to be stored and the name to store it under. Both are plain
// strings next to each other, so swapping them in a positional initialiser still compiles.
struct WorkflowsSaveParams {
  std::string run_id;
  std::string name;
  WorkflowsSaveScope scope = WorkflowsSaveScope::User;
  // False unless the caller asks for it, so replacing an existing script takes an explicit true.
  bool overwrite = false;
  friend bool operator==(const WorkflowsSaveParams&, const WorkflowsSaveParams&) = default;
};
// Only `overwrite` is marked with_default. {"runId":"r1","name":"n","scope":"user"} is thus a full
// request and reads with overwrite false, whereas the User initialiser of `scope` serves code that
// builds the struct and not a request without the key.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsSaveParams>) {
  using kelvo_base::field;
  using P = WorkflowsSaveParams;
  return kelvo_base::record<P>("WorkflowsSaveParams", field("runId", &P::run_id), field("name", &P::name),
                               field("scope", &P::scope), field("overwrite", &P::overwrite).with_default());
}

// Pairs the planned run with a flag, so a client learns whether to ask for approval without
// interpreting the run's own state.
struct WorkflowsPlanResult {
  kelvo_api::dynamic_workflows::WorkflowRun run;
  bool approval_required = false;  // the run waits for "workflows/approve"
  friend bool operator==(const WorkflowsPlanResult&, const WorkflowsPlanResult&) = default;
};
// "approvalRequired" is written when false too, so a client can test its value and never its
// presence.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsPlanResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowsPlanResult>("WorkflowsPlanResult", field("run", &WorkflowsPlanResult::run),
                                                 field("approvalRequired", &WorkflowsPlanResult::approval_required));
}

// Returns the run as well as the approval record, letting a client update both from one answer.
struct WorkflowsApproveResult {
  kelvo_api::dynamic_workflows::WorkflowRun run;
  kelvo_api::dynamic_workflows::WorkflowApproval approval;
  friend bool operator==(const WorkflowsApproveResult&, const WorkflowsApproveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsApproveResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowsApproveResult>("WorkflowsApproveResult",
                                                    field("run", &WorkflowsApproveResult::run),
                                                    field("approval", &WorkflowsApproveResult::approval));
}

// Carries summaries where the other run answers carry the full WorkflowRun; details of one run
// come from "workflows/get".
struct WorkflowsListResult {
  std::vector<kelvo_api::dynamic_workflows::WorkflowRunSummary> runs;
  friend bool operator==(const WorkflowsListResult&, const WorkflowsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsListResult>) {
  return kelvo_base::record<WorkflowsListResult>("WorkflowsListResult",
                                                 kelvo_base::field("runs", &WorkflowsListResult::runs));
}

// The run after "workflows/get", "workflows/pause", "workflows/resume" or "workflows/stop".
struct WorkflowsRunResult {
  kelvo_api::dynamic_workflows::WorkflowRun run;
  friend bool operator==(const WorkflowsRunResult&, const WorkflowsRunResult&) = default;
};
// The four aliases below name this same type, so they share this overload and the record name
// "WorkflowsRunResult". A key added here appears in the answers of all four methods, and a
// separate json_record for one alias would be a redefinition. A method that needs an extra key
// must first get a struct of its own.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsRunResult>) {
  return kelvo_base::record<WorkflowsRunResult>("WorkflowsRunResult",
                                                kelvo_base::field("run", &WorkflowsRunResult::run));
}
using WorkflowsGetResult = WorkflowsRunResult;
using WorkflowsPauseResult = WorkflowsRunResult;
using WorkflowsResumeResult = WorkflowsRunResult;
using WorkflowsStopResult = WorkflowsRunResult;

// Holds the restarted agent beside the whole run, so the client needn't search the run for it.
struct WorkflowsRestartAgentResult {
  kelvo_api::dynamic_workflows::WorkflowRun run;
  kelvo_api::dynamic_workflows::WorkflowAgentRun agent;
  friend bool operator==(const WorkflowsRestartAgentResult&, const WorkflowsRestartAgentResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsRestartAgentResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowsRestartAgentResult>("WorkflowsRestartAgentResult",
                                                         field("run", &WorkflowsRestartAgentResult::run),
                                                         field("agent", &WorkflowsRestartAgentResult::agent));
}

// The list may be empty and is then written as "scripts":[].
struct WorkflowsScriptsListResult {
  std::vector<kelvo_api::dynamic_workflows::WorkflowScript> scripts;
  friend bool operator==(const WorkflowsScriptsListResult&, const WorkflowsScriptsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsScriptsListResult>) {
  return kelvo_base::record<WorkflowsScriptsListResult>(
      "WorkflowsScriptsListResult", kelvo_base::field("scripts", &WorkflowsScriptsListResult::scripts));
}

// The script read by "workflows/scripts/read", or as saved by "workflows/save".
struct WorkflowsScriptResult {
  kelvo_api::dynamic_workflows::WorkflowScript script;
  friend bool operator==(const WorkflowsScriptResult&, const WorkflowsScriptResult&) = default;
};
// Shared by the read and save answers through the aliases below, so both write the same record
// name and the same single key. Changing the shape for one of them changes it for the other.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsScriptResult>) {
  return kelvo_base::record<WorkflowsScriptResult>("WorkflowsScriptResult",
                                                   kelvo_base::field("script", &WorkflowsScriptResult::script));
}
using WorkflowsScriptsReadResult = WorkflowsScriptResult;
using WorkflowsSaveResult = WorkflowsScriptResult;

struct WorkflowsScriptsDeleteResult {
  std::string script_id;  // as the request named it
  // Starts at false, so a result returned before the deletion is confirmed doesn't claim success.
  bool deleted = false;
  friend bool operator==(const WorkflowsScriptsDeleteResult&, const WorkflowsScriptsDeleteResult&) = default;
};
// Both keys are written whatever the outcome: a request for "s1" that deletes nothing gives
// {"scriptId":"s1","deleted":false}.
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsScriptsDeleteResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkflowsScriptsDeleteResult>("WorkflowsScriptsDeleteResult",
                                                          field("scriptId", &WorkflowsScriptsDeleteResult::script_id),
                                                          field("deleted", &WorkflowsScriptsDeleteResult::deleted));
}

}  // namespace kelvo_protocol
