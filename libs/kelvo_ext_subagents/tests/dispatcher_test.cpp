/*
 * Runs the in-process dispatcher against a scripted engine and checks what a child sends, what its
 * caller gets back and what the trace sink records. Most tests queue engine rounds with push,
 * build a dispatcher with make and start a child through run or failure. Rounds are consumed in
 * order across outer and inner children, so the push order is part of each scenario. An engine
 * with nothing queued answers "done", and a Round whose second field is true hangs until its child
 * is aborted or times out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "support.hpp"

namespace {

namespace ie = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentPermissionMode;
using kelvo_api::subagents::dispatcher::SubagentRequest;
using kelvo_api::subagents::dispatcher::SubagentResult;
using kelvo_base::Json;
using kelvo_ext_subagents::dispatcher::InferenceEngineRegistry;
using kelvo_ext_subagents::dispatcher::InProcessDispatcher;
using kelvo_ext_subagents::dispatcher::InProcessDispatcherConfig;
using subagents_testing::call;
using subagents_testing::RecordingSink;
using subagents_testing::Round;
using subagents_testing::say;
using subagents_testing::ScriptedEngine;

// Leaves the other fields, max_turns among them, at their defaults for a test to fill in.
SubagentDefinition role(std::string type, std::vector<std::string> tools, SubagentPermissionMode mode) {
  SubagentDefinition d;
  d.agent_type = std::move(type);
  d.description = "role";
  d.tools = std::move(tools);
  d.permission_mode = mode;
  return d;
}

// Names no lane, tool list or timeout, so the lane follows from the role's permission mode:
// "explore" is read-only and runs in the scout lane, "builder" edits automatically and runs in the
// editor lane.
SubagentRequest request(std::string type = "explore") {
  SubagentRequest r;
  r.description = "look around";
  r.prompt = "find the entry point";
  r.subagent_type = std::move(type);
  return r;
}

class Dispatcher : public ::testing::Test {
 protected:
  // Builds the dispatcher over the engine and a pool of read_file, grep,
  // edit and "nested" (which dispatches a child of its own caller).
  std::shared_ptr<InProcessDispatcher> make(InProcessDispatcherConfig config = {},
                                            std::vector<SubagentDefinition> extra = {}) {
    std::vector<SubagentDefinition> definitions = {
        role("worker", {"read_file", "nested"}, SubagentPermissionMode::Default),
        role("explore", {"read_file", "grep"}, SubagentPermissionMode::ReadOnly),
        role("builder", {"read_file", "edit"}, SubagentPermissionMode::AutoEdit)};
    for (auto& d : extra) definitions.push_back(std::move(d));
    InferenceEngineRegistry engines;
    // Takes whatever engine_ holds at this moment; a test that wants a fresh engine must replace
    // engine_ before it calls make.
    engines.insert(engine_);
    kelvo_api::tools::ToolRegistry tools;
    for (const char* name : {"read_file", "grep"}) tools.register_tool(subagents_testing::echo_tool(name));
    // Serial tools run alone, which the gate test sees as an exclusive permit; the two tools above
    // take shared ones.
    tools.register_tool(subagents_testing::echo_tool("edit", kelvo_api::tools::ToolExecutionMode::Serial));
    // A local copy, so that the lambda captures the holder and not the fixture.
    auto holder = holder_;
    tools.register_tool(std::make_shared<subagents_testing::FnTool>(
        "nested", [holder](kelvo_api::tools::ToolCall c, kelvo_api::tools::ToolExecutionContext context)
                      -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
          kelvo_api::tools::ToolResult result;
          result.call_id = c.id;
          result.name = c.name;
          SubagentRequest inner;
          inner.description = "inner";
          inner.prompt = "go deeper";
          inner.subagent_type = "worker";
          try {
            // The result of lock() is used without a check, so the test must keep its dispatcher
            // pointer for as long as the child runs. Passing on the handles of the calling context
            // is what brings the inner child to the same tool gate.
            auto dispatching = holder->lock()->dispatch_with_context(
                context.thread_id, context.turn_id, std::move(inner), nullptr,
                kelvo_ext_subagents::dispatcher::handles_of(context));
            SubagentResult child = co_await std::move(dispatching);
            result.output = "child said " + child.final_message;
          } catch (const kelvo_base::Error& error) {
            // A refused inner dispatch becomes an error result for the outer child, which then
            // goes on; the nesting test reads the refusal from there.
            result.output = error.what();
            result.is_error = true;
          }
          co_return result;
        },
        kelvo_api::tools::ToolExecutionMode::Exclusive));
    // The nested tool has to be in the pool before the dispatcher exists, so its weak pointer is
    // filled in only after create returns. A second make redirects the holder for tools built
    // earlier as well.
    auto dispatcher = InProcessDispatcher::create(std::move(config), std::move(definitions), std::move(engines),
                                                  std::move(tools));
    *holder_ = dispatcher;
    return dispatcher;
  }

  SubagentResult run(const std::shared_ptr<InProcessDispatcher>& d, SubagentRequest r,
                     std::shared_ptr<RecordingSink> sink = nullptr) {
    // The sink chooses the entry point, so tests with and without one cover both the traced and
    // the plain dispatch.
    if (sink) return runtime_.block_on(d->dispatch_traced("parent-thread", "parent-turn", std::move(r), sink));
    return runtime_.block_on(d->dispatch("parent-thread", "parent-turn", std::move(r)));
  }
  std::string failure(const std::shared_ptr<InProcessDispatcher>& d, SubagentRequest r,
                      std::shared_ptr<RecordingSink> sink = nullptr) {
    try {
      run(d, std::move(r), std::move(sink));
    } catch (const kelvo_base::Error& error) {
      return error.what();
    }
    // Turns an unexpected success into a plain mismatch against the expected message.
    return "<no failure>";
  }
  // Waits (briefly, in real time) until the engine has been asked `n` times.
  void wait_for_requests(std::size_t n) {
    // Gives up after 2000 waits of 5 ms, about ten seconds, so a child that never reaches the
    // engine fails the test and does not hang it.
    for (int i = 0; i < 2000 && engine_->requests().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion leaves just this helper; the calling test carries on after it.
    ASSERT_GE(engine_->requests().size(), n);
  }

  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>("fake");
  // Weak: the dispatcher owns the tool that reaches back to it.
  std::shared_ptr<std::weak_ptr<InProcessDispatcher>> holder_ = std::make_shared<std::weak_ptr<InProcessDispatcher>>();
  // Declared last, hence destroyed before the engine and the holder.
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(Dispatcher, AChildThatAnswersAtOnceCompletesInOneRound) {
  auto d = make();
  auto sink = std::make_shared<RecordingSink>();
  // Nothing was pushed, so the child gets the engine's standard answer.
  SubagentResult result = run(d, request(), sink);

  EXPECT_EQ(result.agent_type, "explore");
  EXPECT_EQ(result.final_message, "done");
  EXPECT_EQ(result.exit_reason, SubagentExitReason::Completed);
  EXPECT_EQ(result.model, "mock");
  EXPECT_FALSE(result.transcript);
  // Comparing the serialized text pins the key order and the exact wording of the summary contract
  // too.
  EXPECT_EQ(kelvo_base::to_json_string(result.metadata),
            R"({"lane":"scout","exit_reason":"completed","summary_contract":"Child summary must include these labels: )"
            R"(Conclusion, Evidence, Files inspected, Files changed, Remaining uncertainty."})");

  auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.model, kelvo_api::model_ref::ModelSelection::kelvo("fake", "mock"));
  EXPECT_FALSE(sent.instructions.system);
  EXPECT_TRUE(sent.instructions.developer->starts_with("Subagent lane: scout. Lane purpose: Read and search"));
  ASSERT_EQ(sent.tools.size(), 2u);
  // The role declares read_file first, yet grep comes first here: tools reach the engine in name
  // order, whatever the role's own order.
  EXPECT_EQ(sent.tools[0].name, "grep");
  EXPECT_TRUE(std::holds_alternative<kelvo_api::tools::tool_choice::Auto>(sent.tool_choice));
  EXPECT_EQ(sent.runtime.trace_id, "parent-thread:parent-turn");
  // The cache key is the child's own thread id, while the trace id above joins the parent's thread
  // and turn.
  EXPECT_EQ(sent.runtime.prompt_cache_key, result.thread_id);
  EXPECT_FALSE(sent.runtime.deadline_remaining_seconds);
  EXPECT_EQ(kelvo_base::to_json_string(sent.metadata),
            R"({"subagent":{"agent_type":"explore","lane":"scout","summary_contract":"Child summary must include )"
            R"(these labels: Conclusion, Evidence, Files inspected, Files changed, Remaining uncertainty.",)"
            R"("parent_deadline_seconds":null,"parent_thread_id":"parent-thread","parent_turn_id":"parent-turn"}})");
  // The child starts from the prompt alone; nothing of the parent's conversation is passed along.
  ASSERT_EQ(sent.transcript.size(), 1u);
  EXPECT_EQ(std::get<tr::UserMessage>(sent.transcript[0]).text, "find the entry point");

  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "created queued", "status running",
                               R"(delta {"type":"message","role":"assistant","content":{"text":"done","truncated":false}})",
                               "completed completed"}));
  auto summaries = sink->summaries();
  // Four trace lines but two summaries: one comes with creation and one with the end. The first
  // has no model because the request named none; the last carries the model actually used.
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].child_thread_id, result.thread_id);
  EXPECT_EQ(summaries[0].title, "look around");
  EXPECT_FALSE(summaries[0].lane);  // the request named none
  EXPECT_FALSE(summaries[0].model);
  EXPECT_EQ(summaries[1].latest_activity, "completed");
  EXPECT_EQ(summaries[1].model, "mock");
}

TEST_F(Dispatcher, ToolRoundsFeedTheirResultsBackInOrder) {
  InProcessDispatcherConfig config;
  // Off unless asked for: the test above gets a result without a transcript.
  config.include_transcript = true;
  auto d = make(config);
  Round round;
  round.events = {ie::MessageDelta{"looking", std::nullopt}, ie::ToolCallCompleted{"c1", "read_file", R"({"path":"a"})"},
                  ie::ToolCallCompleted{"c2", "grep", R"({"q":"b"})"}};
  engine_->push(std::move(round));
  engine_->push(say("Conclusion: found it"));
  auto sink = std::make_shared<RecordingSink>();
  SubagentResult result = run(d, request(), sink);
  EXPECT_EQ(result.final_message, "Conclusion: found it");

  auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& items = requests[1].transcript;
  // One user message, the assistant's text, then a call and its result for each of the two tools:
  // 1 + 1 + 2 * 2 = 6. Each result directly follows its own call.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(std::get<tr::AssistantMessage>(items[1]).text, "looking");
  EXPECT_EQ(tr::item_as<tr::ToolCallRecord>(items[2]).id, "c1");
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(items[3]).result, R"(read_file saw {"path":"a"})");
  EXPECT_EQ(tr::item_as<tr::ToolCallRecord>(items[4]).id, "c2");
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(items[5]).result, R"(grep saw {"q":"b"})");

  // The returned transcript is ordered differently from what the engine was sent: the round's
  // calls come before its text and the results follow. Call entries carry no arguments. The 4000
  // is the default limit, since neither role nor configuration sets one.
  EXPECT_EQ(kelvo_base::to_json_string(*result.transcript),
            R"({"entries":[{"role":"user","text":"find the entry point"},{"role":"tool_call","id":"c1","name":"read_file"},)"
            R"({"role":"tool_call","id":"c2","name":"grep"},{"role":"assistant","text":"looking"},)"
            R"({"role":"tool","text":"read_file saw {\"path\":\"a\"}"},{"role":"tool","text":"grep saw {\"q\":\"b\"}"},)"
            R"({"role":"assistant","text":"Conclusion: found it"}],"truncated":false,"max_result_chars":4000})");
  auto lines = sink->lines();
  // Looks for the line anywhere, so this test does not fix how the deltas of the two calls
  // interleave.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(delta {"type":"toolCall","tool_id":"c1","tool_name":"read_file","input":{"path":"a"}})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(delta {"type":"toolResult","tool_id":"c2","is_error":false,"output":{"text":"grep saw {\"q\":\"b\"}","truncated":false}})"),
            lines.end());
}

// Decides each child call as the parent's: records what it was asked and
// refuses the tools it is told to.
class RecordingAuthorizer final : public kelvo_api::tools::DelegatedToolAuthorizer {
 public:
  // Takes the name of the one tool to refuse; calls to other tools are allowed.
  explicit RecordingAuthorizer(std::string refused) : refused_(std::move(refused)) {}
  kelvo_base::Task<std::optional<std::string>> authorize(kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolSource,
                                                          std::string requester_thread_id,
                                                          std::string requester) const override {
    {
      // The inner block releases the lock before the coroutine returns its answer. authorize is
      // const, which is why the mutex and the list are mutable.
      std::lock_guard lock(mutex_);
      // The suffix makes an empty thread id visible: it would break the exact strings the test
      // expects.
      asked_.push_back(call.name + " by " + requester + (requester_thread_id.empty() ? " (no thread)" : ""));
    }
    // A returned text is the refusal and reaches the child word for word; an empty optional lets
    // the call run.
    if (call.name == refused_) co_return "policy rejected tool call: approval denied";
    co_return std::nullopt;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string refused_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// A child may do no more than its parent: each call goes to the parent's
// authorizer first, a refused one never runs and the child hears why.
TEST_F(Dispatcher, ChildCallsAreDecidedForTheParentAndARefusedOneNeverRuns) {
  auto d = make();
  Round round;
  round.events = {ie::ToolCallCompleted{"c1", "read_file", R"({"path":"a"})"},
                  ie::ToolCallCompleted{"c2", "edit", R"({"path":"a"})"}};
  engine_->push(std::move(round));
  engine_->push(say("Conclusion: done"));
  auto authorizer = std::make_shared<RecordingAuthorizer>("edit");
  kelvo_api::tools::ToolExecutionHandles handles;
  handles.authorizer = authorizer;
  handles.policy_mode = kelvo_api::policy_mode::PolicyMode::Default;
  SubagentResult result =
      runtime_.block_on(d->dispatch_with_context("parent-thread", "parent-turn", request("builder"), nullptr, handles));
  EXPECT_EQ(result.final_message, "Conclusion: done");
  // The requester text names role and lane. The request gave no lane, so "editor" was derived from
  // the builder's permission mode.
  EXPECT_EQ(authorizer->asked(), (std::vector<std::string>{"read_file by sub-agent builder (editor lane)",
                                                           "edit by sub-agent builder (editor lane)"}));
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& items = requests[1].transcript;
  // No text came with the calls, so there is no assistant message: one prompt plus two pairs of
  // call and result make 5.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(items[2]).result, R"(read_file saw {"path":"a"})");
  const auto& refused = tr::item_as<tr::ToolResultRecord>(items[4]);
  // A refusal is an error result, not the end of the child: the second round still takes place.
  // The text is the authorizer's own and not the "edit saw" echo, which shows that the tool did
  // not run.
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.result, "policy rejected tool call: approval denied");
}

TEST_F(Dispatcher, RoundLimitEndsAChildThatKeepsCallingTools) {
  SubagentDefinition looping = role("looper", {"read_file"}, SubagentPermissionMode::ReadOnly);
  looping.max_turns = 2;
  SubagentDefinition idle = role("idle", {"read_file"}, SubagentPermissionMode::ReadOnly);
  idle.max_turns = 0;
  auto d = make({}, {looping, idle});
  // Replaces the standard answer, so each round asks for another tool call and only the round
  // limit can stop the child.
  engine_->set_default(call("c", "read_file", "{}"));
  auto sink = std::make_shared<RecordingSink>();
  SubagentResult result = run(d, request("looper"), sink);
  // Running out of rounds is a result, not an exception. With max_turns 2 the engine is asked
  // twice, and the trace still closes as completed, with the reason in latest_activity.
  EXPECT_EQ(result.exit_reason, SubagentExitReason::MaxTurns);
  EXPECT_EQ(result.final_message, "subagent reached max_turns without a final message");
  EXPECT_EQ(engine_->requests().size(), 2u);
  EXPECT_EQ(sink->lines().back(), "completed completed");
  EXPECT_EQ(sink->summaries().back().latest_activity, "reached max_turns");

  SubagentResult none = run(d, request("idle"));
  EXPECT_EQ(none.exit_reason, SubagentExitReason::MaxTurns);
  // The engine is shared with the first child, so a count still at 2 means that a limit of 0 sent
  // nothing.
  EXPECT_EQ(engine_->requests().size(), 2u);  // no request at all
}

TEST_F(Dispatcher, FailuresEndTheChildWithTheirMessage) {
  auto d = make();
  // Three ways for a child to fail once it is running: arguments that are not JSON, a tool that is
  // in the pool but not among the role's own, and a failure reported by the engine. Unlike a
  // refused call, each of them ends the child.
  struct Case {
    Round round;
    SubagentRequest request;
    std::string message;
  } cases[] = {
      {call("c", "read_file", "{not json"), request(),
       "subagent tool \"read_file\" emitted invalid JSON arguments"},
      {call("c", "edit", "{}"), request(), "subagent attempted unavailable tool \"edit\""},
      {Round{{ie::InferenceFailure{"overloaded"}}, false}, request(), "subagent inference failed: overloaded"},
  };
  for (Case& c : cases) {
    engine_->push(std::move(c.round));
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(failure(d, c.request, sink), c.message);
    // The first word is the trace event and the second the status; the message is the same one the
    // caller catches.
    EXPECT_EQ(sink->lines().back(), "failed failed: " + c.message);
    EXPECT_EQ(sink->summaries().back().latest_activity, "failed");
  }
  // Refused before anything is traced.
  SubagentRequest no_type = request();
  // Without a type the configured default role applies. Building a dispatcher with an unknown
  // default succeeds, and the error appears at the first dispatch that needs it.
  no_type.subagent_type.reset();
  InProcessDispatcherConfig config;
  config.default_agent = "missing";
  auto other = make(config);
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(failure(other, no_type, sink), "unknown subagent type \"missing\"");
  SubagentRequest bad_tool = request();
  // The pool does have edit, but explore does not declare it: a request can narrow a role's tools
  // and never widen them.
  bad_tool.tools = std::vector<std::string>{"edit"};
  EXPECT_EQ(failure(d, bad_tool, sink), "requested tool \"edit\" is not allowed by subagent \"explore\"");
  // Both refusals used this sink, so role and tools are checked before the creation event is sent.
  EXPECT_TRUE(sink->lines().empty());

  SubagentRequest elsewhere = request();
  elsewhere.provider = "other";
  EXPECT_EQ(failure(d, elsewhere), "subagent provider \"other\" is not registered; available engine was \"fake\"");
}

TEST_F(Dispatcher, NestingStopsAtMaxDepth) {
  // The default depth limit is 1: the outer child stands at depth 1 and may not start another.
  auto shallow = make();
  engine_->push(call("c", "nested", "{}"));
  engine_->push(say("outer done"));
  run(shallow, request("worker"));
  auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(requests[1].transcript.back()).result,
            "subagent max_depth 1 exceeded at depth 1");

  InProcessDispatcherConfig deeper;
  deeper.max_depth = 2;
  // A new engine starts with an empty request list, so the indexes below count from zero again.
  engine_ = std::make_shared<ScriptedEngine>("fake");
  auto d = make(deeper);
  engine_->push(call("c1", "nested", "{}"));  // the outer child dispatches
  engine_->push(call("c2", "nested", "{}"));  // the inner child tries again
  engine_->push(say("inner done"));
  engine_->push(say("outer done"));
  run(d, request("worker"));
  requests = engine_->requests();
  // In order: the outer child asks, the inner child asks, the inner child returns with its
  // refusal, and the outer child returns with the inner answer. Hence index 2 shows the limit and
  // index 3 the inner child's message.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(requests[2].transcript.back()).result,
            "subagent max_depth 2 exceeded at depth 2");
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(requests[3].transcript.back()).result, "child said inner done");
}

// A turn's tool gate that writes down what it hands out.
class RecordingGate final : public kelvo_api::tools::ToolGate {
 public:
  std::vector<std::string> log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
  }
  kelvo_base::Task<std::unique_ptr<Permit>> acquire_shared() override { co_return take("shared"); }
  kelvo_base::Task<std::unique_ptr<Permit>> acquire_exclusive() override { co_return take("exclusive"); }

 private:
  // Shared with the permits, so a permit that outlives the gate can still write its line.
  struct State {
    std::mutex mutex;
    std::vector<std::string> log;
    // Takes the mutex itself, so a caller must not already hold it.
    void note(std::string line) {
      std::lock_guard lock(mutex);
      log.push_back(std::move(line));
    }
  };
  class Held final : public Permit {
   public:
    Held(std::shared_ptr<State> state, std::string kind) : state_(std::move(state)), kind_(std::move(kind)) {}
    // Giving back is logged on destruction, so the log shows how long a permit was really held.
    ~Held() override { state_->note("give " + kind_); }

   private:
    std::shared_ptr<State> state_;
    std::string kind_;
  };
  std::unique_ptr<Permit> take(std::string kind) {
    // Grants at once and never blocks: the log proves the order of permits, not that tools are
    // kept apart.
    state_->note("take " + kind);
    return std::make_unique<Held>(state_, std::move(kind));
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(Dispatcher, ChildToolsTakeTheTurnsGatePermitsAtEveryDepth) {
  InProcessDispatcherConfig config;
  config.max_depth = 2;
  // AutoEdit puts this role in the editor lane, where edit is available next to the nested tool.
  auto d = make(config, {role("maker", {"read_file", "edit", "nested"}, SubagentPermissionMode::AutoEdit)});
  engine_->push(call("c1", "read_file", "{}"));  // beside others: one permit
  engine_->push(call("c2", "edit", "{}"));       // alone: every permit
  engine_->push(call("c3", "nested", "{}"));     // a coordinator: none; its child takes its own
  engine_->push(call("c4", "read_file", "{}"));  // the inner child, one level down, through the same gate
  engine_->push(say("inner done"));
  engine_->push(say("outer done"));
  auto gate = std::make_shared<RecordingGate>();
  kelvo_api::tools::ToolExecutionHandles handles;
  handles.execution_barrier = gate;
  SubagentResult result =
      runtime_.block_on(d->dispatch_with_context("parent-thread", "parent-turn", request("maker"), nullptr, handles));
  EXPECT_EQ(result.final_message, "outer done");
  // The nested call leaves no trace here although its tool is registered as exclusive. If it held
  // a permit while its child waited for one, a gate that really blocks would never let the child
  // go on.
  EXPECT_EQ(gate->log(), (std::vector<std::string>{"take shared", "give shared", "take exclusive", "give exclusive",
                                                   "take shared", "give shared"}));
  // Six rounds ran: three calls by the outer child, two rounds of the inner one, then the outer
  // child's last request at index 5, which carries the inner answer.
  EXPECT_EQ(tr::item_as<tr::ToolResultRecord>(engine_->requests()[5].transcript.back()).result,
            "child said inner done");
}

TEST_F(Dispatcher, FullGatesRefuseAtOnceAndDroppedChildrenGiveTheirSlotsBack) {
  InProcessDispatcherConfig config;
  config.max_concurrent = 1;
  auto d = make(config);
  // No events and a hang, so this child keeps the only slot.
  engine_->push(Round{{}, true});
  auto hanging_sink = std::make_shared<RecordingSink>();
  auto hanging = kelvo_base::spawn(runtime_, d->dispatch_traced("p", "u", request(), hanging_sink));
  // Without this wait the second dispatch could run first and take the slot itself.
  wait_for_requests(1);

  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(failure(d, request(), sink), "subagent max_concurrent limit reached");
  // Unlike an unknown role, a full dispatcher is traced: the child is created and then fails.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"created queued",
                                                     "failed failed: subagent max_concurrent limit reached"}));
  EXPECT_EQ(sink->summaries().back().latest_activity, "concurrency limit reached");

  hanging.abort();
  EXPECT_THROW(hanging.join_blocking(), kelvo_base::TaskAborted);
  // The cancelled report is sent by a task of its own after the abort, so joining the child does
  // not mean that it has arrived; poll for up to about ten seconds.
  for (int i = 0; i < 2000 && hanging_sink->lines().back() != "failed cancelled: subagent cancelled"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked again because the loop above also ends when time runs out.
  EXPECT_EQ(hanging_sink->lines().back(), "failed cancelled: subagent cancelled");
  EXPECT_EQ(hanging_sink->summaries().back().error_summary, "subagent cancelled");
  EXPECT_EQ(d->running(), 0u);
  // With a limit of 1 this can succeed only if the aborted child gave its slot back.
  EXPECT_EQ(run(d, request()).final_message, "done");
}

TEST_F(Dispatcher, TheRunnerLaneTakesOneChildAtATime) {
  // A role may declare a tool the pool lacks; construction accepts it.
  auto d = make({}, {role("shell", {"exec_command"}, SubagentPermissionMode::Default)});
  engine_->push(Round{{}, true});
  SubagentRequest runner = request("builder");
  runner.lane = SubagentLane::Editor;
  // The limit comes from the request itself and is the 1 quoted in the error below.
  runner.max_concurrent = 1;
  // Passed by copy, since the same request is sent again while this child hangs.
  auto hanging = kelvo_base::spawn(runtime_, d->dispatch("p", "u", runner));
  wait_for_requests(1);
  auto sink = std::make_shared<RecordingSink>();
  // The message names lane and limit, unlike the one for the dispatcher's overall limit. Lanes are
  // counted apart, so the explore child below still finds room in the scout lane.
  EXPECT_EQ(failure(d, runner, sink), "subagent editor lane max_concurrent limit 1 reached");
  EXPECT_EQ(sink->summaries().back().latest_activity, "editor lane concurrency limit reached");
  EXPECT_EQ(sink->summaries().back().lane, SubagentLane::Editor);
  // Another lane is not held up.
  EXPECT_EQ(run(d, request("explore")).final_message, "done");
  // Ends the hanging child, which has no timeout of its own in the request.
  hanging.abort();
}

TEST_F(Dispatcher, ATimedOutChildIsAResultNotAFailure) {
  auto d = make();
  engine_->push(Round{{}, true});
  SubagentRequest slow = request();
  // The test really waits out this second, as the engine never answers.
  slow.timeout_seconds = 1;
  auto sink = std::make_shared<RecordingSink>();
  SubagentResult result = run(d, slow, sink);
  EXPECT_EQ(result.exit_reason, SubagentExitReason::Timeout);
  // The result of a timeout does not carry the role that ran, and its metadata has an error kind
  // in place of the summary contract.
  EXPECT_EQ(result.agent_type, "unknown");
  EXPECT_EQ(result.final_message, "subagent timed out");
  EXPECT_FALSE(result.transcript);
  EXPECT_EQ(kelvo_base::to_json_string(result.metadata),
            R"({"lane":"scout","exit_reason":"timeout","error":{"kind":"timeout"}})");
  // The trace counts a timeout as failed although the caller receives a normal result; the
  // summary's exit reason tells it apart from other failures.
  EXPECT_EQ(sink->lines().back(), "failed failed: subagent timed out");
  EXPECT_EQ(sink->summaries().back().exit_reason, SubagentExitReason::Timeout);
  EXPECT_EQ(sink->summaries().back().latest_activity, "timed out");
  EXPECT_EQ(d->running(), 0u);
}

TEST(DispatcherConstruction, RefusesBadSettingsAndSortsRoles) {
  auto engines = InferenceEngineRegistry();
  InProcessDispatcherConfig zero;
  // A limit of zero could never admit a child, so construction refuses it.
  zero.max_concurrent = 0;
  EXPECT_THROW(InProcessDispatcher::create(zero, {}, engines, {}), kelvo_base::Error);
  std::vector<SubagentDefinition> twice = {role("a", {}, SubagentPermissionMode::Default),
                                           role("a", {}, SubagentPermissionMode::Default)};
  try {
    InProcessDispatcher::create({}, twice, engines, {});
    // Reached only if create accepts the duplicate, so a missing exception cannot pass unnoticed.
    ADD_FAILURE();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "duplicate subagent definition");
  }
  auto d = InProcessDispatcher::create({}, {role("zeta", {}, SubagentPermissionMode::Default),
                                            role("alpha", {}, SubagentPermissionMode::Default)},
                                       engines, {});
  // Inserted as zeta, then alpha: the definitions come back sorted by agent type.
  EXPECT_EQ(d->definitions()[0].agent_type, "alpha");
  EXPECT_EQ(d->id(), "in-process-subagents");

  // The first engine inserted is the default; a later one of the same id replaces it.
  InferenceEngineRegistry registry;
  auto first = std::make_shared<ScriptedEngine>("one");
  registry.insert(first);
  registry.insert(std::make_shared<ScriptedEngine>("two"));
  auto replacement = std::make_shared<ScriptedEngine>("one");
  registry.insert(replacement);
  // After one, two and one again, the default is still the id "one", now served by the
  // replacement. Replacing an engine does not move the default to "two".
  EXPECT_EQ(registry.default_engine(), replacement);
}

}  // namespace
