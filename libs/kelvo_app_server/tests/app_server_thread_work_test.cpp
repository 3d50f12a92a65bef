// Artifacts, goals and plan reviews through the in-process client.
#include <gtest/gtest.h>

#include "kelvo_api/events/workspace_events_plan_reviews.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_app_server/thread_operations.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;

class ThreadWorkTest : public AppServerTest {
 protected:
  // Returns the whole response, so a test can look at either its result or its error. The params
  // must be valid JSON text, as they are pasted in unquoted.
  Json request(const std::string& method, const std::string& params) {
    return call(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // The result of a call that must succeed (null after a reported failure).
  Json ok(const std::string& method, const std::string& params) {
    Json response = request(method, params);
    // The pointer refers into response, which ends with this function, so the value is returned as
    // a copy.
    if (const Json* result = response.find("result")) return *result;
    ADD_FAILURE() << method << ": " << kelvo_base::to_json_string(response);
    return Json::object();
  }
};

TEST_F(ThreadWorkTest, ArtifactsOfACappedCommandArePagedAndDeleted) {
  loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Bypass, "test"));
  // The numbers 1 to 300 take 792 digits and 300 newlines, 1092 bytes in all. That is far over the
  // cap of 3, so the answer points to a stored artifact.
  auto exec = request("command/exec", R"({"command":["sh","-c","seq 1 300"],"outputBytesCap":3})");
  std::string id = exec.at("result").at("stdoutArtifact").at("id").get_string();

  // The command named no thread, and its artifact is listed under the thread id "app-server".
  auto listed = request("artifact/list", R"({"threadId":"app-server","kind":"command_stdout"})");
  ASSERT_EQ(listed.at("result").at("artifacts").size(), 1u) << kelvo_base::to_json_string(listed);
  // The path of the stored file is kept out of what clients see.
  EXPECT_EQ(listed.at("result").at("artifacts").get_array().at(0).find("storePath"), nullptr);
  // The command wrote nothing to stderr, so there is no artifact of that kind and the filter
  // yields an empty list.
  EXPECT_EQ(request("artifact/list", R"({"threadId":"app-server","kind":"command_stderr"})")
                .at("result").at("artifacts").size(),
            0u);
  // For the list a limit of 0 really means no entries, unlike "artifact/read" below, which raises
  // 0 to one line.
  EXPECT_EQ(request("artifact/list", R"({"threadId":"app-server","limit":0})").at("result").at("artifacts").size(), 0u);

  std::string ids = R"("threadId":"app-server","artifactId":")" + id + R"(")";
  auto one = ok("artifact/read", "{" + ids + R"(,"limit":0})");
  EXPECT_EQ(one.at("page").at("shown"), Json(1)) << "limit 0 reads one line";
  EXPECT_EQ(one.at("page").at("startLine"), Json(1));
  // Larger limits are cut to 200 lines, so 1000 becomes 200; a tail without a limit shows 200 as
  // well.
  EXPECT_EQ(ok("artifact/read", "{" + ids + R"(,"limit":1000})").at("page").at("limit"), Json(200));
  EXPECT_EQ(ok("artifact/tail", "{" + ids + "}").at("page").at("lines"), Json(200));
  EXPECT_EQ(ok("artifact/grep", "{" + ids + R"(,"query":"299"})").at("page").at("totalMatches"), Json(1));
  auto empty_query = request("artifact/grep", "{" + ids + R"(,"query":""})");
  EXPECT_EQ(empty_query.at("error").at("code"), Json(-32000)) << kelvo_base::to_json_string(empty_query);

  EXPECT_EQ(exchange(R"({"id":1,"method":"artifact/delete","params":{)" + ids + "}}"),
            R"({"jsonrpc":"2.0","id":1,"result":{"deleted":true}})");
  // Deleting again is no error; false says there was nothing left to delete.
  EXPECT_EQ(kelvo_base::to_json_string(ok("artifact/delete", "{" + ids + "}")), R"({"deleted":false})");
  // An id made of path steps is refused as malformed, with an error different from a mere "not
  // found".
  auto bad = request("artifact/read", R"({"threadId":"app-server","artifactId":"../../etc"})");
  EXPECT_EQ(bad.at("error").at("message"), Json("invalid artifact id"));
}

TEST_F(ThreadWorkTest, GoalIsSetReadAndCleared) {
  std::string thread = new_thread();
  std::string id = R"("threadId":")" + thread + R"(")";
  // A thread without a goal answers with null, not with an error.
  EXPECT_EQ(kelvo_base::to_json_string(request("thread/goal/get", "{" + id + "}").at("result")), R"({"goal":null})");
  auto set = request("thread/goal/set", "{" + id + R"(,"objective":"ship it","status":"paused","tokenBudget":500})");
  ASSERT_EQ(set.find("error"), nullptr) << kelvo_base::to_json_string(set);
  EXPECT_EQ(set.at("result").at("goal").at("objective"), Json("ship it"));
  EXPECT_EQ(set.at("result").at("goal").at("tokenBudget"), Json(500));
  EXPECT_FALSE(server_->runtime()->active_turn_for_thread(thread)) << "a paused goal starts no turn";
  EXPECT_EQ(request("thread/goal/get", "{" + id + "}").at("result").at("goal").at("status"), Json("paused"));
  EXPECT_EQ(kelvo_base::to_json_string(request("thread/goal/clear", "{" + id + "}").at("result")), R"({"cleared":true})");
  // The second clear finds nothing and reports false, the same pattern as deleting an artifact
  // twice.
  EXPECT_EQ(kelvo_base::to_json_string(request("thread/goal/clear", "{" + id + "}").at("result")),
            R"({"cleared":false})");
  // A thread id containing a slash is rejected as invalid params.
  EXPECT_EQ(request("thread/goal/get", R"({"threadId":"a/b"})").at("error").at("code"), Json(-32602));
}

TEST_F(ThreadWorkTest, GoalTokenBudgetIsKeptRemovedOrSet) {
  std::string thread = new_thread();
  std::string id = R"("threadId":")" + thread + R"(")";
  ASSERT_EQ(request("thread/goal/set", "{" + id + R"(,"objective":"ship it","status":"paused","tokenBudget":500})")
                .find("error"),
            nullptr);
  struct Step {
    const char* budget_key;  // appended to the params
    const char* budget;      // the goal's tokenBudget afterwards, "" when it has none
  };
  // The order matters, since each step starts from the goal the previous one left: the budget goes
  // 500, 500, none, 700, 700. The last step sends only the thread id and must change nothing.
  const Step steps[] = {
      {R"(,"objective":"ship it twice")", "500"},  // absent: left as it is
      {R"(,"tokenBudget":null)", ""},              // null: removed
      {R"(,"tokenBudget":700)", "700"},
      {"", "700"},
  };
  for (const auto& step : steps) {
    auto set = request("thread/goal/set", "{" + id + step.budget_key + "}");
    ASSERT_EQ(set.find("error"), nullptr) << step.budget_key << ": " << kelvo_base::to_json_string(set);
    // Both the answer of the set call and a fresh read are checked, so a change that was reported
    // but not stored would show. The braces copy the two goals, so the second one outlives the
    // response it came from.
    for (const auto& goal : {set.at("result").at("goal"), request("thread/goal/get", "{" + id + "}").at("result").at("goal")}) {
      const Json* budget = goal.find("tokenBudget");
      // A removed budget must be a missing key: a null value would print as "null" and not match
      // the empty text.
      EXPECT_EQ(budget ? kelvo_base::to_json_string(*budget) : "", step.budget) << step.budget_key;
    }
  }
  // A fraction and a number in quotes are both refused; the read after the loop confirms that
  // neither attempt touched the 700.
  for (const char* bad : {"5000.5", R"("5000")"}) {
    auto refused = request("thread/goal/set", "{" + id + R"(,"tokenBudget":)" + bad + "}");
    EXPECT_EQ(refused.at("error").at("code"), Json(-32602)) << bad;
  }
  EXPECT_EQ(request("thread/goal/get", "{" + id + "}").at("result").at("goal").at("tokenBudget"), Json(700));
}

TEST_F(ThreadWorkTest, PlanReviewIsRebuiltFromTheThreadsEvents) {
  std::string thread = new_thread();
  namespace plan = kelvo_api::plan_review;
  plan::PlanReview review;
  review.id = "rev-1";
  review.thread_id = thread;
  review.turn_id = "turn-1";
  review.status = plan::PlanReviewStatus::AwaitingReview;
  review.title = "Plan";
  review.markdown = "1. do it";
  review.created_at = review.updated_at = kelvo_base::DateTime::now_utc();
  // The review is never stored directly. Emitting its creation event is enough for the
  // "plan/review" methods below to find it, and block_on makes sure the emit is finished before
  // the first of them is called.
  auto created = thread_operations::event_from(kelvo_api::events::EventKind::PlanReviewCreated,
                                               kelvo_api::events::workspace_events::PlanReviewCreated{review, review.created_at});
  loop_.block_on(server_->runtime()->emit(std::move(created)));

  std::string ids = R"("threadId":")" + thread + R"(","reviewId":"rev-1")";
  auto comment = request("plan/review/comment", "{" + ids + R"(,"body":"why?","anchor":"wholePlan"})");
  ASSERT_EQ(comment.find("error"), nullptr) << kelvo_base::to_json_string(comment);
  auto rewrite = request("plan/review/rewrite", "{" + ids + R"(,"replacementMarkdown":"1. do it better"})");
  ASSERT_EQ(rewrite.find("error"), nullptr) << kelvo_base::to_json_string(rewrite);
  // The same body and anchor are sent a second time on purpose: equal comments must still get
  // different ids and both be kept.
  auto again = request("plan/review/comment", "{" + ids + R"(,"body":"why?","anchor":"wholePlan"})");
  EXPECT_NE(again.at("result").at("comment").at("id"), comment.at("result").at("comment").at("id"));

  auto read = request("plan/review/read", "{" + ids + "}");
  const auto& rebuilt = read.at("result").at("review");
  // The second comment came after the rewrite, yet the status stays "rewritten"; a comment does
  // not set it back.
  EXPECT_EQ(rebuilt.at("status"), Json("rewritten"));
  EXPECT_EQ(rebuilt.at("markdown"), Json("1. do it better"));
  EXPECT_EQ(rebuilt.at("comments").size(), 2u);
  EXPECT_EQ(rebuilt.at("rewrites").size(), 1u);
  // The review's update time follows its latest event, here the second comment and not the rewrite
  // before it.
  EXPECT_EQ(rebuilt.at("updatedAt"), again.at("result").at("comment").at("createdAt"));

  EXPECT_EQ(kelvo_base::to_json_string(request("plan/review/approve", "{" + ids + "}").at("result")),
            R"({"approved":true})");
  // A review already approved can still be rejected, and the later decision is the one a read
  // shows.
  EXPECT_EQ(kelvo_base::to_json_string(request("plan/review/reject", "{" + ids + R"(,"reason":"no"})").at("result")),
            R"({"rejected":true})");
  EXPECT_EQ(request("plan/review/read", "{" + ids + "}").at("result").at("review").at("status"), Json("rejected"));

  // In JSON this id is a, a double quote, b. It checks that the error message escapes the quote:
  // the message holds it as a backslash and a quote, and encoding that as JSON escapes both again.
  std::string unknown = R"("threadId":")" + thread + R"(","reviewId":"a\"b")";
  EXPECT_EQ(kelvo_base::to_json_string(request("plan/review/approve", "{" + unknown + "}").at("error")),
            R"({"code":-32602,"message":"unknown plan review \"a\\\"b\""})");
  // Reading an unknown review gives null, while approving one is an error.
  EXPECT_EQ(kelvo_base::to_json_string(request("plan/review/read", "{" + unknown + "}").at("result")),
            R"({"review":null})");
}

TEST_F(ThreadWorkTest, ReviewRefusalsComeBeforeAnythingStarts) {
  std::string thread = new_thread();
  // The combination is refused outright, and the error data repeats the message as details.
  EXPECT_EQ(kelvo_base::to_json_string(
                request("review/start", R"({"threadId":")" + thread + R"(","delivery":"detached","publish":{}})")
                    .at("error")),
            R"({"code":-32602,"message":"publish requires inline delivery; detached callers should call review/publish when review/completed arrives","data":{"details":"publish requires inline delivery; detached callers should call review/publish when review/completed arrives"}})");
  EXPECT_EQ(request("review/start", R"({"threadId":"ghost"})").at("error").at("message"),
            Json("thread ghost was not found"));
  // Publishing works from the reviews of the running session, so an id it does not know is refused
  // with advice to run the review again.
  EXPECT_EQ(request("review/publish", R"({"reviewId":"old"})").at("error").at("message"),
            Json("review old is not in this session's history; re-run the review before publishing"));
  // With no publisher registered the list is empty, and the call still succeeds.
  EXPECT_EQ(kelvo_base::to_json_string(ok("review/publishers/list", "{}")), R"({"publishers":[]})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
