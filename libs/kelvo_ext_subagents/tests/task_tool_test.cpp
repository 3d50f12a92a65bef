/*
 * Checks the tool that dispatches a single sub-agent, from its JSON arguments to its result, with
 * a FakeDispatcher in place of real children. The fixture's run() builds a new TaskTool for each
 * call, parses the arguments and blocks until execute() ends. The dispatcher is shared by all
 * calls of one test, so its requests add up and its `answer` stays until replaced. Tests look
 * either at the recorded requests, to see what was sent on, or at the result, where a refusal
 * carries its code under error.kind. The last test also registers the tools through the
 * contributor.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_subagents/tool.hpp"
#include "fake_dispatcher.hpp"

namespace {

using kelvo_api::policy_mode::PolicyMode;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_base::Json;
using kelvo_ext_subagents::tool::TaskTool;
using subagents_testing::definition;
using subagents_testing::FakeDispatcher;
using subagents_testing::SubagentRequest;
using subagents_testing::SubagentResult;

class TaskToolTest : public ::testing::Test {
 protected:
  TaskToolTest() {
    // The plan mode cases depend on builder having edit and explore having none, and the last test
    // expects these tool lists in a description.
    dispatcher_->roles = {definition("explore", {"read_file", "grep"}), definition("builder", {"read_file", "edit"})};
  }
  kelvo_api::tools::ToolResult run(std::string_view arguments, PolicyMode mode = PolicyMode::Default,
                                   std::optional<std::string> fixed = std::nullopt,
                                   std::optional<kelvo_api::model_ref::ModelSelection> parent = std::nullopt) {
    // With `fixed` set this is a role tool, such as "task_explore" for explore; without it, it is
    // the general "task".
    TaskTool tool(fixed ? "task_" + *fixed : "task", fixed, dispatcher_);
    kelvo_api::tools::ToolCall call;
    call.id = "call-1";
    call.name = fixed ? "task_" + *fixed : "task";
    call.arguments = kelvo_base::parse_json(arguments);
    kelvo_api::tools::ToolExecutionContext context("parent", "turn", mode);
    context.parent_model_selection = parent;
    return runtime_.block_on(tool.execute(call, context));
  }
  static std::string kind(const kelvo_api::tools::ToolResult& result) {
    const Json* error = result.data.find("error");
    return error ? error->at("kind").get_string() : "<none>";
  }

  std::shared_ptr<FakeDispatcher> dispatcher_ = std::make_shared<FakeDispatcher>();
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(TaskToolTest, BadArgumentsAreRefusedBeforeAnyDispatch) {
  struct Case {
    const char* arguments;
    const char* kind;
    const char* message;  // empty: only the kind is checked
  } cases[] = {
      {R"({"description":"  ","prompt":""})", "invalid_arguments", "description must not be empty"},
      {R"({"description":"d","prompt":" \n"})", "invalid_arguments", "prompt must not be empty"},
      {R"({"description":"d","prompt":"p","timeout_seconds":0,"max_concurrent":0})", "invalid_arguments",
       "timeout_seconds must be at least 1"},
      {R"({"description":"d","prompt":"p","max_concurrent":0})", "invalid_arguments", "max_concurrent must be at least 1"},
      {R"({"description":"d","prompt":"p","priority":1})", "invalid_arguments", ""},
      {R"({"description":"d","prompt":"p","lane":"boss"})", "invalid_arguments", ""},
      {R"({"prompt":"p"})", "invalid_arguments", ""},
      {R"("just text")", "invalid_arguments", ""},
      {R"({"description":"d","prompt":"p","subagent_type":"scout"})", "unknown_subagent_type", ""},
  };
  // Two rows break two rules at once and so fix the order of the checks: a blank description is
  // reported before a blank prompt, and timeout_seconds before max_concurrent.
  for (const Case& c : cases) {
    auto result = run(c.arguments);
    EXPECT_TRUE(result.is_error) << c.arguments;
    EXPECT_EQ(kind(result), c.kind) << c.arguments;
    if (*c.message != '\0') {
      EXPECT_EQ(result.output, c.message);
    }
    // The same text has to appear in the output and in the structured error.
    EXPECT_EQ(result.data.at("error").at("message").get_string(), result.output);
  }
  // One check after the loop covers all the rows, as the dispatcher keeps every request it gets.
  EXPECT_TRUE(dispatcher_->requests().empty());
}

TEST_F(TaskToolTest, ChildrenInheritTheParentProviderAndModel) {
  auto parent = kelvo_api::model_ref::ModelSelection::kelvo("fake", "fake-model");
  // Three calls: no parent selection, a parent selection, and a parent selection with a model
  // named in the arguments.
  run(R"({"description":"d","prompt":"p"})");
  run(R"({"description":"d","prompt":"p"})", PolicyMode::Default, std::nullopt, parent);
  run(R"({"description":"d","prompt":"p","model":"other"})", PolicyMode::Default, std::nullopt, parent);
  auto requests = dispatcher_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // With no parent to inherit from, both fields stay unset and no default is filled in.
  EXPECT_FALSE(requests[0].model);
  EXPECT_FALSE(requests[0].provider);
  EXPECT_EQ(requests[1].model, "fake-model");
  EXPECT_EQ(requests[1].provider, "fake");
  // Naming a model replaces the model alone; the provider still comes from the parent.
  EXPECT_EQ(requests[2].model, "other");
  EXPECT_EQ(requests[2].provider, "fake");
}

TEST_F(TaskToolTest, PlanModeKeepsStateChangingToolsFromChildren) {
  struct Case {
    const char* arguments;
    PolicyMode mode;
    const char* refusal;  // empty: dispatched
  } cases[] = {
      {R"({"description":"d","prompt":"p","lane":"editor"})", PolicyMode::Plan,
       "plan mode only allows scout or reviewer subagent lanes"},
      {R"({"description":"d","prompt":"p","lane":"reviewer","tools":["read_file"]})", PolicyMode::Plan, ""},
      {R"({"description":"d","prompt":"p","lane":"scout","allowed_tools":["shell"]})", PolicyMode::Plan,
       "plan mode blocks editor, runner, write, and process subagent tools"},
      {R"({"description":"d","prompt":"p","subagent_type":"explore","tools":["Write_File"]})", PolicyMode::Plan, ""},
      // The role itself declares edit: the child would get it.
      {R"({"description":"d","prompt":"p","subagent_type":"builder"})", PolicyMode::Plan,
       "plan mode blocks editor, runner, write, and process subagent tools"},
      {R"({"description":"d","prompt":"p","subagent_type":"builder","lane":"scout"})", PolicyMode::Plan, ""},
      {R"({"description":"d","prompt":"p","subagent_type":"builder","tools":["read_file"]})", PolicyMode::Plan, ""},
      {R"({"description":"d","prompt":"p","lane":"runner","tools":["exec_command"]})", PolicyMode::AcceptAll, ""},
  };
  // The bare builder role is refused in plan mode, but it passes once the call names the scout
  // lane or gives a tool list without edit. The runner lane with exec_command passes because that
  // row is not in plan mode.
  for (const Case& c : cases) {
    // Requests pile up over the rows, so each row compares with the count taken just before it.
    const std::size_t before = dispatcher_->requests().size();
    auto result = run(c.arguments, c.mode);
    if (*c.refusal == '\0') {
      EXPECT_EQ(dispatcher_->requests().size(), before + 1) << c.arguments;
    } else {
      EXPECT_EQ(kind(result), "policy_mode") << c.arguments;
      EXPECT_EQ(result.output, c.refusal);
      // The count must not move: a refusal has to come before the dispatch, not after it.
      EXPECT_EQ(dispatcher_->requests().size(), before) << c.arguments;
    }
  }
}

TEST_F(TaskToolTest, ResultsCarryTheChildOutcome) {
  // The prompt "fail" gives a failed child; any other prompt gives a completed one.
  dispatcher_->answer = [](SubagentRequest request) -> kelvo_base::Task<SubagentResult> {
    SubagentResult result;
    result.thread_id = "ct";
    result.turn_id = "cu";
    result.agent_type = "explore";
    result.final_message = "Conclusion: " + request.prompt;
    result.exit_reason = request.prompt == "fail" ? SubagentExitReason::Failed : SubagentExitReason::Completed;
    // The error entry is there to be dropped: a completed child must not show an error taken from
    // its metadata.
    result.metadata = Json{{"lane", "scout"}, {"summary_contract", "c"}, {"error", Json{{"kind", "ignored"}}}};
    // Here the metadata has no error, so the one expected below must come from the tool.
    if (request.prompt == "fail") result.metadata = Json{{"lane", "scout"}};
    co_return result;
  };
  auto ok = run(R"({"description":"look","prompt":"p"})");
  EXPECT_FALSE(ok.is_error);
  // The output is the agent type and the description on one line, a blank line, then the child's
  // final message.
  EXPECT_EQ(ok.output, "explore: look\n\nConclusion: p");
  // The metadata entries lane and summary_contract end up beside the tool's own fields, not
  // nested. Comparing text also fixes the order of the keys.
  EXPECT_EQ(kelvo_base::to_json_string(ok.data),
            R"({"thread_id":"ct","turn_id":"cu","agent_type":"explore","model":null,"usage":null,)"
            R"("exit_reason":"completed","lane":"scout","summary_contract":"c"})");
  auto failed = run(R"({"description":"look","prompt":"fail"})");
  EXPECT_TRUE(failed.is_error);
  // For a failed child the tool adds an error of kind dispatch_failed.
  EXPECT_EQ(kelvo_base::to_json_string(failed.data),
            R"({"thread_id":"ct","turn_id":"cu","agent_type":"explore","model":null,"usage":null,)"
            R"("exit_reason":"failed","lane":"scout","error":{"kind":"dispatch_failed"}})");
}

TEST_F(TaskToolTest, DispatchFailuresGetStableCodes) {
  struct Case {
    const char* message;
    const char* kind;
  } cases[] = {
      {"unknown subagent type \"x\"", "unknown_subagent_type"},
      {"subagent tool \"Read\" is not registered", "tool_whitelist"},
      {"requested tool \"grep\" is not allowed by subagent \"explore\"", "tool_whitelist"},
      {"subagent attempted unavailable tool \"x\"", "tool_whitelist"},
      {"subagent timed out", "timeout"},
      {"request timeout", "timeout"},
      {"connection reset by peer", "dispatch_failed"},
  };
  for (const Case& c : cases) {
    // An owned copy for the lambda to capture, because `answer` stays in the dispatcher after this
    // pass of the loop.
    std::string message = c.message;
    dispatcher_->answer = [message](SubagentRequest) -> kelvo_base::Task<SubagentResult> {
      // The message is the outer context and "cause beneath" the inner error. The kind and the
      // output must both come from the outer text.
      throw std::move(kelvo_base::Error("cause beneath").context(message));
      // Never reached; it makes the lambda a coroutine, so the error is raised inside the task.
      co_return SubagentResult{};
    };
    auto result = run(R"({"description":"d","prompt":"p"})");
    EXPECT_EQ(kind(result), c.kind) << c.message;
    EXPECT_EQ(result.output, c.message);
  }
}

TEST_F(TaskToolTest, ARoleToolDispatchesItsOwnRole) {
  // The arguments ask for builder, but the tool is fixed to explore, and the fixed role wins.
  run(R"({"description":"d","prompt":"p","subagent_type":"builder"})", PolicyMode::Default, "explore");
  ASSERT_EQ(dispatcher_->requests().size(), 1u);
  EXPECT_EQ(dispatcher_->requests()[0].subagent_type, "explore");

  kelvo_ext_subagents::tool::TaskToolConfig config;
  config.register_role_tools = true;
  kelvo_api::tools::ToolRegistry registry;
  // The contributor is a temporary and is gone after this line, so the registered tools must work
  // without it.
  kelvo_ext_subagents::tool::TaskToolContributor(config, dispatcher_).contribute(registry);
  std::vector<std::string> names;
  for (const auto& spec : registry.specs()) names.push_back(spec.name);
  // One tool for each role beside the two general ones. The names come out sorted, although the
  // roles were declared with explore first.
  EXPECT_EQ(names, (std::vector<std::string>{"agent_swarm", "task", "task_builder", "task_explore"}));
  EXPECT_EQ(registry.get("task")->execution_mode(), kelvo_api::tools::ToolExecutionMode::Exclusive);
  EXPECT_EQ(registry.get("task_explore")->spec().description, "Dispatch the explore subagent and return its final message.");
  // spec() returns by value, so it is kept in a local; `parameters` would otherwise refer into a
  // destroyed temporary.
  const kelvo_api::tools::ToolSpec task = registry.get("task")->spec();
  const Json& parameters = task.parameters;
  // The roles are listed by name, builder before explore, each with its tools in the order they
  // were declared.
  EXPECT_NE(parameters.at("properties").at("subagent_type").at("description").get_string().find(
                "Available roles: builder [read_file, edit]; explore [read_file, grep]."),
            std::string::npos);
  // The schema itself rules out argument names it does not list.
  EXPECT_EQ(parameters.at("additionalProperties"), Json(false));
}

}  // namespace
