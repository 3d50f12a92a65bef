// The process-extension protocol records for "subagent_dispatcher" and
// "task_executor" services. Framing, ids, time-outs and stream routing
// belong to the process host.
//
//   method                  sent by  kind          params                             result
//   "subagents/definitions" host     request       ProcessSubagentDefinitionsParams   ProcessSubagentDefinitionsResult
//   "subagents/dispatch"    host     request       ProcessSubagentDispatchParams      ProcessSubagentDispatchAck
//   "subagents/event"       child    notification  ProcessSubagentEventNotification
//   "subagents/cancel"      host     request       ProcessSubagentCancelParams        (not interpreted)
//   "tasks/spec"            host     request       ProcessTaskSpecParams              ProcessTaskSpecResult
//   "tasks/execute"         host     request       ProcessTaskExecuteParams           ProcessTaskExecuteAck
//   "tasks/event"           child    notification  ProcessTaskEventNotification
//   "tasks/cancel"          host     request       ProcessTaskCancelParams            (not interpreted)
//
// A dispatch (an execution) runs as: the request under a new id, the
// child's acknowledgement repeating it, any number of "status" ("output")
// events, then one terminal "completed" or "failed" event. The two event
// enumerations are internally tagged by "type".
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::process_extension::dispatch {

// ---------------------------------------------------------------------------
// Sub-agents

struct ProcessSubagentDefinitionsParams {
  std::string dispatcher_id;  // the "subagent_dispatcher" service's id, as declared
  friend bool operator==(const ProcessSubagentDefinitionsParams&, const ProcessSubagentDefinitionsParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessSubagentDefinitionsParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessSubagentDefinitionsParams>(
      "ProcessSubagentDefinitionsParams", field("dispatcherId", &ProcessSubagentDefinitionsParams::dispatcher_id));
}

struct ProcessSubagentDefinitionsResult {
  std::vector<subagents::dispatcher::SubagentDefinition> definitions;
  friend bool operator==(const ProcessSubagentDefinitionsResult&, const ProcessSubagentDefinitionsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessSubagentDefinitionsResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessSubagentDefinitionsResult>(
      "ProcessSubagentDefinitionsResult", field("definitions", &ProcessSubagentDefinitionsResult::definitions));
}

struct ProcessSubagentDispatchParams {
  std::string dispatcher_id;
  std::string dispatch_id;  // a new version-4 UUID per request
  std::string parent_thread_id;
  std::string parent_turn_id;
  subagents::dispatcher::SubagentRequest request;
  friend bool operator==(const ProcessSubagentDispatchParams&, const ProcessSubagentDispatchParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessSubagentDispatchParams>) {
  using kelvo_base::field;
  using P = ProcessSubagentDispatchParams;
  return kelvo_base::record<P>("ProcessSubagentDispatchParams", field("dispatcherId", &P::dispatcher_id),
                               field("dispatchId", &P::dispatch_id), field("parentThreadId", &P::parent_thread_id),
                               field("parentTurnId", &P::parent_turn_id), field("request", &P::request));
}

// Must repeat the request's dispatchId; the host refuses any other.
struct ProcessSubagentDispatchAck {
  std::string dispatch_id;
  friend bool operator==(const ProcessSubagentDispatchAck&, const ProcessSubagentDispatchAck&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessSubagentDispatchAck>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessSubagentDispatchAck>("ProcessSubagentDispatchAck",
                                                        field("dispatchId", &ProcessSubagentDispatchAck::dispatch_id));
}

namespace subagent_event {
struct Status {
  std::string status;
  std::optional<std::string> detail;
  friend bool operator==(const Status&, const Status&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Status>) {
  using kelvo_base::field;
  return kelvo_base::record<Status>("Status", field("status", &Status::status),
                                    field("detail", &Status::detail).skip_if_absent());
}
struct Completed {
  subagents::dispatcher::SubagentResult result;
  friend bool operator==(const Completed&, const Completed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Completed>) {
  using kelvo_base::field;
  return kelvo_base::record<Completed>("Completed", field("result", &Completed::result));
}
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Failed>) {
  using kelvo_base::field;
  return kelvo_base::record<Failed>("Failed", field("error", &Failed::error));
}
using ProcessSubagentEvent = std::variant<Status, Completed, Failed>;
constexpr auto json_variant(kelvo_base::JsonTag<ProcessSubagentEvent>) {
  return kelvo_base::internally_tagged<ProcessSubagentEvent>("ProcessSubagentEvent", "type",
                                                             {"status", "completed", "failed"});
}
}  // namespace subagent_event
using subagent_event::ProcessSubagentEvent;

struct ProcessSubagentEventNotification {
  std::string dispatch_id;
  ProcessSubagentEvent event;
  friend bool operator==(const ProcessSubagentEventNotification&, const ProcessSubagentEventNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessSubagentEventNotification>) {
  using kelvo_base::field;
  using N = ProcessSubagentEventNotification;
  return kelvo_base::record<N>("ProcessSubagentEventNotification", field("dispatchId", &N::dispatch_id),
                               field("event", &N::event));
}

struct ProcessSubagentCancelParams {
  std::string dispatcher_id;
  std::string dispatch_id;
  std::optional<std::string> reason;
  friend bool operator==(const ProcessSubagentCancelParams&, const ProcessSubagentCancelParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessSubagentCancelParams>) {
  using kelvo_base::field;
  using P = ProcessSubagentCancelParams;
  return kelvo_base::record<P>("ProcessSubagentCancelParams", field("dispatcherId", &P::dispatcher_id),
                               field("dispatchId", &P::dispatch_id), field("reason", &P::reason).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Tasks

struct ProcessTaskSpecParams {
  std::string executor_id;  // the "task_executor" service's id, as declared
  friend bool operator==(const ProcessTaskSpecParams&, const ProcessTaskSpecParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskSpecParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessTaskSpecParams>("ProcessTaskSpecParams",
                                                   field("executorId", &ProcessTaskSpecParams::executor_id));
}

struct ProcessTaskSpecResult {
  tasks::TaskSpec spec;
  friend bool operator==(const ProcessTaskSpecResult&, const ProcessTaskSpecResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskSpecResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessTaskSpecResult>("ProcessTaskSpecResult", field("spec", &ProcessTaskSpecResult::spec));
}

struct ProcessTaskExecuteParams {
  std::string executor_id;
  std::string execution_id;  // a new version-4 UUID per request
  std::string task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> workspace_root;
  kelvo_base::Json input;  // always written
  friend bool operator==(const ProcessTaskExecuteParams&, const ProcessTaskExecuteParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskExecuteParams>) {
  using kelvo_base::field;
  using P = ProcessTaskExecuteParams;
  return kelvo_base::record<P>("ProcessTaskExecuteParams", field("executorId", &P::executor_id),
                               field("executionId", &P::execution_id), field("taskId", &P::task_id),
                               field("threadId", &P::thread_id).skip_if_absent(),
                               field("turnId", &P::turn_id).skip_if_absent(),
                               field("workspaceRoot", &P::workspace_root).skip_if_absent(),
                               field("input", &P::input));
}

// Must repeat the request's executionId; the host refuses any other.
struct ProcessTaskExecuteAck {
  std::string execution_id;
  friend bool operator==(const ProcessTaskExecuteAck&, const ProcessTaskExecuteAck&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskExecuteAck>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessTaskExecuteAck>("ProcessTaskExecuteAck",
                                                   field("executionId", &ProcessTaskExecuteAck::execution_id));
}

namespace task_event {
struct Output {
  tasks::TaskOutputStream stream = tasks::TaskOutputStream::Stdout;
  std::string chunk;
  friend bool operator==(const Output&, const Output&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Output>) {
  using kelvo_base::field;
  return kelvo_base::record<Output>("Output", field("stream", &Output::stream), field("chunk", &Output::chunk));
}
struct Completed {
  tasks::TaskExecutionResult result;
  friend bool operator==(const Completed&, const Completed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Completed>) {
  using kelvo_base::field;
  return kelvo_base::record<Completed>("Completed", field("result", &Completed::result));
}
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Failed>) {
  using kelvo_base::field;
  return kelvo_base::record<Failed>("Failed", field("error", &Failed::error));
}
using ProcessTaskEvent = std::variant<Output, Completed, Failed>;
constexpr auto json_variant(kelvo_base::JsonTag<ProcessTaskEvent>) {
  return kelvo_base::internally_tagged<ProcessTaskEvent>("ProcessTaskEvent", "type", {"output", "completed", "failed"});
}
}  // namespace task_event
using task_event::ProcessTaskEvent;

struct ProcessTaskEventNotification {
  std::string execution_id;
  ProcessTaskEvent event;
  friend bool operator==(const ProcessTaskEventNotification&, const ProcessTaskEventNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskEventNotification>) {
  using kelvo_base::field;
  using N = ProcessTaskEventNotification;
  return kelvo_base::record<N>("ProcessTaskEventNotification", field("executionId", &N::execution_id),
                               field("event", &N::event));
}

struct ProcessTaskCancelParams {
  std::string executor_id;
  std::string execution_id;
  std::optional<std::string> reason;
  friend bool operator==(const ProcessTaskCancelParams&, const ProcessTaskCancelParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessTaskCancelParams>) {
  using kelvo_base::field;
  using P = ProcessTaskCancelParams;
  return kelvo_base::record<P>("ProcessTaskCancelParams", field("executorId", &P::executor_id),
                               field("executionId", &P::execution_id), field("reason", &P::reason).skip_if_absent());
}

}  // namespace kelvo_api::process_extension::dispatch
