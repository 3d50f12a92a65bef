/*
 * Checks the JSON form of task and tool records, both by round trip and by writing records built
 * in code. The task records use snake_case keys, and a log timestamp is an array of numbers while
 * a task handle's times are text. Reading is held to the same forms, so a text timestamp in a log
 * is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/tasks.hpp"
#include "kelvo_protocol/tasks_records.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// Embedded in the submit, list and get cases. The unset `metadata`, `started_at` and `finished_at`
// are written as null, so dropping one of them here would break those comparisons.
const std::string kHandle =
    R"({"task_id":"k1","executor_id":"process","spec":{"kind":"process","description":"d","input_schema":{},)"
    R"("metadata":null},"state":"running","created_at":"2026-01-02T03:04:05Z","started_at":null,)"
    R"("finished_at":null})";

TEST(TaskRecords, RoundTripKeepsSnakeCaseKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"submit", R"({"task":)" + kHandle + "}", &round_trip<TasksSubmitResult>},
      {"list", R"({"tasks":[)" + kHandle + "]}", &round_trip<TasksListResult>},
      {"cancelled", R"({"cancelled":true})", &round_trip<TasksCancelResult>},
      {"tool call", R"({"text":"ok","data":{"n":1},"is_error":false})", &round_trip<ToolCallResult>},
      {"tool call without data", R"({"text":"","data":null,"is_error":true})", &round_trip<ToolCallResult>},
      {"tools list", R"({"tools":[{"name":"grep","description":"search","parameters":{"type":"object"}}]})",
       &round_trip<ToolsListResult>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  // A default-constructed result already reports `subscribed` as true and lists five event kinds,
  // so changing the defaults or their order changes this text.
  EXPECT_EQ(write(TasksSubscribeResult{}),
            R"({"subscribed":true,"event_kinds":["task.started","task.output","task.completed","task.failed",)"
            R"("task.cancelled"]})");
}

TEST(TaskRecords, LogTimestampsAreArraysAndCancelAlwaysCarriesReason) {
  TaskLogDescriptor log;
  log.stream = kelvo_api::tasks::TaskOutputStream::Stderr;
  log.chunk = "boom\n";
  // The time is read from its text form, but the log writes it as an array. January 2 becomes day
  // 2 of the year, so 03:04:05 UTC on that day gives 2026,2,3,4,5 followed by zeros.
  log.timestamp = kelvo_base::from_json<kelvo_base::DateTime>(kelvo_base::Json("2026-01-02T03:04:05Z"));
  EXPECT_EQ(write(log), R"({"stream":"stderr","chunk":"boom\n","timestamp":[2026,2,3,4,5,0,0,0,0]})");

  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
    std::string out;
  } cases[] = {
      {"get with an offset log", R"({"task":)" + kHandle +
           R"(,"logs":[{"stream":"stdout","chunk":"a","timestamp":[2024,366,23,59,59,5,-3,-30,0]}],"dropped_bytes":7})",
       &round_trip<TasksGetResult>, ""},
      {"cancel without reason", R"({"task_id":"k1"})", &round_trip<TasksCancelParams>,
       R"({"task_id":"k1","reason":null})"},
      {"cancel with reason", R"({"task_id":"k1","reason":"stop"})", &round_trip<TasksCancelParams>, ""},
  };
  // An empty `out` means the input should come back unchanged. Only the cancel without a reason
  // needs its own output, because the missing `reason` is written as null.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.out.empty() ? c.text : c.out) << c.name;

  // 2026 is not a leap year; the text form is refused.
  EXPECT_NE(read_error<TaskLogDescriptor>(R"({"stream":"stdout","chunk":"","timestamp":[2026,366,0,0,0,0,0,0,0]})")
                .find("invalid date-time array"),
            std::string::npos);
  // The text is a valid date, so this refusal is about the shape of the value and not its range.
  EXPECT_EQ(read_error<TaskLogDescriptor>(R"({"stream":"stdout","chunk":"","timestamp":"2026-01-02T03:04:05Z"})"),
            "invalid date-time array: expected an array of nine integers");
}

}  // namespace
}  // namespace kelvo_protocol
