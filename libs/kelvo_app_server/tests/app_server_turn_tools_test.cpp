// The tool and sub-agent trace methods: the tool list, a direct goal-tool
// call (over a stand-in "get_goal" tool), and trace reads over a thread
// seeded with trace events.
#include <gtest/gtest.h>

#include "kelvo_api/events/kind.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace tools = kelvo_api::tools;
namespace trace = kelvo_api::trace;
using kelvo_api::events::EventKind;

// Answers with what it was called with.
class EchoGoalTool final : public tools::ToolExecutor {
 public:
  tools::ToolSpec spec() const override { return tools::ToolSpec{"get_goal", "the goal", Json::object()}; }
  tools::ToolExecutionMode execution_mode() const override { return tools::ToolExecutionMode::Serial; }
  kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall call, tools::ToolExecutionContext) const override {
    tools::ToolResult result;
    result.call_id = call.id;
    result.name = call.name;
    // The four fields are joined into one string so that a single comparison shows what the server
    // passed on. Calling get_goal on thread t1 gives "slash-get_goal t1 slash-command {"a":1}":
    // call id, thread id, turn id, then the arguments as raw JSON text.
    result.output = call.id + " " + call.thread_id + " " + call.turn_id + " " + call.raw_arguments;
    co_return result;
  }
};

// Registers get_goal and no other goal tool, which is why a call to create_goal is answered with
// "tool not found" below.
class GoalTools final : public tools::ToolContributor {
 public:
  std::string id() const override { return "test-goal-tools"; }
  void contribute(tools::ToolRegistry& registry) const override {
    registry.register_tool(std::make_shared<EchoGoalTool>());
  }
};

class TurnToolsTest : public AppServerTest {
 protected:
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    builder.tool_contributor(std::make_shared<GoalTools>());
  }
  // Returns the raw reply text, so comparisons also cover key order and absent keys; call() is
  // used where a parsed value is enough. The params are spliced in unquoted and must already be
  // valid JSON.
  std::string ask(const std::string& method, const std::string& params) {
    return exchange(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }

  static trace::SubagentTraceSummary summary(std::string id, std::string turn, trace::SubagentTraceStatus status) {
    trace::SubagentTraceSummary s;
    s.trace_id = std::move(id);
    s.parent = {"traced", std::move(turn)};
    s.child_thread_id = "child";
    s.child_turn_id = "child-turn";
    s.title = "look";
    s.role = "explorer";
    s.status = status;
    return s;
  }
  // Kind and payload type must belong together, because the event is rebuilt from the payload's
  // JSON under that kind; kind and source are then read back from the event so the envelope agrees
  // with it.
  template <class T>
  static kelvo_api::events::EventEnvelope envelope(EventKind kind, const T& payload) {
    kelvo_api::events::EventEnvelope e;
    e.event_id = kelvo_base::new_uuid_v4();
    e.timestamp = kelvo_base::DateTime::now_utc();
    e.event = kelvo_api::events::KelvoEvent::from_payload_json(kind, kelvo_base::to_json(payload));
    e.kind = std::string(e.event.kind());
    e.source = e.event.source();
    e.thread_id = "traced";
    // The turn is turn-1 even for trace B, whose parent is turn-2. The list for turn-1 still holds
    // just A, so traces are matched by the summary's parent and not by this field.
    e.turn_id = "turn-1";
    return e;
  }
  // Thread "traced": trace A of turn-1 created, three deltas, then failed;
  // trace B of another turn with one delta.
  void seed_traces() {
    using S = trace::SubagentTraceStatus;
    const auto now = kelvo_base::DateTime::now_utc();
    std::vector<kelvo_api::events::EventEnvelope> events;
    events.push_back(envelope(EventKind::SubagentTraceCreated, trace::SubagentTraceCreated{summary("A", "turn-1", S::Running), now}));
    events.push_back(envelope(EventKind::SubagentTraceCreated, trace::SubagentTraceCreated{summary("B", "turn-2", S::Running), now}));
    for (int i = 0; i < 3; ++i) {
      trace::SubagentTraceDelta delta{"A", {"traced", "turn-1"}, trace::Status{S::Running, "step " + std::to_string(i)}};
      events.push_back(envelope(EventKind::SubagentTraceDelta, trace::SubagentTraceDeltaEvent{delta, now}));
    }
    // B's delta lies between A's deltas and A's failure; a read of A that did not filter by trace
    // id would count four deltas instead of three.
    trace::SubagentTraceDelta other{"B", {"traced", "turn-2"}, trace::Status{S::Running, std::nullopt}};
    events.push_back(envelope(EventKind::SubagentTraceDelta, trace::SubagentTraceDeltaEvent{other, now}));
    // Carries a whole new summary for A, so the list has two summaries of one trace to choose
    // between.
    events.push_back(
        envelope(EventKind::SubagentTraceFailed, trace::SubagentTraceFailed{summary("A", "turn-1", S::Failed), "boom", now}));
    kelvo_api::thread::ThreadMetadata metadata;
    metadata.thread_id = "traced";
    metadata.workspace = (dir_ / "work").string();
    metadata.created_at = now;
    metadata.updated_at = now;
    // The seeding goes through the store of the running server's runtime and is waited for, since
    // the requests that follow read from it.
    auto seeding = kelvo_core::runtime::Runtime::seed_child_thread(server_->runtime()->thread_store(), "traced",
                                                                   metadata, std::move(events));
    loop_.block_on(std::move(seeding));
  }
};

TEST_F(TurnToolsTest, ToolListAndDirectGoalToolCalls) {
  const auto listed = call(R"({"id":1,"method":"tools/list"})");
  const auto& offered = listed.at("result").at("tools");
  ASSERT_TRUE(offered.is_array()) << kelvo_base::to_json_string(listed);
  bool has_goal_tool = false;
  for (std::size_t i = 0; i < offered.size(); ++i) has_goal_tool |= offered.at(i).at("name") == Json("get_goal");
  EXPECT_TRUE(has_goal_tool) << kelvo_base::to_json_string(listed);

  EXPECT_EQ(ask("tools/call", R"({"thread_id":"t1","tool_name":"get_goal","arguments":{"a":1}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"text":"slash-get_goal t1 slash-command {\"a\":1}","is_error":false}})");
  // Two different refusals: read_file may not be called directly and is a params error, while
  // create_goal may be but is not registered here, which is a server error with details.
  EXPECT_EQ(ask("tools/call", R"({"thread_id":"t1","tool_name":"read_file","arguments":{}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool cannot be called directly: read_file"}})");
  EXPECT_EQ(ask("tools/call", R"({"thread_id":"t1","tool_name":"create_goal","arguments":{}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool not found: create_goal","data":{"details":"tool not found: create_goal"}}})");
  // The thread id is checked even though the tool exists, so "../x" is refused instead of being
  // handed to the tool.
  EXPECT_EQ(ask("tools/call", R"({"thread_id":"../x","tool_name":"get_goal","arguments":{}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid saved thread id","data":{"details":"invalid saved thread id"}}})");
  EXPECT_EQ(ask("tools/call", R"({"thread_id":"t1","tool_name":"get_goal"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: missing field `arguments`"}})");
}

TEST_F(TurnToolsTest, TraceListKeepsTheLastSummaryAtTheFirstPlace) {
  seed_traces();
  const auto listed = call(R"({"id":1,"method":"turn/subagentTraces/list","params":{"threadId":"traced","turnId":"turn-1"}})");
  const auto& traces = listed.at("result").at("traces");
  // Created and failed are two events of one trace, so one entry is left, with the later status.
  ASSERT_EQ(traces.size(), 1u) << kelvo_base::to_json_string(listed);
  EXPECT_EQ(traces.at(std::size_t{0}).at("traceId"), Json("A"));
  EXPECT_EQ(traces.at(std::size_t{0}).at("status"), Json("failed"));
  EXPECT_EQ(ask("turn/subagentTraces/list", R"({"threadId":"unknown","turnId":"x"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"traces":[]}})");
}

TEST_F(TurnToolsTest, TraceReadPagesTheDeltas) {
  seed_traces();
  // The window is JSON text placed right after the trace id, hence its leading comma; next is
  // compared as JSON text so that null and a number fit one column.
  struct Case {
    std::string window;
    std::size_t count;
    std::string next;
  };
  // With three deltas, offset 1 and limit 1 return one and point to 2; offset 2 and limit 5 return
  // the last one and end with null. A limit of 0 acts as 1, and an offset past the end gives an
  // empty page.
  const Case cases[] = {
      {"", 3, "null"},
      {R"(,"limit":0)", 1, "1"},
      {R"(,"offset":1,"limit":1)", 1, "2"},
      {R"(,"offset":2,"limit":5)", 1, "null"},
      {R"(,"offset":9)", 0, "null"},
  };
  for (const auto& c : cases) {
    auto got = call(R"({"id":1,"method":"turn/subagentTrace/read","params":{"threadId":"traced","traceId":"A")" +
                    c.window + "}}");
    const auto& result = got.at("result");
    EXPECT_EQ(result.at("traceId"), Json("A"));
    EXPECT_EQ(result.at("events").size(), c.count) << c.window;
    EXPECT_EQ(kelvo_base::to_json_string(result.at("nextOffset")), c.next) << c.window;
  }
  const auto first = call(R"({"id":1,"method":"turn/subagentTrace/read","params":{"threadId":"traced","traceId":"A","offset":1,"limit":1}})");
  EXPECT_EQ(first.at("result").at("events").at(std::size_t{0}).at("item").at("detail"), Json("step 1"));
  EXPECT_EQ(ask("turn/subagentTrace/read", R"({"threadId":"unknown","traceId":"A"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"traceId":"A","events":[],"nextOffset":null}})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
