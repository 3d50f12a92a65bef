/*
 * Feeds hand-made event stream frames to ConverseStreamState and compares the inference events
 * that come out. The state lives across frames: it ties deltas to blocks by index, gathers tool
 * input and reasoning until a block ends, and remembers the stop reason. The order of the calls
 * inside a test therefore matters. Frames are built by event and exception, and texts turns the
 * resulting events into JSON for comparison.
 */
#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_ext_bedrock/converse_stream.hpp"

namespace {

using namespace kelvo_ext_bedrock;

// The headers, not the payload, tell the state what kind of frame it has.
EventStreamFrame event(std::string type, std::string payload) {
  return EventStreamFrame{std::move(payload), {{":message-type", "event"}, {":event-type", std::move(type)}}};
}

EventStreamFrame exception(std::string type, std::string payload) {
  return EventStreamFrame{std::move(payload), {{":message-type", "exception"}, {":exception-type", std::move(type)}}};
}

std::vector<std::string> texts(const std::vector<InferenceEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(kelvo_base::to_json_string(kelvo_base::to_json(e)));
  return out;
}

TEST(ConverseStream, UsageToolsAndStopReasons) {
  kelvo_api::tool_schema::ToolNameMapper names;
  // Registering the name first lets the state turn the wire name read_file back into read.file in
  // its events.
  names.sanitize_and_register("read.file");
  ConverseStreamState state(names);
  // Cached tokens count as prompt tokens: 10 + 30 + 60 = 100, plus 5 output tokens makes 105, and
  // the hit rate is 30 / 100 = 0.3.
  EXPECT_EQ(texts(state.apply_frame(event("metadata", R"({"usage":{"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":30,"cacheWriteInputTokens":60}})"))),
            (std::vector<std::string>{R"({"Usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"cached_prompt_tokens":30,"cache_creation_prompt_tokens":60,"reasoning_tokens":0,"cache_hit_rate":0.3}})"}));
  EXPECT_TRUE(state.apply_frame(event("metadata", "{}")).empty());
  EXPECT_EQ(texts(state.apply_frame(event("contentBlockStart", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t1","name":"read_file"}}})"))),
            (std::vector<std::string>{R"({"ToolCallStarted":{"id":"t1","name":"read.file"}})"}));
  // No tool block was started at index 2, so its input is dropped without an event.
  EXPECT_TRUE(state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"x"}}})")).empty());
  // Input of blanks only counts as no input, which is why the completed call below carries {} as
  // its arguments.
  state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"  "}}})"));
  state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"hi"}})"));
  state.apply_frame(event("messageStop", R"({"stopReason":"guardrail_intervened"})"));
  EXPECT_EQ(state.stop_reason(), "content_filter");
  // Block 1 never got a contentBlockStop, so the flush has to complete the open call.
  EXPECT_EQ(texts(state.flush_remaining()), (std::vector<std::string>{R"({"ToolCallCompleted":{"id":"t1","name":"read.file","arguments":"{}"}})"}));
  // A messageStop without a reason clears the one stored earlier.
  state.apply_frame(event("messageStop", "{}"));
  EXPECT_FALSE(state.stop_reason());
}

TEST(ConverseStream, ExceptionsRetryOnlyBeforeOutput) {
  ConverseStreamState fresh({});
  // Nothing has been sent out yet, so the failure is thrown and the caller can still try the whole
  // request again.
  EXPECT_THROW(fresh.apply_frame(exception("throttlingException", "slow")), kelvo_base::Error);
  ConverseStreamState started({});
  started.apply_frame(event("contentBlockDelta", R"({"delta":{"text":"a"}})"));
  // Text has already gone out, and a retry would repeat it; the same exception now becomes a
  // Failed event and finishes the stream.
  EXPECT_EQ(texts(started.apply_frame(exception("throttlingException", "slow"))),
            (std::vector<std::string>{R"({"Failed":{"message":"Amazon Bedrock stream exception (throttlingException): slow"}})"}));
  EXPECT_TRUE(started.finished());
  ConverseStreamState unnamed({});
  // Without an exception type header the message uses bedrock_exception as the name, and the frame
  // gives a Failed event although no output came before it.
  auto events = unnamed.apply_frame(EventStreamFrame{"x", {{":message-type", "error"}}});
  EXPECT_EQ(texts(events), (std::vector<std::string>{R"({"Failed":{"message":"Amazon Bedrock stream exception (bedrock_exception): x"}})"}));
  EXPECT_THROW(unnamed.apply_frame(event("metadata", "{bad")), std::exception);
}

// Signed or redacted reasoning is kept as provider metadata when its block
// ends, in the form the next request sends back; unsigned reasoning is not.
TEST(ConverseStream, SignedReasoningIsKeptForTheNextRound) {
  ConverseStreamState state({});
  EXPECT_EQ(texts(state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"think"}}})"))),
            (std::vector<std::string>{R"({"ReasoningDelta":{"text":"think"}})"}));
  state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"ing"}}})"));
  // The signature is stored with the block but gives no event, as there is nothing to show.
  EXPECT_TRUE(state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"signature":"c2ln"}}})")).empty());
  // The stop joins the pieces "think" and "ing" into one text; the signature covers the reasoning
  // as a whole, so it must go back complete.
  EXPECT_EQ(texts(state.apply_frame(event("contentBlockStop", R"({"contentBlockIndex":0})"))),
            (std::vector<std::string>{
                R"({"ProviderMetadata":{"bedrock_reasoning_content":{"reasoningText":{"text":"thinking","signature":"c2ln"}}}})"}));

  // Redacted content has neither text nor signature and is still kept, in a form of its own.
  state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"redactedContent":"cmVk"}}})"));
  EXPECT_EQ(texts(state.apply_frame(event("contentBlockStop", R"({"contentBlockIndex":1})"))),
            (std::vector<std::string>{R"({"ProviderMetadata":{"bedrock_reasoning_content":{"redactedContent":"cmVk"}}})"}));

  state.apply_frame(event("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"reasoningContent":{"text":"unsigned"}}})"));
  EXPECT_TRUE(state.apply_frame(event("contentBlockStop", R"({"contentBlockIndex":2})")).empty());
}

}  // namespace
