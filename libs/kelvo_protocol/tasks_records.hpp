// The task and tool results that tasks.hpp does not carry: the submitted
// task, the task list, the cancel and subscribe answers (snake_case keys, as
// the task runner's own records have), and the "tools/list" and "tools/call"
// answers. No key is ever left out.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/tasks.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct TasksSubmitResult {
  kelvo_api::tasks::TaskHandle task;
  friend bool operator==(const TasksSubmitResult&, const TasksSubmitResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksSubmitResult>) {
  return kelvo_base::record<TasksSubmitResult>("TasksSubmitResult",
                                               kelvo_base::field("task", &TasksSubmitResult::task));
}

struct TasksListResult {
  std::vector<kelvo_api::tasks::TaskHandle> tasks;
  friend bool operator==(const TasksListResult&, const TasksListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksListResult>) {
  return kelvo_base::record<TasksListResult>("TasksListResult", kelvo_base::field("tasks", &TasksListResult::tasks));
}

struct TasksCancelResult {
  bool cancelled = false;
  friend bool operator==(const TasksCancelResult&, const TasksCancelResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksCancelResult>) {
  return kelvo_base::record<TasksCancelResult>("TasksCancelResult",
                                               kelvo_base::field("cancelled", &TasksCancelResult::cancelled));
}

// The event kinds a task subscription delivers, in the order the answer lists them.
inline const std::vector<std::string>& task_event_kinds() {
  static const std::vector<std::string> kinds{"task.started", "task.output", "task.completed", "task.failed",
                                              "task.cancelled"};
  return kinds;
}

struct TasksSubscribeResult {
  bool subscribed = true;
  std::vector<std::string> event_kinds = task_event_kinds();
  friend bool operator==(const TasksSubscribeResult&, const TasksSubscribeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksSubscribeResult>) {
  using kelvo_base::field;
  return kelvo_base::record<TasksSubscribeResult>("TasksSubscribeResult",
                                                  field("subscribed", &TasksSubscribeResult::subscribed),
                                                  field("event_kinds", &TasksSubscribeResult::event_kinds));
}

struct ToolsListResult {
  std::vector<kelvo_api::tools::ToolSpec> tools;
  friend bool operator==(const ToolsListResult&, const ToolsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolsListResult>) {
  return kelvo_base::record<ToolsListResult>("ToolsListResult", kelvo_base::field("tools", &ToolsListResult::tools));
}

struct ToolCallResult {
  std::string text;
  kelvo_base::Json data;  // the tool's structured output
  bool is_error = false;
  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolCallResult>("ToolCallResult", field("text", &ToolCallResult::text),
                                            field("data", &ToolCallResult::data),
                                            field("is_error", &ToolCallResult::is_error));
}

}  // namespace kelvo_protocol
