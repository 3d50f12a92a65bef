/*
 * Checks the tool's results and the extension's registration from outside, blocking on a
 * one-thread runtime until a task has finished. The fixture turns argument text and a mode into a
 * call, so that a case states only what varies. The last test builds a registry instead, because
 * there the installed services are what counts.
 */
#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_plan_mode/kelvo_ext_plan_mode.hpp"

namespace {

using kelvo_api::policy_mode::PolicyMode;
using kelvo_base::Json;

class ExitPlanMode : public ::testing::Test {
 protected:
  // `parse_json` runs before the tool, so malformed JSON would fail the test itself and not come
  // back as a refusal. The tool is a local object, which outlives its task because `block_on`
  // returns after it.
  kelvo_api::tools::ToolResult run(std::string_view arguments, PolicyMode mode = PolicyMode::Plan) {
    kelvo_api::tools::ToolCall call;
    call.id = "c1";
    call.name = "exit_plan_mode";
    call.arguments = kelvo_base::parse_json(arguments);
    kelvo_ext_plan_mode::exit_plan_tool::ExitPlanModeTool tool;
    return runtime_.block_on(tool.execute(call, kelvo_api::tools::ToolExecutionContext("t", "u", mode)));
  }
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(ExitPlanMode, APlanInPlanModeBecomesAPendingExitRequest) {
  // The spaces around the summary show that it is passed on untrimmed, and `accept_edits` shows
  // the change to the mode's main name.
  auto result = run(R"({"summary":"  Do it  ","next_steps":["a","b"],"target_mode":"accept_edits"})");
  ASSERT_FALSE(result.is_error) << result.output;
  EXPECT_EQ(result.output, "Plan exit requested:   Do it  ");
  const Json& request = result.data.at("policy_exit_plan_request");
  EXPECT_TRUE(kelvo_base::is_uuid(request.at("request_id").get_string()));
  // The random id is copied from the answer; comparing as text makes the order of the keys count
  // as well.
  Json expected{{"request_id", request.at("request_id")},
                {"target_mode", "accept_all"},
                {"summary", "  Do it  "},
                {"next_steps", Json::array({"a", "b"})},
                {"pending", true}};
  EXPECT_EQ(kelvo_base::to_json_string(request), kelvo_base::to_json_string(expected));

  // Null mode and absent steps take their defaults, and a second call gets another id.
  auto second = run(R"({"summary":"x","target_mode":null})");
  EXPECT_EQ(second.data.at("policy_exit_plan_request").at("target_mode"), Json("default"));
  EXPECT_EQ(second.data.at("policy_exit_plan_request").at("next_steps"), Json::array());
  EXPECT_NE(second.data.at("policy_exit_plan_request").at("request_id"), request.at("request_id"));
}

TEST_F(ExitPlanMode, RefusalsCarryKindAndMessage) {
  struct Case {
    const char* arguments;
    PolicyMode mode;
    const char* kind;
    const char* message;
  } cases[] = {
      {R"({"summary":"ok"})", PolicyMode::Default, "not_in_plan_mode",
       "exit_plan_mode can only be used while policy mode is plan"},
      // Argument errors come first, whatever the mode.
      {R"({"summary":"  "})", PolicyMode::Default, "invalid_arguments", "summary must not be empty"},
      {R"({"summary":"ok","target_mode":"plan"})", PolicyMode::Plan, "invalid_arguments",
       "unsupported target_mode \"plan\""},
      {R"({"summary":"ok","target_mode":"bypass"})", PolicyMode::Plan, "invalid_arguments",
       "unsupported target_mode \"bypass\""},
      // The mode's other spellings are not the tool's.
      {R"({"summary":"ok","target_mode":"accept-edits"})", PolicyMode::Plan, "invalid_arguments",
       "unsupported target_mode \"accept-edits\""},
      {R"({"summary":"ok","target_mode":"Default"})", PolicyMode::Plan, "invalid_arguments",
       "unsupported target_mode \"Default\""},
      {R"({})", PolicyMode::Plan, "invalid_arguments", "missing field `summary`"},
  };
  // The message has to appear both as output and in data; the streamed arguments name the row that
  // failed.
  for (const Case& c : cases) {
    auto result = run(c.arguments, c.mode);
    EXPECT_TRUE(result.is_error) << c.arguments;
    EXPECT_EQ(result.output, c.message);
    EXPECT_EQ(result.data, (Json{{"error", Json{{"kind", c.kind}, {"message", c.message}}}}));
  }
  // The message comes from the shared reader, so just the kind is pinned here.
  auto wrong_type = run(R"({"summary":"ok","target_mode":3})");
  EXPECT_TRUE(wrong_type.is_error);
  EXPECT_EQ(wrong_type.data.at("error").at("kind"), Json("invalid_arguments"));
}

TEST(PlanModeExtension, InstallsANeutralContributorAndTheExitTool) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(kelvo_ext_plan_mode::PlanModeExtension{});
  auto registry = std::move(builder).build();
  // ASSERT stops the test here, since indexing element 0 of an empty list below would be
  // undefined.
  ASSERT_EQ(registry->services().policy_contributors.size(), 1u);
  ASSERT_EQ(registry->services().tool_contributors.size(), 1u);
  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto& contributor = registry->services().policy_contributors[0];
  EXPECT_EQ(contributor->id(), "plan-mode");
  // A call named `write_file` in plan mode still gets the default vote, since this contributor
  // leaves denials to the policy gate.
  kelvo_api::context::PolicyReview review;
  auto call = std::make_shared<kelvo_api::tools::ToolCall>();
  call->name = "write_file";
  review.call = std::move(call);
  review.mode = PolicyMode::Plan;
  EXPECT_EQ(runtime.block_on(contributor->review_tool(review)), kelvo_api::context::PolicyVote{});
}

}  // namespace
