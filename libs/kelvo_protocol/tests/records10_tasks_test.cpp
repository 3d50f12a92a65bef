#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/tasks_records.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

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

  EXPECT_EQ(write(TasksSubscribeResult{}),
            R"({"subscribed":true,"event_kinds":["task.started","task.output","task.completed","task.failed",)"
            R"("task.cancelled"]})");
}

}  // namespace
}  // namespace kelvo_protocol
