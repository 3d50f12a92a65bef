/*
 * Calls the plan, question, media, goal and patch tools through the fixture and checks their reply
 * text and data. Trouble arrives in two ways that the tests keep apart: a thrown error lands in
 * Outcome::error, while other refusals come back as an ordinary result with the reason in its
 * output or data. The goal test keeps its state in a controller held in memory and passes it along
 * in a context of its own, since the fixture's default context has none.
 */
#include "kelvo_api/goals.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

using kelvo_base::Json;
namespace goals_api = kelvo_api::goals;

class WorkflowToolsTest : public ToolFixture {};

TEST_F(WorkflowToolsTest, UpdatePlanRendersAndReplacesThePlan) {
  Outcome out = call("update_plan", R"({"explanation":"  Ship the fix  ","plan":[
      {"step":"write tests","status":"pending"},{"step":" patch parser ","status":"in_progress"}]})");
  ASSERT_FALSE(out.failed()) << out.error;
  // The rendered text is trimmed, but the data below returns the explanation and steps with their
  // blanks as given.
  EXPECT_EQ(out.result.output, "Ship the fix\n- pending: write tests\n- in_progress: patch parser");
  EXPECT_EQ(kelvo_base::to_json_string(out.result.data),
            R"({"explanation":"  Ship the fix  ","plan":[{"step":"write tests","status":"pending"},)"
            R"({"step":" patch parser ","status":"in_progress"}]})");
  Outcome two = call("update_plan", R"({"plan":[{"step":"a","status":"in_progress"},
      {"step":" ","status":"in_progress"}]})");
  // Two steps in progress are refused through the result. The second step is blank as well, and on
  // its own that throws, so the check on the plan as a whole comes first.
  EXPECT_TRUE(two.result.is_error);
  EXPECT_EQ(two.result.data.at("error").at("kind"), Json("invalid_request"));
  EXPECT_EQ(call("update_plan", R"({"plan":[{"step":" ","status":"pending"}]})").error, "step is required");
  // An empty plan is accepted. The missing explanation appears in the data as null rather than
  // being left out.
  Outcome empty = call("update_plan", R"({"plan":[]})");
  EXPECT_EQ(empty.result.output, "");
  EXPECT_TRUE(empty.result.data.at("explanation").is_null());
}

TEST_F(WorkflowToolsTest, RequestUserInputChecksTheQuestions) {
  Outcome out = call("request_user_input", R"({"questions":[{"header":"H","id":"q1","question":"Which?",
      "options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]}]})");
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.output, "waiting for user input");
  // The request takes its id from the tool call, which the fixture always names call-1.
  EXPECT_EQ(out.result.data.at("user_input_request").at("request_id"), Json("call-1"));
  EXPECT_EQ(call("request_user_input", R"({"questions":[]})").result.output,
            "request_user_input requires one to three questions");
  EXPECT_EQ(call("request_user_input", R"({"questions":[{"header":"H","id":"q","question":"?",
      "options":[{"label":"A","description":"a"}]}]})").result.output,
            "each request_user_input question requires two or three options");
  // This question has no options either, yet the header error wins, and it is thrown instead of
  // returned as output like the two count errors above.
  EXPECT_EQ(call("request_user_input", R"({"questions":[{"header":" ","id":"q","question":"?","options":[]}]})").error,
            "header is required");
}

// The id, the prompt hash and the store path share the same 16 digits and the creation time is
// fixed, so the whole artifact can be compared as text.
TEST_F(WorkflowToolsTest, OfflineMediaIdsAreStable) {
  Outcome image = call("media_generate_image", R"({"prompt":"abc","outputPath":"ignored.png"})");
  ASSERT_FALSE(image.failed()) << image.error;
  EXPECT_EQ(image.result.output, "generated image artifact: media-223870a8147c7376");
  // Refers into image, which therefore has to stay unchanged until the last use below.
  const Json& artifact = image.result.data.at("mediaArtifacts").get_array().at(0);
  EXPECT_EQ(kelvo_base::to_json_string(artifact),
            R"({"id":"media-223870a8147c7376","kind":"image","mimeType":"image/png","dimensions":{"width":1,)"
            R"("height":1},"byteSize":8,"provider":"fake-media","promptHash":"223870a8147c7376",)"
            R"("storePath":"memory://223870a8147c7376","createdAt":"1970-01-01T00:00:00Z","kelvoOwned":true})");
  // No model was asked for, so the key is absent and not null.
  EXPECT_FALSE(image.result.data.at("mediaGeneration").contains("model"));
  // The prompt is the same as for the image but the id differs, so the kind of media plays a part
  // in it.
  EXPECT_EQ(call("media_generate_video", R"({"prompt":"abc"})").result.output,
            "generated video artifact: media-abde46d4f3e867b0");
  EXPECT_EQ(call("media_generate_image", R"({"prompt":""})").result.output,
            "generated image artifact: media-b72dbce9570efec2");
  // The output path in the first call is accepted without a file being written there.
  EXPECT_FALSE(fs::exists(root_ / "ignored.png"));

  std::string describe = R"({"artifact":)" + kelvo_base::to_json_string(artifact) + "}";
  Outcome described = call("media_describe", describe);
  EXPECT_EQ(described.result.output, "media-223870a8147c7376 image/png 8 bytes");
  EXPECT_EQ(described.result.data.at("artifact"), artifact);
  std::string attach = R"({"artifact":)" + kelvo_base::to_json_string(artifact) + R"(,"bytesBase64":"!!"})";
  // The given text goes into the data URL as it is, after the artifact's MIME type: "!!" is not
  // valid base64 and still passes through.
  EXPECT_EQ(call("media_attach", attach).result.data.at("attachment").at("dataUrl"), Json("data:image/png;base64,!!"));
}

// A goal controller holding goals in memory.
class MemoryGoals final : public goals_api::ThreadGoalController {
 public:
  // The thread name is ignored, so one goal serves all threads.
  kelvo_base::Task<std::optional<goals_api::ThreadGoal>> get_thread_goal(std::string) override { co_return goal_; }
  kelvo_base::Task<goals_api::ThreadGoal> create_thread_goal(std::string thread, std::string objective,
                                                             std::optional<std::int64_t> budget) override {
    // Checked before the assignment, so a budget refused by a throw leaves the present goal alone.
    // A valid call replaces that goal without question; turning down a second one, as the test
    // below expects, is up to the tool.
    goals_api::validate_thread_goal_budget(budget);
    goal_ = goals_api::ThreadGoal{thread, objective, goals_api::ThreadGoalStatus::Active, budget, 0, 0, {}, {}, {}};
    co_return *goal_;
  }
  kelvo_base::Task<std::optional<goals_api::ThreadGoal>> set_thread_goal(
      std::string, goals_api::ThreadGoalSetRequest request) override {
    // Only the status is taken from the request, and without a goal nothing changes.
    if (goal_ && request.status) goal_->status = *request.status;
    co_return goal_;
  }
  kelvo_base::Task<bool> clear_thread_goal(std::string) override { co_return false; }
  // Public so that the test can set the token use directly.
  std::optional<goals_api::ThreadGoal> goal_;
};

TEST_F(WorkflowToolsTest, GoalToolsWordTheGoal) {
  auto goals = std::make_shared<MemoryGoals>();
  // Each call gets a copy of this context, but the copies share the controller, so the goal lasts
  // from call to call.
  auto ctx = context();
  ctx.goal_controller = goals;
  EXPECT_EQ(call("get_goal", "{}", ctx).result.output,
            "No active goal.\n"
            R"({"goal":null,"hasActiveGoal":false,"remainingTokens":null,"completionBudgetReport":null})");
  EXPECT_EQ(call("update_goal", R"({"status":"complete"})", ctx).result.output, "no active goal exists");
  // A blank objective is thrown as an error, while the zero budget below comes back as result
  // text.
  EXPECT_EQ(call("create_goal", R"({"objective":"  "})", ctx).error, "goal objective cannot be empty");
  EXPECT_EQ(call("create_goal", R"({"objective":"x","token_budget":0})", ctx).result.output,
            "goal token budget must be positive");
  Outcome created = call("create_goal", R"({"objective":"Port the parser","token_budget":50000})", ctx);
  // A starts-with test: the reply goes on with the goal as JSON, of which only the opening brace
  // is pinned.
  EXPECT_EQ(created.result.output.rfind("Goal active: Port the parser\nUsage: 0/50000 tokens, 0s elapsed.\n{", 0), 0u)
      << created.result.output;
  EXPECT_EQ(created.result.data.at("remainingTokens"), Json(50000));
  EXPECT_TRUE(call("create_goal", R"({"objective":"another"})", ctx).result.is_error);
  // Puts use above the budget of 50000. The remaining tokens are then reported as 0, not as
  // -10000.
  goals->goal_->tokens_used = 60000;
  Outcome done = call("update_goal", R"({"status":"complete"})", ctx);
  EXPECT_EQ(done.result.data.at("remainingTokens"), Json(0));
  EXPECT_TRUE(done.result.data.at("completionBudgetReport").is_string());
  // Called without the context above, so there is no controller to ask.
  EXPECT_EQ(call("get_goal", "{}").error, "goal controller is not available");
}

TEST_F(WorkflowToolsTest, ApplyPatchToolReportsHunksAndFailures) {
  write("a.txt", "one\n");
  Outcome ok = call("apply_patch", R"({"patch":"*** Begin Patch\n*** Add File: b.txt\n+two\n*** Update File: a.txt\n-one\n+ONE\n*** End Patch"})");
  ASSERT_FALSE(ok.failed()) << ok.error;
  EXPECT_EQ(ok.result.output, "Success. Updated the following files:\nA b.txt\nM a.txt\n");
  EXPECT_EQ(ok.result.data.at("changesExact"), Json(true));
  // Hunks are numbered from 1 behind the call's id, so the entry at index 1 is call-1-hunk-2.
  ASSERT_EQ(ok.result.data.at("hunks").size(), 2u);
  EXPECT_EQ(ok.result.data.at("hunks").get_array().at(1).at("id"), Json("call-1-hunk-2"));
  EXPECT_FALSE(ok.result.data.contains("error"));

  Outcome bad = call("apply_patch", R"({"patch":"*** Update File: a.txt"})");
  EXPECT_EQ(bad.result.output,
            "apply_patch verification failed: invalid patch: The first line of the patch must be '*** Begin Patch'");
  // Nothing was touched, and changesExact is still true for the refused patch.
  EXPECT_EQ(bad.result.data.at("changesExact"), Json(true));
  // An argument of the wrong type is also reported in the result, not thrown.
  Outcome number = call("apply_patch", R"({"patch":5})");
  EXPECT_EQ(number.result.output, "failed to apply patch: invalid type: integer `5`, expected a string");
  EXPECT_EQ(number.result.data.at("error").at("kind"), Json("invalid_arguments"));
  // This patch has both its markers but no hunks between them, and that counts as a failure.
  Outcome nothing = call("apply_patch", R"({"patch":"*** Begin Patch\n*** End Patch"})");
  EXPECT_EQ(nothing.result.output, "failed to apply patch: No files were modified.");
  // Shows that the three failed calls left the file as the first patch made it.
  EXPECT_EQ(read("a.txt"), "ONE\n");
}

}  // namespace
}  // namespace kelvo_tools::testing
