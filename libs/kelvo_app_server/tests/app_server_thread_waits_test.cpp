// What a client sees of a turn that waits on the user: the live status of
// "thread/read" and the pending prompts of "thread/state", while the model's
// question is open and after it was answered; and the runtime-wide mode that
// "thread/set_mode" changes without a thread.
#include <gtest/gtest.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace tools = kelvo_api::tools;
namespace tr = kelvo_api::transcript;

// The first round of a turn calls "ask"; the round after its result answers.
class AskingEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    // The engine keeps no state between rounds; the last transcript item alone tells it which
    // round this is. The emptiness test must stay first, since back() needs at least one item.
    const bool answered = !request.transcript.empty() && tr::is_item<tr::ToolResultRecord>(request.transcript.back());
    std::vector<ie::InferenceEvent> events;
    if (answered) {
      events.push_back(ev::MessageDelta{std::string("thanks"), std::nullopt});
      events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    } else {
      // The name has to match the one in AskTool's spec, or the call would not reach that tool.
      events.push_back(ev::ToolCallCompleted{"call-1", "ask", "{}"});
      events.push_back(ev::CompletionMetadata{std::string("tool_calls"), std::nullopt});
    }
    // The events are moved into the stream, so the vector must not be used after this line.
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }
};

// A tool whose result is a question for the user, as request_user_input's is.
class AskTool final : public tools::ToolExecutor {
 public:
  tools::ToolSpec spec() const override { return tools::ToolSpec{"ask", "asks the user", Json::object()}; }
  tools::ToolExecutionMode execution_mode() const override { return tools::ToolExecutionMode::Serial; }
  kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall call, tools::ToolExecutionContext) const override {
    tools::ToolResult result;
    // The id and name are copied from the call so that the result can be matched to the call it
    // answers.
    result.call_id = call.id;
    result.name = call.name;
    // The tests answer the question by this request id, "q1", so the literal here and the one sent
    // to "thread/resolve_user_input" must change together.
    result.data = Json{{"user_input_request",
                        Json{{"request_id", "q1"}, {"questions", Json::array({Json{{"question", "which colour?"}}})}}}};
    co_return result;
  }
};

class AskTools final : public tools::ToolContributor {
 public:
  std::string id() const override { return "test-ask"; }
  void contribute(tools::ToolRegistry& registry) const override { registry.register_tool(std::make_shared<AskTool>()); }
};

class ThreadWaitsTest : public AppServerTest {
 protected:
  // Both overrides are needed together: this one makes "ask" available as a tool, and mock_engine
  // supplies the model that calls it.
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    builder.tool_contributor(std::make_shared<AskTools>());
  }
  std::shared_ptr<ie::InferenceEngine> mock_engine() override { return std::make_shared<AskingEngine>(); }

  // The params are pasted in as raw JSON text, so the caller must pass a valid value. An error
  // response is recorded as a test failure but does not stop the test; the caller then gets an
  // empty object.
  Json result(const std::string& method, const std::string& params) {
    auto got = call(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
    EXPECT_EQ(got.find("error"), nullptr) << method << " " << kelvo_base::to_json_string(got);
    return got.find("result") ? got.at("result") : Json::object();
  }
};

TEST_F(ThreadWaitsTest, AnOpenQuestionShowsInTheLiveStatusAndTheThreadState) {
  loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Bypass, "test"));
  const std::string thread_id = new_thread();
  const std::string ids = R"({"threadId":")" + thread_id + R"("})";
  // The subscription is opened before the turn starts, so the notification waited for below cannot
  // slip past between the two calls.
  auto notes = server_->subscribe_notifications();
  auto started = result("turn/start", R"({"threadId":")" + thread_id + R"(","input":[],"prompt":"pick one"})");
  const std::string turn_id = started.at("turnId").get_string();
  // The turn runs on its own after "turn/start" has answered. Reading the status before this
  // notification would race with the model's first round and might not show the open question.
  notifications_until(loop_, notes, "thread/userInputRequested");

  auto status = result("thread/read", ids).at("thread").at("status");
  EXPECT_EQ(kelvo_base::to_json_string(status),
            R"({"type":"running","activeTurnId":")" + turn_id + R"(","activeFlags":["userInputRequired"]})");
  const Json state = result("thread/state", ids);
  // This one is an ASSERT because the next line indexes element 0, which must exist. The question
  // is then held as a reference into state, so state has to stay alive for the checks that follow.
  ASSERT_EQ(state.at("pendingUserInputs").size(), 1u) << kelvo_base::to_json_string(state);
  const Json& question = state.at("pendingUserInputs").at(std::size_t{0});
  EXPECT_EQ(question.at("request_id"), Json("q1"));
  EXPECT_EQ(question.at("turn_id"), Json(turn_id));
  EXPECT_EQ(question.at("questions").at(std::size_t{0}).at("question"), Json("which colour?"));
  // Another thread's state shows none of this thread's questions.
  const std::string other = new_thread();
  // With nothing pending the key is missing altogether; it is not an empty array. The same check
  // is used below once the question is answered.
  EXPECT_EQ(result("thread/state", R"({"threadId":")" + other + R"("})").find("pendingUserInputs"), nullptr);

  // The answer lets the turn go on: the engine's next round finds the tool result at the end of
  // the transcript, says "thanks" and stops, which leads to the "turn/completed" awaited next.
  EXPECT_EQ(result("thread/resolve_user_input", R"({"requestId":"q1","answers":{"colour":"blue"}})").at("resolved"),
            Json(true));
  notifications_until(loop_, notes, "turn/completed");
  // The idle status is read only after the turn has drained as well, so the check does not depend
  // on how much of the turn is still winding down when the notification arrives.
  loop_.block_on(server_->runtime()->wait_turn_drained(turn_id));
  EXPECT_EQ(kelvo_base::to_json_string(result("thread/read", ids).at("thread").at("status")),
            R"({"type":"idle","activeTurnId":null,"activeFlags":[]})");
  EXPECT_EQ(result("thread/state", ids).find("pendingUserInputs"), nullptr);
}

TEST_F(ThreadWaitsTest, AnInterruptedTurnLeavesNoQuestionBehind) {
  loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Bypass, "test"));
  const std::string thread_id = new_thread();
  const std::string ids = R"({"threadId":")" + thread_id + R"("})";
  auto notes = server_->subscribe_notifications();
  auto started = result("turn/start", R"({"threadId":")" + thread_id + R"(","input":[],"prompt":"pick one"})");
  const std::string turn_id = started.at("turnId").get_string();
  notifications_until(loop_, notes, "thread/userInputRequested");
  // This proves the question was open before the interrupt. Without it, the missing key checked
  // afterwards would also pass if nothing had ever been asked.
  ASSERT_NE(result("thread/state", ids).find("pendingUserInputs"), nullptr);

  (void)result("turn/interrupt", ids);
  loop_.block_on(server_->runtime()->wait_turn_drained(turn_id));
  EXPECT_EQ(result("thread/state", ids).find("pendingUserInputs"), nullptr);
  // Answering a question that is gone is not an error: the call succeeds and reports false. The
  // result helper would fail the test on an error response.
  EXPECT_EQ(result("thread/resolve_user_input", R"({"requestId":"q1","answers":{}})").at("resolved"), Json(false));
}

TEST_F(ThreadWaitsTest, SetModeWithoutAThreadChangesTheRuntimeDefault) {
  // Opened before the mode changes, since the loop at the end only drains events that are already
  // queued.
  auto events = server_->runtime()->subscribe_events();
  EXPECT_EQ(exchange(R"({"id":1,"method":"thread/set_mode","params":{"mode":"bypass","reason":"trusted"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"mode":"bypass"}})");
  EXPECT_EQ(server_->runtime()->config().policy_mode, kelvo_api::policy_mode::PolicyMode::Bypass);
  // Empty params are accepted here, and the mode shown is then the runtime's own.
  EXPECT_EQ(kelvo_base::to_json_string(result("thread/state", "{}").at("mode")), R"("bypass")");
  // A thread that never chose a mode of its own follows the new default.
  const std::string thread_id = new_thread();
  EXPECT_EQ(result("thread/state", R"({"threadId":")" + thread_id + R"("})").at("mode"), Json("bypass"));

  // Two things must hold for this to become true: an event with the new mode Bypass arrives, and
  // it carries the reason sent by the client. If several such events came, the last would decide.
  bool announced = false;
  for (auto got = events.try_recv(); got.has_value(); got = events.try_recv()) {
    const auto* changed = kelvo_api::events::get_if<kelvo_api::events::EventKind::PolicyModeChanged>(got.value().event);
    if (changed && changed->new_mode == kelvo_api::policy_mode::PolicyMode::Bypass) {
      announced = changed->reason == "trusted";
    }
  }
  EXPECT_TRUE(announced);
}

// A plan exit request holds its thread: no new turn starts until the user
// answered it or it expired (600 s, on a clock the test moves).
class PlanExitHoldTest : public AppServerTest {
 protected:
  // The default clock is swapped only after the base fixture is set up, and TearDown undoes the
  // two steps in reverse order. Leaving out the restore would keep later tests in the same process
  // on this manual clock.
  void SetUp() override {
    AppServerTest::SetUp();
    previous_clock_ = kelvo_base::set_default_clock(clock_);
  }
  void TearDown() override {
    kelvo_base::set_default_clock(previous_clock_);
    AppServerTest::TearDown();
  }
  // Places the pending request straight into the runtime's tool call state, so no model or tool
  // has to run. The turn id is made up and belongs to no turn.
  void request_exit(const std::string& thread_id, const std::string& request_id) {
    kelvo_core::runtime::PendingPlanExit exit;
    exit.thread_id = thread_id;
    exit.turn_id = "turn-that-asked";
    exit.request_id = request_id;
    // The expiry is taken from the manual clock, so only advance() brings it closer, however long
    // the test really takes.
    exit.expires_at = clock_->now().plus(std::chrono::seconds(600));
    server_->runtime()->tool_call_state().set_plan_exit(std::move(exit));
  }
  // Returns the whole response, errors included, because the tests here expect refusals.
  Json start(const std::string& thread_id) {
    return call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id +
                R"(","input":[],"prompt":"go on"}})");
  }
  std::shared_ptr<kelvo_base::ManualClock> clock_ = std::make_shared<kelvo_base::ManualClock>(kelvo_base::DateTime::now_utc());
  std::shared_ptr<const kelvo_base::Clock> previous_clock_;
};

TEST_F(PlanExitHoldTest, NoNewTurnStartsUntilTheRequestIsAnsweredOrExpires) {
  const std::string thread_id = new_thread();
  request_exit(thread_id, "plan-1");
  Json refused = start(thread_id);
  ASSERT_NE(refused.find("error"), nullptr) << kelvo_base::to_json_string(refused);
  const std::string message = refused.at("error").at("message").get_string();
  // The refusal has to be usable by a client: the text names both the blocking request and the
  // method that answers it, and the error data repeats the request id in a form that needs no
  // parsing.
  EXPECT_NE(message.find("plan exit request plan-1"), std::string::npos) << message;
  EXPECT_NE(message.find("thread/exit_plan"), std::string::npos) << message;
  EXPECT_EQ(refused.at("error").at("data").at("pendingPlanExit").at("requestId"), Json("plan-1"));
  // Another thread is not held.
  (void)run_turn(new_thread(), "elsewhere");

  // A rejection frees the thread too; what ends the hold is that the request was answered, not
  // that it was approved.
  auto answered = call(R"({"id":"x","method":"thread/exit_plan","params":{"requestId":"plan-1","approved":false}})");
  EXPECT_EQ(answered.at("result").at("resolved"), Json(true)) << kelvo_base::to_json_string(answered);
  (void)run_turn(thread_id, "after the answer");

  request_exit(thread_id, "plan-2");
  // One second of the 600 is left here, so the turn is still refused. The next advance brings the
  // total to 601 seconds, just past the expiry.
  clock_->advance(std::chrono::seconds(599));
  EXPECT_NE(start(thread_id).find("error"), nullptr) << "admitted before the request expired";
  clock_->advance(std::chrono::seconds(2));
  const Json state = call(R"({"id":1,"method":"thread/state","params":{"threadId":")" + thread_id + R"("}})");
  // The state may either leave the key out or hold null; both count as nothing pending.
  const Json* shown = state.at("result").find("pendingPlanExit");
  EXPECT_TRUE(shown == nullptr || shown->is_null()) << kelvo_base::to_json_string(state);
  (void)run_turn(thread_id, "after the expiry");
  // An approval that comes after the expiry is answered with false instead of an error, and the
  // turn above has already run by then.
  auto late = call(R"({"id":"x","method":"thread/exit_plan","params":{"requestId":"plan-2","approved":true}})");
  EXPECT_EQ(late.at("result").at("resolved"), Json(false)) << kelvo_base::to_json_string(late);
}

}  // namespace
}  // namespace kelvo_app_server::testing
