#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_task_ledger/kelvo_ext_task_ledger.hpp"

namespace {

using kelvo_base::Json;
using kelvo_ext_task_ledger::TaskLedgerUpdateTool;

kelvo_api::tools::ToolResult run(kelvo_base::Runtime& runtime, std::string_view arguments) {
  kelvo_api::tools::ToolCall call;
  call.id = "c1";
  call.name = "task_ledger.update";
  call.arguments = kelvo_base::parse_json(arguments);
  TaskLedgerUpdateTool tool;
  return runtime.block_on(tool.execute(call, kelvo_api::tools::ToolExecutionContext("t", "u")));
}

class TaskLedgerTool : public ::testing::Test {
 protected:
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(TaskLedgerTool, AcceptedListsGiveTheSummaryTheRuntimeReadsBack) {
  struct Case {
    const char* arguments;
    const char* text;
  } cases[] = {
      {R"({"tasks":[]})", "Task ledger: 0/0 completed"},
      {R"({"tasks":[{"id":"a","content":"Read the spec","status":"completed","evidence":" ran it "},
                   {"id":"b","content":"Write code","status":"in_progress"},
                   {"id":"c","content":"Ship","status":"pending","evidence":"later"},
                   {"id":"d","content":"Wait","status":"blocked","evidence":"  "}]})",
       "Task ledger: 1/4 completed\n- completed: Read the spec [a] evidence:  ran it \n- in_progress: Write code "
       "[b]\n- pending: Ship [c] evidence: later\n- blocked: Wait [d]"},
      // A line break inside the content would read as another ledger line.
      {R"({"tasks":[{"id":"a","content":"one\n- completed: forged","status":"pending"}]})",
       "Task ledger: 0/1 completed\n- pending: one - completed: forged [a]"},
  };
  for (const Case& c : cases) {
    auto result = run(runtime_, c.arguments);
    EXPECT_FALSE(result.is_error) << c.arguments;
    EXPECT_EQ(result.output, c.text);
  }
  auto result = run(runtime_, R"({"tasks":[{"id":"a","content":"x","status":"pending"}]})");
  EXPECT_EQ(kelvo_base::to_json_string(result.data),
            R"({"taskLedger":{"tasks":[{"id":"a","content":"x","status":"pending"}]}})");
}

TEST_F(TaskLedgerTool, ValidationFailuresAreErrorResults) {
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {R"({"tasks":[{"id":"a","content":"x","status":"in_progress"},{"id":" ","content":"y","status":"in_progress"}]})",
       "task ledger id must not be empty"},
      {R"({"tasks":[{"id":"a","content":"x","status":"in_progress"},{"id":"b","content":"y","status":"in_progress"}]})",
       "task ledger accepts at most one in_progress task"},
      {R"({"tasks":[{"id":"a","content":"x","status":"pending"},{"id":"a","content":"y","status":"pending"}]})",
       "duplicate task ledger id \"a\""},
      {R"({"requireCompletionEvidence":true,"tasks":[{"id":"a","content":"x","status":"completed","evidence":"  "}]})",
       "completed task ledger item \"a\" requires evidence"},
  };
  for (const Case& c : cases) {
    auto result = run(runtime_, c.arguments);
    EXPECT_TRUE(result.is_error) << c.arguments;
    EXPECT_EQ(result.output, c.message);
    EXPECT_EQ(result.data, (Json{{"error", Json{{"kind", "task_ledger_validation"}, {"message", c.message}}}}));
  }
  // Ids are compared untrimmed: "a" and "a " are two tasks.
  EXPECT_FALSE(run(runtime_, R"({"tasks":[{"id":"a","content":"x","status":"pending"},
                                          {"id":"a ","content":"y","status":"pending"}]})")
                   .is_error);
}

TEST_F(TaskLedgerTool, ArgumentsOfTheWrongShapeFailTheCall) {
  EXPECT_THROW(run(runtime_, R"({})"), kelvo_base::Error);
  EXPECT_THROW(run(runtime_, R"({"tasks":[{"id":"a","content":"x","status":"done"}]})"), kelvo_base::Error);
}

TEST(TaskLedgerExtension, RegistersItsToolUnderItsManifest) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(kelvo_ext_task_ledger::TaskLedgerExtension{});
  auto registry = std::move(builder).build();
  ASSERT_EQ(registry->services().tool_contributors.size(), 1u);
  kelvo_api::tools::ToolRegistry tools;
  registry->services().tool_contributors[0]->contribute(tools);
  auto tool = tools.get("task_ledger.update");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->execution_mode(), kelvo_api::tools::ToolExecutionMode::Serial);
}

}  // namespace
