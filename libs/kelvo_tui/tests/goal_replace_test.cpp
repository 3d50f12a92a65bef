// Replacing the thread's goal when the server refuses the new one, and the
// goal's label in the footer.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/goal_footer.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"
#include "prompt_support.hpp"

namespace {

using namespace kelvo_tui::app;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_tui::testing::ScriptedClient;

// The scripted client, with the next answers of "thread/goal/set" taken
// from a queue first (an error, or none for the scripted result).
class GoalClient final : public kelvo_app_client::AppClient {
 public:
  // Scripted results and the log of sent requests live here; the tests fill `results` and read
  // `sent` directly, so a request answered without this client must be logged by hand.
  std::shared_ptr<ScriptedClient> inner = kelvo_tui::testing::prompt_client();
  // The list {error, nullopt} refuses the first set and lets the second through. Once the queue is
  // empty, set requests go straight to the inner client.
  std::deque<std::optional<kelvo_protocol::JsonRpcError>> set_answers;

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    if (request.method == "thread/goal/set" && !set_answers.empty()) {
      std::optional<kelvo_protocol::JsonRpcError> error = set_answers.front();
      // Popped before the error is looked at, so an entry without an error is used up too and
      // falls through to the scripted result.
      set_answers.pop_front();
      if (error) {
        // A refused request never reaches the inner client, so it is logged here; otherwise sets()
        // would miss it. It is copied, not moved, because its id is still needed for the reply.
        inner->sent.push_back(request);
        kelvo_protocol::JsonRpcResponse response;
        response.id = request.id;
        response.error = *error;
        co_return response;
      }
    }
    auto sending = inner->send_request(std::move(request));
    co_return co_await std::move(sending);
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return inner->subscribe_events(); }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

// The thread id is the one the expected requests carry. Fields such as token_budget keep their
// defaults unless the test sets them.
kelvo_api::goals::ThreadGoal goal(std::string objective, kelvo_api::goals::ThreadGoalStatus status) {
  kelvo_api::goals::ThreadGoal g;
  g.thread_id = "thread-main";
  g.objective = std::move(objective);
  g.status = status;
  return g;
}

Json set_result(const kelvo_api::goals::ThreadGoal& g) {
  Json result = Json::object();
  result.get_object().insert_or_assign("goal", kelvo_base::to_json(g));
  return result;
}

// Member order matters: starting the app uses both the client and the runtime, and destruction in
// reverse order ends the app before them.
struct GoalReplace : ::testing::Test {
  std::shared_ptr<GoalClient> client = std::make_shared<GoalClient>();
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> app =
      runtime.block_on(TuiApp::start_in_project(client, ProjectRoot(), "", tui_startup::New{}, nullptr));

  // Lists refused and accepted sets in sending order, as exact JSON text, so key order and absent
  // fields count in comparisons. The params are dereferenced unchecked: a set request must have
  // them.
  std::vector<std::string> sets() const {
    std::vector<std::string> out;
    for (const auto& r : client->inner->sent) {
      if (r.method == "thread/goal/set") out.push_back(kelvo_base::to_json_string(*r.params));
    }
    return out;
  }
};

TEST_F(GoalReplace, ARefusedNewGoalPutsThePreviousOneBack) {
  // Paused and with a budget, unlike the new goal, so the restoring request shows that status and
  // budget are carried over and not just the objective.
  auto old = goal("Ship the parser", kelvo_api::goals::ThreadGoalStatus::Paused);
  old.token_budget = 50000;
  app->goal = old;
  client->inner->results["thread/goal/clear"] = parse_json(R"({"cleared":true})");
  client->inner->results["thread/goal/set"] = set_result(old);
  // The first answer refuses the new goal; the second lets the restoring set succeed with the old
  // goal as its result.
  client->set_answers = {kelvo_protocol::JsonRpcError{-32602, "objective refused", std::nullopt}, std::nullopt};
  runtime.block_on(slash::replace_goal_objective(*app, "  Write the docs "));
  // The new objective is sent trimmed, active and without the old budget; the second request is
  // the restore.
  EXPECT_EQ(sets(), (std::vector<std::string>{
                        R"({"threadId":"thread-main","objective":"Write the docs","status":"active"})",
                        R"({"threadId":"thread-main","objective":"Ship the parser","status":"paused","tokenBudget":50000})"}));
  ASSERT_TRUE(app->goal);
  EXPECT_EQ(app->goal->objective, "Ship the parser");
  EXPECT_EQ(app->recent_events.back(),
            "error: thread/goal/replace failed: objective refused; the previous goal was restored");

  // When putting it back fails too, both reasons are told and no goal is shown.
  client->set_answers = {kelvo_protocol::JsonRpcError{-32602, "objective refused", std::nullopt},
                         kelvo_protocol::JsonRpcError{-32603, "store offline", std::nullopt}};
  // Starts from the goal restored above, so there is again something to put back.
  runtime.block_on(slash::replace_goal_objective(*app, "Write the docs"));
  EXPECT_FALSE(app->goal);
  EXPECT_EQ(app->recent_events.back(),
            "error: thread/goal/replace failed: objective refused; the previous goal could not be restored: "
            "store offline");

  // Without a goal before, a refusal is a plain set failure with nothing to restore.
  const std::size_t before = sets().size();
  // Only one answer is queued because the goal is now empty. A restore attempt would still be
  // logged by the inner client and break the count below.
  client->set_answers = {kelvo_protocol::JsonRpcError{-32602, "objective refused", std::nullopt}};
  runtime.block_on(slash::replace_goal_objective(*app, "Write the docs"));
  EXPECT_EQ(sets().size(), before + 1);
  EXPECT_EQ(app->recent_events.back(), "error: thread/goal/set failed: objective refused");
}

TEST_F(GoalReplace, FooterLabel) {
  using kelvo_api::goals::ThreadGoalStatus;
  // The objective may have 28 characters: 28 are shown whole, while 29 are cut to 28 and followed
  // by "...".
  EXPECT_EQ(goal_footer_label(goal(std::string(28, 'o'), ThreadGoalStatus::Active)), "active:" + std::string(28, 'o'));
  EXPECT_EQ(goal_footer_label(goal(std::string(29, 'o'), ThreadGoalStatus::BudgetLimited)),
            "budgetLimited:" + std::string(28, 'o') + "...");
  // 28 characters but 29 bytes in UTF-8, and still uncut: the limit counts characters.
  EXPECT_EQ(goal_footer_label(goal("é" + std::string(27, 'o'), ThreadGoalStatus::Paused)),
            "paused:é" + std::string(27, 'o'));
  // The escape byte is dropped and the rest of the sequence stays as plain text, so an objective
  // cannot clear the screen.
  EXPECT_EQ(goal_footer_label(goal("a\x1b[2Jb", ThreadGoalStatus::Paused)), "paused:a[2Jb");

  app->goal = goal("Ship the parser", ThreadGoalStatus::Active);
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 100, 30});
  kelvo_term::Frame f(buf, buf.area());
  app->render(f);
  EXPECT_NE(buf.plain_text().find(" ready  goal:active:Ship the parser"), std::string::npos) << buf.plain_text();
}

}  // namespace
