// Params and results of the background-task methods ("tasks/*"). Unlike most
// protocol records these keys are snake_case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/tasks.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/date_time_array.hpp"
#include "kelvo_protocol/params.hpp"  // TasksSubmitParams

namespace kelvo_protocol {

struct TasksGetParams {
  std::string task_id;
  friend bool operator==(const TasksGetParams&, const TasksGetParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksGetParams>) {
  return kelvo_base::record<TasksGetParams>("TasksGetParams", kelvo_base::field("task_id", &TasksGetParams::task_id));
}

struct TasksCancelParams {
  std::string task_id;
  std::optional<std::string> reason;
  friend bool operator==(const TasksCancelParams&, const TasksCancelParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksCancelParams>) {
  using kelvo_base::field;
  return kelvo_base::record<TasksCancelParams>("TasksCancelParams", field("task_id", &TasksCancelParams::task_id),
                                               field("reason", &TasksCancelParams::reason));
}

struct TaskLogDescriptor {
  kelvo_api::tasks::TaskOutputStream stream = kelvo_api::tasks::TaskOutputStream::Stdout;
  std::string chunk;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TaskLogDescriptor&, const TaskLogDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskLogDescriptor>) {
  using kelvo_base::field;
  return kelvo_base::record<TaskLogDescriptor>("TaskLogDescriptor", field("stream", &TaskLogDescriptor::stream),
                                               field("chunk", &TaskLogDescriptor::chunk),
                                               field("timestamp", &TaskLogDescriptor::timestamp)
                                                   .with_codec(&date_time_to_array, &date_time_from_array));
}

struct TasksGetResult {
  kelvo_api::tasks::TaskHandle task;
  std::vector<TaskLogDescriptor> logs;
  std::uint64_t dropped_bytes = 0;
  friend bool operator==(const TasksGetResult&, const TasksGetResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksGetResult>) {
  using kelvo_base::field;
  return kelvo_base::record<TasksGetResult>("TasksGetResult", field("task", &TasksGetResult::task),
                                            field("logs", &TasksGetResult::logs),
                                            field("dropped_bytes", &TasksGetResult::dropped_bytes));
}

}  // namespace kelvo_protocol
