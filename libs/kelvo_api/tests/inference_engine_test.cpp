/*
 * Checks the JSON records that describe an inference engine, and the engine interface itself
 * through a small scripted implementation. The record tests compare written text exactly and pin
 * the messages for missing or unknown keys. For the interface, MinimalEngine hands a copy of its
 * script to a ScriptedStream, drain pulls events from that stream until it ends, and run drives
 * the coroutine to its result on the calling thread. Errors thrown at any of these steps travel
 * back through run to the test.
 */
#include "kelvo_api/inference_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_engine {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// Turns a coroutine into a plain call. The handler writes to locals by reference, which holds
// because io.run() does not return until the spawned task has finished and its handler has run.
// The handler takes T by value, and asio passes a default-constructed one on failure, so T must be
// default constructible.
template <class T>
T run(kelvo_base::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    // After an exception the value is just a placeholder, so it is not stored.
    if (!e) result = std::move(value);
  });
  io.run();
  // Rethrowing here, outside the handler, lets a test catch the task's own exception type. It also
  // has to come before the optional is dereferenced, which is empty after a failure.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Passes when reading throws a JsonError with exactly this message. Text that reads is reported as
// a failure without ending the test, and an exception of another type is not caught here.
template <class T>
void expect_refused(const char* text, const std::string& message) {
  try {
    from_json_text<T>(text);
    ADD_FAILURE() << text << ": read";
  } catch (const kelvo_base::JsonError& e) {
    EXPECT_EQ(e.what(), message) << text;
  }
}

TEST(InferenceEngineRecords, CapabilitiesNeedEveryKey) {
  // The keys stand in the order the writer uses, because the same text serves as input and as
  // expected output.
  const char* all =
      R"({"streaming":true,"tool_calls":true,"parallel_tool_calls":false,"reasoning_summaries":true,)"
      R"("structured_output":false,"image_input":true,"prompt_cache":true,"provider_metadata":false,"tool_search":false})";
  InferenceCapabilities caps = from_json_text<InferenceCapabilities>(all);
  EXPECT_TRUE(caps.image_input);
  EXPECT_EQ(to_json_string(caps), all);
  // The same object with image_input taken out: a capability that is not stated is refused and
  // does not quietly become false.
  expect_refused<InferenceCapabilities>(
      R"({"streaming":true,"tool_calls":true,"parallel_tool_calls":false,"reasoning_summaries":true,)"
      R"("structured_output":false,"prompt_cache":true,"provider_metadata":false,"tool_search":false})",
      "missing field `image_input`");
}

TEST(InferenceEngineRecords, ModelDescriptorLeavesOutEmptyReasoning) {
  // The three empty fields are treated differently when written: context_window appears as null,
  // while default_reasoning and supported_reasoning are left out. On reading, a missing
  // context_window means the same as null.
  ModelDescriptor plain{"m", "Model", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(to_json_string(plain), R"({"id":"m","name":"Model","context_window":null})");
  EXPECT_EQ(from_json_text<ModelDescriptor>(R"({"id":"m","name":"Model"})"), plain);
  ModelDescriptor full{"m", "Model", 1000u, "low", {{"low", "Fast"}, {"high", "Deep"}}};
  const char* text =
      R"({"id":"m","name":"Model","context_window":1000,"default_reasoning":"low",)"
      R"("supported_reasoning":[{"effort":"low","description":"Fast"},{"effort":"high","description":"Deep"}]})";
  EXPECT_EQ(to_json_string(full), text);
  EXPECT_EQ(from_json_text<ModelDescriptor>(text), full);
  expect_refused<ModelDescriptor>(R"({"id":"m"})", "missing field `name`");
  // The failure lies inside a list element, and the message names the inner key without its path.
  expect_refused<ModelDescriptor>(R"({"id":"m","name":"n","supported_reasoning":[{"effort":"low"}]})",
                                  "missing field `description`");
}

TEST(InferenceEngineRecords, ProviderCapabilitiesTable) {
  ResponsesProviderCapabilities empty = from_json_text<ResponsesProviderCapabilities>("{}");
  EXPECT_FALSE(empty.remote_compaction.has_value());
  EXPECT_FALSE(empty.external_web_access.has_value());
  EXPECT_EQ(to_json_string(empty), "{}");
  // The input has the keys in the opposite order from the expected output, which shows that the
  // writer keeps its own order.
  ResponsesProviderCapabilities both =
      from_json_text<ResponsesProviderCapabilities>(R"({"external_web_access":true,"remote_compaction":"v2"})");
  EXPECT_EQ(both.remote_compaction, RemoteCompaction::V2);
  EXPECT_EQ(to_json_string(both), R"({"remote_compaction":"v2","external_web_access":true})");
  expect_refused<ResponsesProviderCapabilities>(R"({"remote_compaction":"v1"})",
                                                "unknown variant `v1`, expected `unsupported` or `v2`");
  // An unknown key is an error for this record, so a misspelt setting is reported and not ignored.
  expect_refused<ResponsesProviderCapabilities>(
      R"({"remote_compaction":"v2","web_access":true})",
      "unknown field `web_access`, expected `remote_compaction` or `external_web_access`");
}

// A stream over a fixed script; a string item stands for a failure inside
// the open stream.
using ScriptItem = std::variant<InferenceEvent, std::string>;

// Plays back its own copy of the script, one item per call, with next_ marking the item to hand
// out.
class ScriptedStream : public InferenceEventStream {
 public:
  explicit ScriptedStream(std::vector<ScriptItem> items) : items_(std::move(items)) {}
  kelvo_base::Task<std::optional<InferenceEvent>> next() override {
    // The position does not move at the end, so further calls keep reporting the end of the
    // stream.
    if (next_ == items_.size()) co_return std::nullopt;
    // The item is copied out and the position advanced before its kind is looked at, so a failure
    // item counts as consumed when it throws.
    ScriptItem item = items_[next_++];
    if (auto* failure = std::get_if<std::string>(&item)) throw kelvo_base::Error(*failure);
    co_return std::get<InferenceEvent>(std::move(item));
  }

 private:
  std::vector<ScriptItem> items_;
  std::size_t next_ = 0;
};

// Defines only what every engine must define.
class MinimalEngine : public InferenceEngine {
 public:
  explicit MinimalEngine(std::vector<ScriptItem> script) : script_(std::move(script)) {}
  std::string id() const override { return "scripted"; }
  InferenceCapabilities capabilities() const override { return InferenceCapabilities{.streaming = true}; }
  kelvo_base::Task<std::vector<ModelDescriptor>> list_models(std::string provider_id) const override {
    co_return std::vector<ModelDescriptor>{ModelDescriptor{provider_id + "-model", "Scripted", std::nullopt, {}, {}}};
  }
  kelvo_base::Task<InferenceEventStreamPtr> stream_turn(InferenceTurnContext context,
                                                        AgentInferenceRequest request) const override {
    // Stands for a turn that fails before there is a stream. Since this is a coroutine, the error
    // reaches the caller when the task is awaited.
    if (request.model.model == "refuse") throw kelvo_base::Error("round could not start for " + context.turn_id);
    // The script is copied, not moved, so the engine stays unchanged and every turn starts again
    // from the first item.
    co_return std::make_unique<ScriptedStream>(script_);
  }

 private:
  std::vector<ScriptItem> script_;
};

// Collects events until the stream reports its end. An error from starting the turn or from the
// stream leaves through here, and the events gathered so far are lost. The engine is held by
// reference, so it must outlive the task; the tests ensure that by running the task while the
// engine is still in scope.
kelvo_base::Task<std::vector<InferenceEvent>> drain(const InferenceEngine& engine, std::string model) {
  AgentInferenceRequest request;
  request.model = model_ref::ModelSelection::kelvo("scripted", model);
  InferenceTurnContext context{"th_1", "tu_1", nullptr};
  InferenceEventStreamPtr stream = co_await engine.stream_turn(context, request);
  std::vector<InferenceEvent> events;
  while (auto event = co_await stream->next()) events.push_back(std::move(*event));
  co_return events;
}

TEST(InferenceEngineDefaults, AnswerForEnginesThatDefineLittle) {
  MinimalEngine engine({});
  InferenceEngineMetadata metadata = engine.metadata();
  // The parentheses around the expected value are needed because the macro would otherwise split
  // the braced list at its commas.
  EXPECT_EQ(metadata, (InferenceEngineMetadata{"scripted", std::nullopt, std::nullopt, 100, false,
                                               inference_request::ProviderAuthType::None, true}));
  EXPECT_FALSE(engine.tool_result_image_input("any"));
  EXPECT_FALSE(engine.prompt_cache_lifetime(AgentInferenceRequest{}).has_value());
  EXPECT_FALSE(engine.requires_native_compaction());
  // An engine without its own compaction still completes the task, with an empty result instead of
  // an error.
  auto compaction = run(engine.compact_turn(InferenceTurnContext{"th", "tu", nullptr}, AgentInferenceRequest{}));
  EXPECT_FALSE(compaction.has_value());
  EXPECT_EQ(run(engine.list_models(engine.id())).at(0).id, "scripted-model");
}

TEST(InferenceEngineStream, EventsThenEndOrFailure) {
  MinimalEngine engine({inference_events::MessageDelta{"Hel", std::nullopt}, inference_events::MessageDelta{"lo", std::nullopt},
                        inference_events::CompletionMetadata{"end_turn", "resp_1"}});
  std::vector<InferenceEvent> events = run(drain(engine, "m"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(to_json_string(events[2]), R"({"Completed":{"stop_reason":"end_turn","provider_response_id":"resp_1"}})");

  // The failure is spelled as a std::string so that it selects the failure alternative of
  // ScriptItem and is not taken for an event.
  MinimalEngine failing({inference_events::ReasoningDelta{"hm"}, std::string("stream interrupted")});
  try {
    run(drain(failing, "m"));
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "stream interrupted");
  }
  try {
    // The script of this engine would play without trouble, so the error can come just from
    // starting the turn. The turn id in the message shows that the context from drain reached the
    // engine.
    run(drain(engine, "refuse"));
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "round could not start for tu_1");
  }
}

}  // namespace
}  // namespace kelvo_api::inference_engine
