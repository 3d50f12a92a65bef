/*
 * Pins the JSON forms of the subagent definition, request and result types, and the routing that a
 * dispatcher inherits. The JSON tests compare whole strings, so key order and the choice between
 * writing null and leaving a key out are both held fixed. The dispatcher tests use a small
 * recording subclass whose results name the method that built them, so the route taken can be read
 * from final_message. Its coroutines are run to their end through block_on on a runtime with one
 * worker thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::subagents::dispatcher {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

TEST(SubagentDefinition, AbsentOptionalsAreWrittenAsNull) {
  // The unknown key extra is accepted on reading and is gone when the value is written again.
  const SubagentDefinition d =
      from_json_text<SubagentDefinition>(R"({"agent_type":"explore","description":"Reads code","tools":["read"],)"
                                         R"("permission_mode":"read_only","extra":true})");
  EXPECT_EQ(to_json_string(d),
            R"({"agent_type":"explore","description":"Reads code","tools":["read"],"model":null,"system_prompt":null,)"
            R"("permission_mode":"read_only","max_turns":null,"max_result_chars":null})");
  // The text read back here holds explicit nulls, while d was read from text without those keys;
  // both must give equal values.
  EXPECT_EQ(from_json_text<SubagentDefinition>(to_json_string(d)), d);
  // tools has no default: an empty list must be spelled out, as in the next check, where [] gets
  // past tools and the read stops at permission_mode.
  EXPECT_EQ(read_error<SubagentDefinition>(R"({"agent_type":"a","description":"d","permission_mode":"default"})"),
            "missing field `tools`");
  EXPECT_EQ(read_error<SubagentDefinition>(R"({"agent_type":"a","description":"d","tools":[]})"),
            "missing field `permission_mode`");
  EXPECT_EQ(read_error<SubagentDefinition>("1"), "invalid type: integer `1`, expected struct SubagentDefinition");
}

TEST(SubagentRequest, NullKeysAndLeftOutKeys) {
  SubagentRequest r;
  r.description = "scan";
  r.prompt = "look";
  // Unset optionals come in two kinds: subagent_type, model, tools and timeout_seconds are written
  // as null, while fields such as lane, provider and inputs leave no key at all.
  EXPECT_EQ(to_json_string(r),
            R"({"description":"scan","prompt":"look","subagent_type":null,"model":null,"tools":null,"timeout_seconds":null})");
  r.lane = SubagentLane::Scout;
  r.max_concurrent = 12;
  r.inputs = kelvo_base::parse_json(R"({"files":["a","b"],"depth":2})");
  // The new keys land at fixed places between tools and timeout_seconds; the order in which the
  // members were assigned plays no part.
  EXPECT_EQ(to_json_string(r),
            R"({"description":"scan","prompt":"look","subagent_type":null,"model":null,"tools":null,"lane":"scout",)"
            R"("max_concurrent":12,"inputs":{"files":["a","b"],"depth":2},"timeout_seconds":null})");
  r.provider = "p";
  r.allowed_tools = std::vector<std::string>{"read"};
  r.parent_deadline_seconds = 30;
  // A set but empty list is written as [], which keeps "no tools" apart from the null of "not
  // stated".
  r.tools = std::vector<std::string>{};
  r.timeout_seconds = 60;
  EXPECT_EQ(to_json_string(r),
            R"({"description":"scan","prompt":"look","subagent_type":null,"model":null,"provider":"p","tools":[],)"
            R"("lane":"scout","max_concurrent":12,"allowed_tools":["read"],"parent_deadline_seconds":30,)"
            R"("inputs":{"files":["a","b"],"depth":2},"timeout_seconds":60})");
}

TEST(SubagentResult, ReadRules) {
  // usage is given as null, transcript and metadata are left out; each of them reads as unset.
  const SubagentResult r = from_json_text<SubagentResult>(
      R"({"thread_id":"t","turn_id":"u","agent_type":"a","final_message":"done","exit_reason":"max_turns","usage":null})");
  EXPECT_TRUE(r.metadata.is_null());
  EXPECT_FALSE(r.transcript);
  EXPECT_FALSE(r.usage);
  EXPECT_EQ(r.exit_reason, SubagentExitReason::MaxTurns);
  // exit_reason is required, so a result cannot be read without saying how the run ended.
  EXPECT_EQ(read_error<SubagentResult>(R"({"thread_id":"t","turn_id":"u","agent_type":"a","final_message":"x"})"),
            "missing field `exit_reason`");
  // Variant names match exactly, in case and in underscores.
  for (const char* spelling : {R"("MAX_TURNS")", R"("maxTurns")", R"("Max_turns")"}) {
    // substr strips the JSON quotes, since the message shows the bare name: the quoted MAX_TURNS
    // is 11 characters, so 9 are kept from position 1.
    EXPECT_EQ(read_error<SubagentExitReason>(spelling),
              "unknown variant `" + std::string(spelling).substr(1, std::string(spelling).size() - 2) +
                  "`, expected one of `completed`, `max_turns`, `timeout`, `cancelled`, `failed`")
        << spelling;
  }
  EXPECT_EQ(read_error<SubagentLane>(R"("Scout")"),
            "unknown variant `Scout`, expected one of `scout`, `editor`, `reviewer`, `runner`");
}

// A dispatcher that uses neither handles nor traces: the inherited
// dispatch_with_context must route to dispatch or dispatch_traced.
class RecordingDispatcher final : public SubagentDispatcher {
 public:
  std::string id() const override { return "rec"; }
  std::vector<SubagentDefinition> definitions() const override { return definitions_; }
  kelvo_base::Task<SubagentResult> dispatch(std::string thread_id, std::string turn_id,
                                            SubagentRequest request) override {
    // Tagged "plain", so prompt "go" gives "plain:go".
    co_return result("plain", thread_id, turn_id, request);
  }
  kelvo_base::Task<SubagentResult> dispatch_traced(std::string thread_id, std::string turn_id,
                                                   SubagentRequest request,
                                                   std::shared_ptr<trace::SubagentTraceSink> sink) override {
    // The two tags tell a call with a real sink from one that arrives here with a null sink.
    co_return result(sink ? "traced" : "traced-null", thread_id, turn_id, request);
  }

  // Public so that a test can fill it directly; definitions() hands out a copy.
  std::vector<SubagentDefinition> definitions_;

 private:
  // Fields not set here keep their defaults, as the tests read just final_message and thread_id.
  static SubagentResult result(std::string how, const std::string& thread_id, const std::string& turn_id,
                               const SubagentRequest& request) {
    SubagentResult r;
    r.thread_id = thread_id + "/child";
    r.turn_id = turn_id;
    r.final_message = how + ":" + request.prompt;
    return r;
  }
};

// Discards each event at once. The test needs it merely as a sink pointer that is not null.
class NullSink final : public trace::SubagentTraceSink {
 public:
  kelvo_base::Task<void> trace_created(trace::SubagentTraceSummary) override { co_return; }
  kelvo_base::Task<void> trace_delta(trace::SubagentTraceDelta) override { co_return; }
  kelvo_base::Task<void> trace_status_changed(std::string, trace::ParentTurnRef, trace::SubagentTraceStatus,
                                              std::optional<std::string>) override {
    co_return;
  }
  kelvo_base::Task<void> trace_completed(trace::SubagentTraceSummary) override { co_return; }
  kelvo_base::Task<void> trace_failed(trace::SubagentTraceSummary, std::string) override { co_return; }
};

TEST(SubagentDispatcher, DispatchWithContextDropsHandlesByDefault) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  auto dispatcher = std::make_shared<RecordingDispatcher>();
  SubagentRequest request;
  request.description = "d";
  request.prompt = "go";
  // With a null sink the call must reach dispatch; had it gone to dispatch_traced, the message
  // would be "traced-null:go".
  const SubagentResult untraced =
      runtime.block_on(dispatcher->dispatch_with_context("t", "u", request, nullptr, tools::ToolExecutionHandles{}));
  EXPECT_EQ(untraced.final_message, "plain:go");
  EXPECT_EQ(untraced.thread_id, "t/child");
  const SubagentResult traced = runtime.block_on(dispatcher->dispatch_with_context(
      "t", "u", request, std::make_shared<NullSink>(), tools::ToolExecutionHandles{}));
  EXPECT_EQ(traced.final_message, "traced:go");
  runtime.stop();
}

TEST(SubagentDispatcher, AllDefinitionsKeepRegistrationOrder) {
  auto first = std::make_shared<RecordingDispatcher>();
  // Has no definitions and sits between the other two, to show that it adds nothing and does not
  // disturb the order.
  auto empty = std::make_shared<RecordingDispatcher>();
  auto second = std::make_shared<RecordingDispatcher>();
  auto def = [](std::string type) {
    SubagentDefinition d;
    d.agent_type = std::move(type);
    return d;
  };
  first->definitions_ = {def("a"), def("b")};
  second->definitions_ = {def("c")};
  std::vector<std::string> types;
  for (const auto& d : all_definitions({first, empty, second})) types.push_back(d.agent_type);
  EXPECT_EQ(types, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace kelvo_api::subagents::dispatcher
