/*
 * Checks how the Responses event stream becomes inference events, from single mapping functions up
 * to whole turns against a fake HTTP server. The mapping tests feed JSON events through the SSE
 * decoder, decode_frame and events_from_sse_event, with one ResponsesStreamState carried through a
 * stream so that repeats can be recognised. The engine tests queue scripted replies first, run a
 * turn on the fixture's runtime, then inspect the events and the requests the server recorded.
 * Further tests hold the shortcuts and the incremental frame reader to the results of the plain
 * path. Expected values are mostly exact serialized text, so member order counts as well as
 * content.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_ext_openai_responses/frame_reader.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"
#include "kelvo_http_kit/sse_pending.hpp"

namespace {

using namespace kelvo_ext_openai_responses;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_fake_model_server::sse_frame;
namespace tr = kelvo_api::transcript;
using namespace std::chrono_literals;

// Takes the SSE event name from the JSON's own type, so the two agree in the frames built here.
// The data must have a type member that is text, since the lookup is dereferenced without a check.
std::string typed_frame(const Json& data) {
  auto type = data.find("type")->get_string();
  return sse_frame(kelvo_base::to_json_string(data), type);
}

// The answer's message item as its done event and completed response carry it.
Json long_answer_message(const std::string& text) {
  const Json part{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
  return Json{{"type", "message"},
              {"id", "msg_1"},
              {"status", "completed"},
              {"role", "assistant"},
              {"content", Json::array({part})}};
}

// A long answer streamed as msg_1: its text in 1 MiB deltas, then the done
// item and the completed response, whose output lists the item or is empty.
std::vector<std::string> long_answer_frames(const std::string& text, const Json& message, bool listed) {
  // The created event comes first because it carries the response id that later events of the turn
  // are reported under.
  std::vector<std::string> frames = {
      typed_frame(Json{{"type", "response.created"}, {"response", Json{{"id", "resp_1"}}}})};
  // The step is 1 MiB, so a text of 2 MiB and 2 bytes gives three deltas, the last of 2 bytes. An
  // empty text gives no delta at all. The texts used here are plain ASCII, so a cut cannot fall
  // inside a character.
  for (std::size_t at = 0; at < text.size(); at += std::size_t{1} << 20) {
    frames.push_back(typed_frame(Json{{"type", "response.output_text.delta"},
                                      {"item_id", "msg_1"},
                                      {"delta", text.substr(at, std::size_t{1} << 20)}}));
  }
  frames.push_back(typed_frame(Json{{"type", "response.output_item.done"}, {"item", message}}));
  // When not listed, output is an empty array and not a missing member, which is a different case
  // for the code that builds the record.
  const Json completed{
      {"id", "resp_1"}, {"status", "completed"}, {"output", listed ? Json::array({message}) : Json::array()}};
  frames.push_back(typed_frame(Json{{"type", "response.completed"}, {"response", completed}}));
  return frames;
}

// Turns an event into text that can be compared as a whole. Provider metadata is reduced to the
// number of its output items, which keeps expected lists short; tests that care about the record's
// bytes read the metadata themselves. The metadata must have an output member here.
std::string event_text(const InferenceEvent& e) {
  if (const auto* m = std::get_if<ev::ProviderMetadata>(&e)) {
    return "ProviderMetadata output=" + std::to_string(m->value.at("output").size());
  }
  return kelvo_base::to_json_string(kelvo_base::to_json(e));
}

// The events of a whole body fed in two chunks cut at `split`.
std::vector<std::string> map_body(const std::string& body, std::size_t split,
                                  kelvo_api::tool_schema::ToolNameMapper names = {}) {
  // One state and one decoder serve both chunks: the decoder holds a frame cut at the split, and
  // the state remembers which calls and messages were already reported.
  ResponsesStreamState state;
  state.tool_name_mapper = std::move(names);
  kelvo_api::sse::SseDecoder decoder;
  std::vector<std::string> out;
  auto take = [&](std::vector<kelvo_api::sse::SseFrame> frames) {
    for (auto& f : frames) {
      // An empty result is a frame with nothing to map, such as the [DONE] marker, and is skipped.
      // A frame that is not JSON throws instead and would end the test.
      if (auto event = decode_frame(f)) {
        for (auto& e : events_from_sse_event(*event, state)) out.push_back(event_text(e));
      }
    }
  };
  // The split must not exceed the body's size, or substr throws. At 0 the first chunk is empty and
  // at body.size() the second one is; both must give the same events.
  take(decoder.push(std::string_view(body).substr(0, split)));
  take(decoder.push(std::string_view(body).substr(split)));
  // Flushes a last frame that no blank line has closed, so its events are not lost.
  if (auto last = decoder.finish()) take({*last});
  return out;
}

TEST(ResponsesEvents, FunctionCallsAreReportedOnceAtEverySplit) {
  kelvo_api::tool_schema::ToolNameMapper names;
  // Registers the mapping from the name on the wire, read_file, back to read.file. The tool call
  // events below show the registered name, while OutputItemCompleted keeps the wire name because
  // it holds the provider's item as sent.
  names.sanitize_and_register("read.file");
  Json call{{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "read_file"}, {"arguments", "{\"p\":1}"}, {"status", "completed"}};
  // The added item opens the call with empty arguments; the two deltas then build {"p": and 1}
  // into {"p":1}, the same text the done item and the completed response repeat.
  Json added = call;
  added.get_object().insert_or_assign("arguments", "");
  std::string body =
      typed_frame(Json{{"type", "response.created"}, {"response", Json{{"id", "resp_1"}}}}) +
      typed_frame(Json{{"type", "response.output_item.added"}, {"item", added}}) +
      typed_frame(Json{{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"}, {"delta", "{\"p\":"}}) +
      typed_frame(Json{{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"}, {"delta", "1}"}}) +
      typed_frame(Json{{"type", "response.output_item.done"}, {"item", call}}) +
      typed_frame(Json{{"type", "response.completed"},
                 {"response", Json{{"id", "resp_1"}, {"status", "completed"}, {"output", Json::array({call})},
                                   {"usage", Json{{"input_tokens", 100}, {"output_tokens", 20},
                                                  {"input_tokens_details", Json{{"cached_tokens", 150}}}}}}}});
  // The call arrives three times, in deltas, in the done item and in the completed response, yet
  // is completed once. The deltas name item fc_1 but are reported under call_1, which the added
  // item tied to it. For usage, the total is 100 + 20 = 120, and the 150 cached tokens are capped
  // at the 100 prompt tokens, which makes the hit rate 1.0.
  const std::vector<std::string> expected = {
      R"({"ToolCallStarted":{"id":"call_1","name":"read.file"}})",
      R"({"ToolCallDelta":{"id":"call_1","arguments_delta":"{\"p\":"}})",
      R"({"ToolCallDelta":{"id":"call_1","arguments_delta":"1}"}})",
      R"({"ToolCallCompleted":{"id":"call_1","name":"read.file","arguments":"{\"p\":1}"}})",
      R"({"OutputItemCompleted":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"read_file","arguments":"{\"p\":1}","status":"completed"}})",
      R"({"Usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"cached_prompt_tokens":100,"cache_creation_prompt_tokens":0,"reasoning_tokens":0,"cache_hit_rate":1.0}})",
      "ProviderMetadata output=1",
      R"({"Completed":{"stop_reason":"completed","provider_response_id":"resp_1"}})",
  };
  // The bound is inclusive so that the empty second chunk is covered too. The split is printed on
  // failure, and the assert stops at the first bad cut instead of repeating the failure for
  // thousands of others.
  for (std::size_t split = 0; split <= body.size(); ++split) ASSERT_EQ(map_body(body, split, names), expected) << split;
}

// The completed response's record is the response with the turn's items as
// its output, in the place the response put its own; without an output
// member the items come last.
TEST(ResponsesEvents, TheRecordIsTheResponseAroundTheItems) {
  // The same item is sent in a done event in both cases. In the first the response lists it as
  // well, and the record must still hold it once; in the second the done event is its only source.
  Json message{{"type", "message"}, {"id", "m1"}, {"status", "completed"}, {"role", "assistant"},
               {"content", Json::array({Json{{"type", "output_text"}, {"text", "the answer"}}})}};
  struct Case {
    Json response;
    const char* record;
  };
  const Case cases[] = {
      {Json{{"id", "r1"}, {"output", Json::array({message})}, {"status", "completed"}, {"usage", Json{{"output_tokens", 3}}}},
       R"({"id":"r1","output":[{"type":"message","id":"m1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"the answer"}]}],"status":"completed","usage":{"output_tokens":3}})"},
      {Json{{"id", "r2"}, {"status", "completed"}},
       R"({"id":"r2","status":"completed","output":[{"type":"message","id":"m1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"the answer"}]}]})"},
  };
  // Whether the items stay with the stream or move into the record, and
  // whether the events own their data or read a shared one, the record's
  // bytes are the same.
  for (const auto& c : cases) {
    for (const bool kept : {true, false}) {
      for (const bool owned : {true, false}) {
        ResponsesStreamState state;
        state.items_outlive_completion = kept;
        std::vector<std::string> records;
        // The done event must come before the completed one, since the completed event closes the
        // turn and builds the record from what the state has gathered by then.
        for (const Json& data : {Json{{"type", "response.output_item.done"}, {"item", message}},
                                 Json{{"type", "response.completed"}, {"response", c.response}}}) {
          ResponsesEvent event{std::nullopt, data};  // its item and response are taken, not copied
          // A const view of the same event. Passing it instead of the event itself means that the
          // mapping may not take the item and response out of it, so it has to leave them whole.
          const ResponsesEvent& shared = event;
          for (auto& e : owned ? events_from_sse_event(event, state) : events_from_sse_event(shared, state)) {
            if (const auto* m = std::get_if<ev::ProviderMetadata>(&e)) records.push_back(kelvo_base::to_json_string(m->value.get()));
          }
        }
        SCOPED_TRACE(std::string(kept ? "kept" : "moved") + (owned ? ", owned" : ", shared"));
        // One record for the turn, even though two events were mapped. The size is asserted first
        // because the next check indexes the vector.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], c.record);
        if (kept) {
          // The item was seen twice in the first case, in its done event and in the response's
          // output, and the state still holds it once and whole after the record was built.
          ASSERT_EQ(state.output_items.size(), 1u);
          EXPECT_TRUE(state.output_items[0] == message);
        } else {
          // Here the items were moved into the record, so nothing may read them from the state
          // after completion.
          EXPECT_TRUE(state.output_items.empty());
        }
      }
    }
  }
}

// A client search still to run reads the exchange's items after the
// response: they stay with the stream though it keeps none otherwise.
TEST(ResponsesEvents, APendingClientSearchKeepsTheItems) {
  Json search{{"type", "tool_search_call"}, {"id", "ts1"}, {"call_id", "c1"}, {"execution", "client"},
              {"status", "completed"}};
  ResponsesStreamState state;
  // With this setting the state would normally be empty after completion, as the test above shows.
  // The search's client execution is what overrides it.
  state.items_outlive_completion = false;
  // No done event precedes this one, so the completed response is the only source of the search:
  // it must be found there, noted in client_searches and kept in output_items.
  ResponsesEvent event{std::nullopt, Json{{"type", "response.completed"},
                                          {"response", Json{{"id", "r1"}, {"output", Json::array({search})}}}}};
  std::vector<std::string> records;
  for (auto& e : events_from_sse_event(event, state)) {
    if (const auto* m = std::get_if<ev::ProviderMetadata>(&e)) records.push_back(kelvo_base::to_json_string(m->value.get()));
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], R"({"id":"r1","output":[{"type":"tool_search_call","id":"ts1","call_id":"c1","execution":"client","status":"completed"}]})");
  ASSERT_EQ(state.client_searches.size(), 1u);
  ASSERT_EQ(state.output_items.size(), 1u);
  // The kept item equals the one sent, and the record above holds it in full too, so keeping it
  // did not take it away from the record.
  EXPECT_TRUE(state.output_items[0] == search);
}

TEST(ResponsesEvents, RepeatsAndConflicts) {
  ResponsesStreamState state;
  // The calls built here share the id c, so only their arguments can make one differ from another.
  auto call = [](std::string args, std::string name = "t") { return ev::ToolCallCompleted{"c", std::move(name), std::move(args)}; };
  EXPECT_TRUE(emit_tool_call_once(call(R"({"a":1,"b":2})"), state));
  // The same arguments with their members in another order are a repeat and yield nothing. The
  // comparison is by JSON value, not by text.
  EXPECT_FALSE(emit_tool_call_once(call(R"({"b":2,"a":1})"), state));
  // 1.0 is not the same value as 1 here, so this is a conflict and not a repeat. It gives a Failed
  // event: two different calls under one id could not be told apart when their results are sent
  // back.
  auto conflict = emit_tool_call_once(call(R"({"a":1.0,"b":2})"), state);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(event_text(*conflict), R"({"Failed":{"message":"provider reused tool call id c with different arguments"}})");
  // A custom tool call without any input still becomes a call, with an empty patch, so its
  // arguments are valid JSON that the tool can read.
  Json patch{{"type", "custom_tool_call"}, {"call_id", "p1"}, {"name", "apply_patch"}};
  auto calls = extract_tool_calls_from_item(patch, {});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, R"({"patch":""})");
  // An item still in progress gives no call, since its arguments may not be complete yet.
  EXPECT_TRUE(extract_tool_calls_from_item(Json{{"type", "function_call"}, {"call_id", "x"}, {"name", "n"}, {"status", "in_progress"}}, {}).empty());
}

TEST(ResponsesEvents, HostedSearchAndFinalAnswerOnce) {
  ResponsesStreamState state;
  Json search{{"type", "web_search_call"}, {"id", "ws1"}, {"action", Json{{"type", "search"}, {"query", "kelvo"}}}};
  // A single done item yields both the start and the completion of the hosted call, in that order,
  // because no earlier event announced it.
  auto events = events_from_sse_event({std::nullopt, Json{{"type", "response.output_item.done"}, {"item", search}}}, state);
  // At least two, as other events may follow the pair; the assert guards the two indexed reads
  // below.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(event_text(events[0]), R"({"HostedToolCallStarted":{"id":"ws1","name":"web_search"}})");
  EXPECT_EQ(event_text(events[1]),
            R"({"HostedToolCallCompleted":{"id":"ws1","name":"web_search","arguments":"{\"action\":\"search\",\"query\":\"kelvo\"}"}})");
  // Two text parts in one message are joined without a separator, "a" and "b" giving "ab". The
  // item names no phase, and the delta is then marked final_answer.
  Json answer{{"type", "message"}, {"id", "m1"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", "a"}}, Json{{"type", "output_text"}, {"text", "b"}}})}};
  // The repeat differs in its id, so it is not the message id that stops a second final answer but
  // what the state remembers from the first.
  Json again = answer;
  again.get_object().insert_or_assign("id", "m2");
  auto first = message_delta_from_done_item(answer, state);
  ASSERT_TRUE(first);
  EXPECT_EQ(event_text(*first), R"({"MessageDelta":{"text":"ab","phase":"final_answer"}})");
  EXPECT_FALSE(message_delta_from_done_item(again, state));
}

TEST(ResponsesEvents, DeltasThatAreNotTextYieldNothing) {
  ResponsesStreamState state;
  // Feeds one event through the shared state, so the order of the checks below matters: later ones
  // see what earlier ones left.
  auto feed = [&](Json data) {
    std::vector<std::string> out;
    for (auto& e : events_from_sse_event({std::nullopt, std::move(data)}, state)) out.push_back(event_text(e));
    return out;
  };
  EXPECT_TRUE(feed(Json{{"type", "response.created"}, {"response", Json{{"id", "old"}}}}).empty());
  EXPECT_TRUE(state.response_id.has_value());
  EXPECT_TRUE(feed(Json{{"type", "response.created"}, {"response", Json{{"id", 7}}}}).empty());
  EXPECT_FALSE(state.response_id.has_value()) << "an id that is not text clears the old one";
  // The delta is a number, so no text is reported, but m1 is still noted as streamed. The final
  // answer is not marked as given, as no text went out.
  EXPECT_TRUE(feed(Json{{"type", "response.output_text.delta"}, {"item_id", "m1"}, {"delta", 3}}).empty());
  EXPECT_TRUE(state.streamed_message_ids.contains("m1"));
  EXPECT_FALSE(state.final_answer_emitted);
  EXPECT_TRUE(feed(Json{{"type", "response.reasoning_summary_text.delta"}, {"item_id", "r1"}, {"delta", nullptr}}).empty());
  EXPECT_TRUE(feed(Json{{"type", "response.function_call_arguments.delta"}, {"item_id", "f1"}, {"delta", Json::array()}}).empty());
  // A text delta still works after the malformed one for the same item. No added item has tied f1
  // to a call id, so the event falls back to the item's id.
  EXPECT_EQ(feed(Json{{"type", "response.function_call_arguments.delta"}, {"item_id", "f1"}, {"delta", "{}"}}),
            std::vector<std::string>{R"({"ToolCallDelta":{"id":"f1","arguments_delta":"{}"}})"});
  // Only the text delta was added to the gathered arguments; the array before it left nothing
  // behind.
  EXPECT_EQ(state.tool_arguments["f1"], "{}");
  // The shortcut for text deltas leaves such frames to the full mapping.
  kelvo_api::sse::SseFrame odd;
  odd.data = R"({"type":"response.output_text.delta","item_id":"m2","delta":1})";
  EXPECT_FALSE(fast_text_delta(odd, state));
}

TEST(ResponsesEvents, IncompleteForTokensDropsCutCalls) {
  ResponsesStreamState state;
  // The arguments stop in the middle of a member name, as they do when the token limit cuts the
  // model off. Such a call must not be reported as completed, or a tool would be run with broken
  // input.
  Json cut{{"type", "function_call"}, {"call_id", "c"}, {"name", "w"}, {"arguments", "{\"pa"}};
  auto events = events_from_sse_event(
      {std::nullopt, Json{{"type", "response.incomplete"},
                          {"response", Json{{"id", "r"}, {"output", Json::array({cut})}, {"incomplete_details", Json{{"reason", "max_output_tokens"}}}}}}},
      state);
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::ToolCallCompleted>(e));
  // The provider's reason max_output_tokens is reported as max_tokens. The turn still ends with
  // Completed and not as a failure, because the text received up to then is usable.
  EXPECT_EQ(event_text(events.back()), R"({"Completed":{"stop_reason":"max_tokens","provider_response_id":"r"}})");
}

TEST(ResponsesFrames, BadFramesAreProtocolFailures) {
  // The exact marker and a blank payload both mean that there is nothing to map, and neither is an
  // error.
  EXPECT_FALSE(decode_frame({std::nullopt, "[DONE]", std::nullopt, std::nullopt}));
  EXPECT_FALSE(decode_frame({std::nullopt, "  ", std::nullopt, std::nullopt}));
  try {
    // One leading space is enough for the text no longer to be the marker. It is then read as
    // JSON, fails, and must surface as a Protocol failure. FAIL returns from the test, so it is
    // not caught below.
    decode_frame({std::nullopt, " [DONE]", std::nullopt, std::nullopt});
    FAIL() << "accepted";
  } catch (const pe::ProviderFailureError& e) {
    EXPECT_EQ(e.failure().kind, pe::ProviderFailureKind::Protocol);
    // Only the prefix is fixed here; the JSON parser's own message follows it and may vary.
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid Responses SSE data: failed to parse Responses SSE data as JSON: "));
  }
  // The code in the body decides the kind, which matters because a used-up quota, unlike a passing
  // rate limit, does not clear by waiting a little.
  EXPECT_EQ(http_failure(429, R"({"error":{"code":"insufficient_quota","message":"no"}})", std::nullopt).kind,
            pe::ProviderFailureKind::QuotaExceeded);
  // The body has no code, so the overflow is recognised from the wording of the message. The last
  // argument lists texts to remove, and not even the start of the key may remain in the result.
  auto f = http_failure(400, R"({"error":{"message":"This model's maximum context length is 8k; key sk-1-secret"}})", std::nullopt, {"sk-1-secret"});
  EXPECT_EQ(f.kind, pe::ProviderFailureKind::ContextWindowExceeded);
  EXPECT_EQ(f.message.find("sk-1"), std::string::npos);
  EXPECT_TRUE(f.message.starts_with("OpenAI Responses error 400 Bad Request: ")) << f.message;
}

// --- end to end through the fake server ---------------------------------------

using Outcome = kelvo_fake_model_server::TurnOutcome;

// Not a coroutine itself: it hands on the task of run_turn, with its arguments moved in, so
// nothing in the task refers to this function's locals.
kelvo_base::Task<Outcome> run_engine(std::shared_ptr<OpenAiResponsesEngine> engine, AgentInferenceRequest request,
                                     std::string thread_id) {
  kelvo_api::inference_engine::InferenceTurnContext context;
  context.thread_id = std::move(thread_id);
  return kelvo_fake_model_server::run_turn(std::move(engine), std::move(request), std::move(context), event_text);
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// leak from one test to the next. Within one test they add up, and replies are queued before the
// turn that uses them.
class ResponsesEngineTest : public ::testing::Test {
 protected:
  // The values here appear literally in the exact body that StreamsATurnAndSendsTheExactRequest
  // expects, so a change here has to be made there too.
  AgentInferenceRequest request() {
    AgentInferenceRequest r;
    r.model.provider = "openai";
    r.model.model = "gpt-5";
    r.instructions.system = "be brief";
    r.transcript.push_back(tr::UserMessage{"say hi", {}});
    return r;
  }
  // The base URL ends in a slash on purpose: the request target must still come out as
  // /v1/responses. A reply must have been queued first unless the turn is expected to fail before
  // sending.
  Outcome run(std::string provider = "openai", std::string thread = "th-1") {
    auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", provider, server.base_url() + "/v1/");
    return runtime.block_on(run_engine(engine, request(), thread));
  }
  // Declared before the server and so destroyed after it, as members go in reverse order of
  // declaration.
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeModelServer server;
};

TEST_F(ResponsesEngineTest, StreamsATurnAndSendsTheExactRequest) {
  server.enqueue(kelvo_fake_model_server::responses_text("hello from kelvo"));
  auto out = run();
  ASSERT_EQ(out.error, "");
  // Text streamed without a known phase carries no phase member, unlike the final_answer mark
  // given to text taken from a done item.
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"hello from kelvo"}})");
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"completed","provider_response_id":"resp_fake"}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  // Compared as a whole vector, so the order, the spelling of the names and the absence of further
  // headers are all part of the check.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"authorization", "Bearer sk-test-key"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(requests[0].body.size())},
  };
  EXPECT_EQ(requests[0].headers, headers);
  // The bytes matter, not just the JSON value: member order is compared too. The prompt_cache_key
  // is the thread id that was passed in the turn's context.
  EXPECT_EQ(requests[0].body,
            R"({"model":"gpt-5","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"say hi"}]}],)"
            R"("store":false,"stream":true,"instructions":"be brief","include":["reasoning.encrypted_content"],)"
            R"("prompt_cache_key":"th-1"})");
}

// A long answer's completed response replaces the items its done events
// left, which go before it is read; a completed response without output
// still gets them as its record's output. Past 16 MiB the done event and
// the completed response, which repeat the whole answer, still pass.
TEST_F(ResponsesEngineTest, ALongAnswersRecordIsTheSameWithOrWithoutTheResponsesOutput) {
  // The text is built from lines of 34 bytes: 61,681 of them give 2 MiB and 2 bytes, and 524,288
  // give exactly 17 MiB. The second size puts the done and completed frames over the 16 MiB bound,
  // while the deltas stay near 1 MiB each.
  for (const std::size_t size : {std::size_t{2} << 20, std::size_t{17} << 20}) {
    std::string text;
    while (text.size() < size) text += "a line of a long answer, \"quoted\"\n";
    const Json message = long_answer_message(text);
    // Built once, outside the inner loop, as the record must be the same whether the response
    // lists its output or leaves it empty.
    const std::string record =
        kelvo_base::to_json_string(Json{{"id", "resp_1"}, {"status", "completed"}, {"output", Json::array({message})}});
    for (const bool listed : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (listed ? " bytes, output listed" : " bytes, output empty"));
      ScriptedResponse stream = ScriptedResponse::event_stream(long_answer_frames(text, message, listed));
      // Pieces of 256 KiB cut even a single delta several times, so the large frames have to be
      // put together from many reads.
      stream.split_every(std::size_t{256} << 10);
      server.enqueue(std::move(stream));
      auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1/");
      kelvo_api::inference_engine::InferenceTurnContext context;
      context.thread_id = "th-1";
      std::string streamed;
      // The callback writes to the local streamed by reference. That holds because block_on
      // returns only when the turn is over.
      auto out = runtime.block_on(
          kelvo_fake_model_server::run_turn(engine, request(), std::move(context), [&](const InferenceEvent& e) {
            // The prefix marks records among the returned texts, and its seven characters are what
            // substr(7) takes off below. The other labels only have to differ from it.
            if (const auto* m = std::get_if<ev::ProviderMetadata>(&e))
              return "record " + kelvo_base::to_json_string(m->value.get());
            if (const auto* d = std::get_if<ev::MessageDelta>(&e)) streamed += d->text;
            return std::string(e.index() == 0 ? "delta" : "other");
          }));
      ASSERT_EQ(out.error, "");
      // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of text.
      EXPECT_TRUE(streamed == text) << streamed.size() << " bytes streamed";
      std::vector<std::string> records;
      for (auto& e : out.events) {
        if (e.starts_with("record ")) records.push_back(e.substr(7));
      }
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0] == record) << records[0].size() << " bytes, not " << record.size();
    }
  }
}

// Told the answer its consumer streamed, a long answer's done item and
// completed response keep that buffer as their text when it is equal, with
// or without the response's output: what they hold and write is as ever.
TEST_F(ResponsesEngineTest, ALongAnswersRepeatsShareTheStreamedTextWhenEqual) {
  std::string text;
  while (text.size() < (std::size_t{2} << 20)) text += "a line of a long answer, \"quoted\"\n";
  const Json message = long_answer_message(text);
  const std::string record =
      kelvo_base::to_json_string(Json{{"id", "resp_1"}, {"status", "completed"}, {"output", Json::array({message})}});
  // Returns a reference into the item, not a copy, because the checks below ask which buffer the
  // text itself holds.
  auto text_of = [](const Json& item) -> const Json& { return item.at("content").at(std::size_t{0}).at("text"); };
  // LastByteDiffers keeps the length equal and changes only the end, so comparing sizes or
  // beginnings is not enough to pass: the whole text has to be compared before it is shared.
  enum class Given { None, Equal, LastByteDiffers };
  for (const bool listed : {true, false}) {
    for (const Given given : {Given::None, Given::Equal, Given::LastByteDiffers}) {
      SCOPED_TRACE(std::string(listed ? "output listed, " : "output empty, ") +
                   std::to_string(static_cast<int>(given)));
      ScriptedResponse stream = ScriptedResponse::event_stream(long_answer_frames(text, message, listed));
      stream.split_every(std::size_t{256} << 10);
      server.enqueue(std::move(stream));
      auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1/");
      std::string streamed;
      std::shared_ptr<const std::string> buffer;  // what the consumer hands out, kept as the runtime keeps it
      std::vector<InferenceEvent> events;
      // The coroutine reaches its locals through the lambda's captures, so the lambda needs a name
      // that outlives the task. A temporary would be gone while the task still runs.
      auto read = [&]() -> kelvo_base::Task<void> {
        kelvo_api::inference_engine::InferenceTurnContext context;
        context.thread_id = "th-1";
        auto events_stream = co_await engine->stream_turn(std::move(context), request());
        // The provider of the text is set before the first next(), so it is in place when the done
        // item is read.
        if (given != Given::None) {
          events_stream->share_streamed_text([&]() -> std::shared_ptr<const std::string> {
            // A new buffer is made only when the streamed text has grown. Asked again at the same
            // length, it returns the same pointer, and the identity checks below rest on that.
            if (!buffer || buffer->size() != streamed.size()) {
              std::string copy = streamed;
              if (given == Given::LastByteDiffers && !copy.empty()) copy.back() = '?';
              buffer = std::make_shared<const std::string>(std::move(copy));
            }
            return buffer;
          });
        }
        while (auto e = co_await events_stream->next()) {
          // The text is appended before the next event is asked for, so by the time the done item
          // is read the consumer already holds the full answer.
          if (const auto* d = std::get_if<ev::MessageDelta>(&*e)) streamed += d->text;
          events.push_back(std::move(*e));
        }
      };
      runtime.block_on(read());
      ASSERT_EQ(streamed, text);
      // Only the equal text may be shared. With a differing last byte, the item must keep the
      // provider's text and not the consumer's.
      const bool shares = given == Given::Equal;
      int items = 0;
      int records = 0;
      for (const auto& e : events) {
        if (const auto* item = std::get_if<ev::OutputItemCompleted>(&e)) {
          ++items;
          EXPECT_EQ(kelvo_base::to_json_string(item->item.get()), kelvo_base::to_json_string(message));
          const auto* kept = text_of(item->item.get()).if_shared_string();
          // Tests for this very buffer, not for sharing in general: the item may hold its text in
          // some other shared buffer when none was given or the texts differ.
          EXPECT_EQ(kept != nullptr && kept->get() == buffer.get(), shares);
        } else if (const auto* m = std::get_if<ev::ProviderMetadata>(&e); m && m->value.find("output")) {
          ++records;
          EXPECT_TRUE(kelvo_base::to_json_string(m->value.get()) == record);
          const auto* kept = text_of(m->value.at("output").at(std::size_t{0})).if_shared_string();
          EXPECT_EQ(kept != nullptr && kept->get() == buffer.get(), shares);
        }
      }
      // Without the counts the test would pass even if no item or record had arrived, since the
      // checks inside the loop would never run.
      EXPECT_EQ(items, 1);
      EXPECT_EQ(records, 1);
    }
  }
}

// A long call's arguments, however the stream gives them (whole in its done
// item, in deltas its done events repeat, or only in the completed
// response), are held once: the call, its done item and the response's
// record share one buffer, and each still reads as the text it was given.
// Done arguments that differ from their deltas replace them, as ever.
TEST_F(ResponsesEngineTest, ALongCallsArgumentsAreOneBufferForTheCallItsItemAndItsRecord) {
  // The quotes, the tab and the line breaks are escaped once in the arguments and again in the
  // frame, so the reader has to undo escapes across a long text. The euro sign adds a character of
  // three bytes.
  std::string content;
  while (content.size() < (std::size_t{2} << 20)) content += "a \"line\"\tof \xe2\x82\xac\n";
  const std::string arguments = kelvo_base::to_json_string(Json{{"path", "big.txt"}, {"content", content}});
  std::string other = arguments;
  // Same length as the arguments with a single byte changed close to the end, so only a full
  // comparison can tell the two apart.
  other[other.size() - 3] = '?';
  const Json created{{"type", "response.created"}, {"response", Json{{"id", "resp_1"}}}};
  // With no value the item has no arguments member at all, which is not the same as empty
  // arguments. The member is added last, so items that gain it later must place it there to
  // serialize alike.
  auto call_item = [](std::optional<std::string> args) {
    Json item{{"type", "function_call"}, {"id", "fc_1"}, {"status", "completed"}, {"call_id", "call_1"},
              {"name", "write_file"}};
    if (args) item.get_object().insert_or_assign("arguments", std::move(*args));
    return item;
  };
  auto completed = [](Json output) {
    return Json{{"type", "response.completed"},
                {"response", Json{{"id", "resp_1"}, {"status", "completed"}, {"output", std::move(output)}}}};
  };
  struct Case {
    const char* name;
    bool deltas;
    std::optional<std::string> done_arguments;  // the arguments' own done event
    // Whether the item's own done event is sent. Without it the item, like the call, can only come
    // from the completed response.
    bool item_done;
    bool item_carries_arguments;
    // The final arguments that the call, its item and the record must all show. They are the done
    // arguments where those differ from the deltas.
    std::string expected;
    bool listed = true;  // the completed response lists its output
  };
  const std::vector<Case> cases = {
      {"whole in the done item", false, std::nullopt, true, true, arguments},
      {"deltas, then done events repeating them", true, arguments, true, true, arguments},
      {"deltas, then an item without them", true, std::nullopt, true, false, arguments},
      {"deltas, then done arguments that differ", true, other, true, false, other},
      {"only in the completed response", false, std::nullopt, false, true, arguments},
      {"deltas, then a completed response that lists nothing", true, arguments, true, true, arguments, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames = {typed_frame(created)};
    // Announces the call as still running with empty arguments, so that the deltas, which name
    // only fc_1, can be tied to call_1.
    Json added = call_item(std::string());
    added.get_object().insert_or_assign("status", "in_progress");
    frames.push_back(typed_frame(Json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}}));
    if (c.deltas) {
      // The content alone is 2 MiB and grows with its escapes, so there are more than four deltas
      // of 512 KiB to join.
      for (std::size_t at = 0; at < arguments.size(); at += std::size_t{1} << 19) {
        frames.push_back(typed_frame(Json{{"type", "response.function_call_arguments.delta"},
                                          {"item_id", "fc_1"},
                                          {"delta", arguments.substr(at, std::size_t{1} << 19)}}));
      }
    }
    if (c.done_arguments) {
      frames.push_back(typed_frame(Json{
          {"type", "response.function_call_arguments.done"}, {"item_id", "fc_1"}, {"arguments", *c.done_arguments}}));
    }
    // When the item carries no arguments, the stream state has to fill them in from the deltas or
    // from their own done event.
    const Json done_item = call_item(c.item_carries_arguments ? std::optional<std::string>(c.expected) : std::nullopt);
    if (c.item_done) {
      frames.push_back(
          typed_frame(Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done_item}}));
    }
    // With listed false the response's output is empty, and the record must then be built from the
    // items seen earlier in the stream.
    frames.push_back(typed_frame(completed(c.listed ? Json::array({call_item(c.expected)}) : Json::array())));
    ScriptedResponse stream = ScriptedResponse::event_stream(std::move(frames));
    stream.split_every(std::size_t{256} << 10);
    server.enqueue(std::move(stream));
    auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1/");
    std::vector<InferenceEvent> events;
    auto read = [&]() -> kelvo_base::Task<void> {
      kelvo_api::inference_engine::InferenceTurnContext context;
      context.thread_id = "th-1";
      auto events_stream = co_await engine->stream_turn(std::move(context), request());
      while (auto e = co_await events_stream->next()) events.push_back(std::move(*e));
    };
    runtime.block_on(read());
    // These pointers, and item and record below, point into events, so the vector must not change
    // after this.
    std::vector<const ev::ToolCallCompleted*> calls;
    const Json* item = nullptr;
    const Json* record = nullptr;
    for (const auto& e : events) {
      // The message is read only when the assert fails, so std::get is not reached for the other
      // kinds of event.
      ASSERT_FALSE(std::holds_alternative<ev::InferenceFailure>(e)) << std::get<ev::InferenceFailure>(e).message;
      if (const auto* call = std::get_if<ev::ToolCallCompleted>(&e)) calls.push_back(call);
      if (const auto* done = std::get_if<ev::OutputItemCompleted>(&e)) item = &done->item.get();
      if (const auto* m = std::get_if<ev::ProviderMetadata>(&e); m && m->value.find("output")) record = &m->value.get();
    }
    // One call, though up to three places in the stream give it. The asserts come before the
    // pointers are used.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_NE(item, nullptr);
    ASSERT_NE(record, nullptr);
    const ev::ToolCallCompleted& call = *calls[0];
    EXPECT_EQ(call.id, "call_1");
    EXPECT_TRUE(call.arguments == c.expected) << call.arguments.size() << " bytes";
    // Holds also where the done item came without arguments or was never sent: the reported item
    // is complete either way.
    EXPECT_EQ(kelvo_base::to_json_string(*item), kelvo_base::to_json_string(call_item(c.expected)));
    EXPECT_EQ(kelvo_base::to_json_string(*record),
              kelvo_base::to_json_string(completed(Json::array({call_item(c.expected)})).at("response")));
    const Json& recorded = record->at("output").at(std::size_t{0}).at("arguments");
    for (const Json* held : {&item->at("arguments"), &recorded}) {
      const auto* shared = held->if_shared_string();
      ASSERT_NE(shared, nullptr);
      // Compares pointers, not text, because equal copies would pass a text check while holding
      // the long arguments more than once.
      EXPECT_EQ(shared->get(), call.arguments.shared().get());
    }
    // A holder that writes gets a text of its own; the others keep theirs.
    Json changed = *item;
    // The copy shares the buffer until it is written to. The append must give it a text of its own
    // and leave the other three holders unchanged.
    changed.at("arguments").get_string() += " ";
    EXPECT_TRUE(call.arguments == c.expected);
    EXPECT_TRUE(recorded.get_string() == c.expected);
    EXPECT_TRUE(item->at("arguments").get_string() == c.expected);
  }
}

TEST_F(ResponsesEngineTest, CodexBodiesAreCompressedAndNormalised) {
  server.enqueue(kelvo_fake_model_server::responses_text("ok"));
  auto out = run("codex", "conv-9");
  ASSERT_EQ(out.error, "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The server offers the bytes as received in raw_body and the decompressed text in body, so the
  // two must differ here.
  EXPECT_EQ(requests[0].header("content-encoding"), "zstd");
  EXPECT_EQ(requests[0].header("session_id"), "conv-9");
  EXPECT_NE(requests[0].raw_body, requests[0].body);
  auto body = requests[0].json();
  // For this provider the system prompt does not go into instructions; it becomes the first input
  // item, in the developer role. The thread id is sent in the session_id header.
  EXPECT_FALSE(body.contains("instructions"));
  EXPECT_EQ(body.find("input")->get_array()[0].find("role")->get_string(), "developer");
  EXPECT_EQ(kelvo_base::to_json_string(*body.find("text")), R"({"verbosity":"low"})");
}

// A compressed body is made whole: a call's long arguments, sent from the
// call's record elsewhere, are compressed with the rest and arrive as given.
TEST_F(ResponsesEngineTest, ACompressedBodyCarriesALongCallsArgumentsWhole) {
  // Lines of 16 bytes, so exactly 12,500 of them make 200,000 bytes: long, but far below the sizes
  // of the streaming tests.
  std::string content;
  while (content.size() < 200'000) content += "a \"line\"\tof \xe2\x82\xac\n";
  const std::string arguments = kelvo_base::to_json_string(Json{{"path", "big.txt"}, {"content", content}});
  server.enqueue(kelvo_fake_model_server::responses_text("ok"));
  auto r = request();
  r.transcript.push_back(tr::ToolCallRecord{"call_1", "write_file", arguments});
  // Answers the call above through the same id, so the transcript holds a finished call and not
  // one still waiting for its result.
  r.transcript.push_back(tr::ToolResultRecord{"call_1", std::nullopt, "wrote", std::nullopt, false});
  auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "codex", server.base_url() + "/v1/");
  auto out = runtime.block_on(run_engine(engine, std::move(r), "conv-9"));
  ASSERT_EQ(out.error, "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("content-encoding"), "zstd");
  // The length must be that of the compressed bytes. The length of the text would make the server
  // wait for data that never comes.
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].raw_body.size()));
  std::size_t calls = 0;
  // Kept in a named object because the loop below iterates over a reference into it.
  const Json body = requests[0].json();
  for (const Json& item : body.at("input").get_array()) {
    if (item.at("type") != Json("function_call")) continue;
    ++calls;
    // The arguments must come back byte for byte, as a string, and not parsed and written anew.
    EXPECT_TRUE(item.at("arguments").get_string() == arguments);
  }
  EXPECT_EQ(calls, 1u);
}

TEST_F(ResponsesEngineTest, StreamsThatStopEarlyOrFailAreFailures) {
  auto cut = kelvo_fake_model_server::responses_text("partial");
  cut.body.pop_back();  // no response.completed
  cut.header("x-request-id", "req-7");
  server.enqueue(cut);
  auto out = run();
  ASSERT_TRUE(out.failure);
  // Closing the connection without response.completed is a failure even though the text arrived.
  // It keeps the request id from the HTTP header and the response id from the created event, and
  // the partial text is still delivered first.
  EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
  EXPECT_EQ(out.failure->message, "stream closed before response.completed");
  EXPECT_EQ(out.failure->request_id, "req-7");
  EXPECT_EQ(out.failure->response_id, "resp_fake");
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"partial"}})");

  server.enqueue(ScriptedResponse::event_stream(
      {sse_frame(R"({"type":"response.failed","response":{"id":"r2","error":{"code":"rate_limit_exceeded","message":"slow down"}}})",
                 "response.failed")}));
  auto failed = run();
  ASSERT_TRUE(failed.failure);
  // The code inside the failed event decides the kind, as the HTTP status of the stream itself was
  // a success. The response id comes from the same event, since no created event was sent.
  EXPECT_EQ(failed.failure->kind, pe::ProviderFailureKind::RateLimited);
  EXPECT_EQ(failed.failure->message, "slow down");
  EXPECT_EQ(failed.failure->response_id, "r2");

  // A failure event that echoes the request's key does not carry it on: its
  // text is stored with the thread.
  server.enqueue(ScriptedResponse::event_stream(
      {sse_frame(R"({"type":"response.failed","response":{"id":"r3","error":{"message":"key sk-test-key is over its limit"}}})",
                 "response.failed")}));
  auto echoed = run();
  ASSERT_TRUE(echoed.failure);
  EXPECT_EQ(echoed.failure->message.find("sk-test-key"), std::string::npos) << echoed.failure->message;
  EXPECT_NE(echoed.failure->message.find("is over its limit"), std::string::npos) << echoed.failure->message;

  server.enqueue(ScriptedResponse::text(401, R"({"error":{"message":"bad key sk-test-key"}})"));
  auto denied = run("xai");
  ASSERT_TRUE(denied.failure);
  EXPECT_EQ(denied.failure->kind, pe::ProviderFailureKind::Authentication);
  // The general error names only the provider, taken from the provider passed in; the details sit
  // in the failure.
  EXPECT_EQ(denied.error, "xAI Responses error");
  EXPECT_EQ(denied.failure->message.find("sk-test-key"), std::string::npos);
}

TEST_F(ResponsesEngineTest, MissingKeyIsRefusedBeforeSending) {
  auto engine = OpenAiResponsesEngine::new_with_config(std::nullopt, "openai", server.base_url());
  auto out = runtime.block_on(run_engine(engine, request(), ""));
  // The key is checked before anything is sent, so the turn fails although no reply was queued,
  // and the server's count stays at 0.
  EXPECT_EQ(out.error, "OpenAI API key is missing; set OPENAI_API_KEY or configure it from the provider menu");
  EXPECT_EQ(server.request_count(), 0u);
}

// Takes the request by value so that it lives in the coroutine's frame until the send is done.
// Retry records stand in for events; after a failed send there are none, and the exception's text
// and its provider failure, if it carries one, are kept instead.
kelvo_base::Task<Outcome> run_send(ResponsesSendRequest request) {
  Outcome out;
  try {
    auto sent = co_await send_responses_endpoint_inner(std::move(request));
    for (auto& r : sent.retry_records) out.events.push_back(kelvo_base::to_json_string(r));
  } catch (const std::exception& e) {
    out.error = e.what();
    if (const auto* f = pe::find_provider_failure(e)) out.failure = *f;
  }
  co_return out;
}

TEST_F(ResponsesEngineTest, TheSenderRetriesAndTimesOut) {
  server.enqueue(ScriptedResponse::text(500, "{}"));
  server.enqueue(kelvo_fake_model_server::responses_text("ok"));
  std::vector<std::chrono::milliseconds> waits;
  ResponsesSendRequest send;
  send.base_url = server.base_url();
  send.api_key = "k";
  send.body = Json{{"model", "m"}};
  // Replaces the real wait, so the test runs at once and can check the lengths asked for. It
  // writes to the local waits by reference, so waits must outlive the sends.
  send.sleep = [&waits](std::chrono::milliseconds d) -> kelvo_base::Task<void> {
    waits.push_back(d);
    co_return;
  };
  auto out = runtime.block_on(run_send(send));
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_NE(out.events[0].find(R"("cause":"status_500")"), std::string::npos);
  // One failed attempt, so one wait of a second before the second attempt succeeds.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms}));

  ScriptedResponse silent;
  silent.stall_before_headers = true;
  // Several silent replies, so that the retries run into the same stall as the first attempt and
  // the budget runs out.
  for (int i = 0; i < 3; ++i) server.enqueue(silent);
  send.header_timeout = 50ms;
  send.idle_timeout = 50ms;
  kelvo_http_kit::HttpClientOptions direct;
  direct.read_timeout = 50ms;
  // Proxy settings from the environment could send the request elsewhere and change which error
  // comes back.
  direct.use_env_proxy = false;
  send.client = kelvo_http_kit::HttpClient::create(direct);
  auto timed = runtime.block_on(run_send(send));
  // Comes before the asserts, because a failing assert returns at once and would leave the server
  // holding the stalled connections.
  server.release_stalls();
  ASSERT_TRUE(timed.failure);
  EXPECT_EQ(timed.error, "OpenAI Responses request timed out waiting for response headers after 50ms");
  EXPECT_TRUE(timed.failure->retry_budget_exhausted);
}

TEST_F(ResponsesEngineTest, OnlyTransientRefusalsAreRetried) {
  const std::string in_flight =
      R"({"error":{"message":"busy","metadata":{"reason":"in_flight_budget_exhausted","limit_source":"openrouter_in_flight_budget"}}})";
  const std::string credits =
      R"({"error":{"message":"no credits","metadata":{"reason":"weight_exceeds_budget","limit_source":"openrouter_credits"}}})";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    bool retried;
    // Ignored for the retried case, where the send succeeds and there is no failure to compare
    // with.
    pe::ProviderFailureKind kind;  // when not retried
  };
  const std::vector<Case> cases = {
      {"in-flight budget sent as 402 counts as 429", 402, in_flight, true, {}},
      {"other 402", 402, credits, false, pe::ProviderFailureKind::QuotaExceeded},
      {"context overflow sent as 500", 500, R"({"error":{"code":"context_length_exceeded","message":"too long"}})",
       false, pe::ProviderFailureKind::ContextWindowExceeded},
  };
  for (const Case& c : cases) {
    // A server of its own for each case: a refused request leaves the second reply in the queue,
    // and the next case would otherwise be given it.
    FakeModelServer fresh;
    fresh.enqueue(ScriptedResponse::text(c.status, c.body));
    fresh.enqueue(kelvo_fake_model_server::responses_text("ok"));
    ResponsesSendRequest send;
    send.base_url = fresh.base_url();
    send.api_key = "k";
    send.body = Json{{"model", "m"}};
    send.sleep = [](std::chrono::milliseconds) -> kelvo_base::Task<void> { co_return; };
    auto out = runtime.block_on(run_send(send));
    if (c.retried) {
      ASSERT_EQ(out.error, "") << c.name;
      ASSERT_EQ(out.events.size(), 1u) << c.name;
      // The record names the status that was really received, so the retried 402 appears as
      // status_402 although it is handled like a 429.
      EXPECT_NE(out.events[0].find(std::string(R"("cause":"status_)") + std::to_string(c.status)), std::string::npos)
          << c.name;
    } else {
      ASSERT_TRUE(out.failure) << c.name;
      EXPECT_EQ(out.failure->kind, c.kind) << c.name;
      // Exactly one request shows that the refusal was not retried, although a good reply was
      // waiting.
      EXPECT_EQ(fresh.requests().size(), 1u) << c.name;
    }
  }
}

}  // namespace

namespace {

// A frame that never ends, or one too long that repeats nothing, is refused
// at the bound; one that repeats the answer may pass it.
TEST_F(ResponsesEngineTest, ABodyWithoutFrameBoundariesIsCapped) {
  // 17 MiB, one more than the bound, so the filler alone passes it.
  const std::string fill(17u << 20, 'x');
  // The first body never ends its line, and the second names its event but never closes its JSON.
  // The third is a complete frame, yet a text delta repeats nothing sent before and so is held to
  // the bound all the same.
  for (const std::string& body :
       {"data: " + fill,
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"" + fill,
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + fill + "\"}\n\n"}) {
    SCOPED_TRACE(body.substr(0, 60));
    ScriptedResponse endless = ScriptedResponse::event_stream({body});
    endless.split_every(1u << 20);
    server.enqueue(std::move(endless));
    auto out = run();
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::Protocol);
    EXPECT_EQ(out.failure->message, "Responses SSE frame exceeds 16 MiB");
  }
}

TEST(SsePendingBytes, CountsFromTheLastBoundary) {
  kelvo_http_kit::SsePendingBytes pending;
  // "data: a" is 7 bytes with no boundary, and the next 2 bytes make 9. In the third push only
  // "data: x" after the blank line counts, which is 7 again, and a push that ends at a boundary
  // leaves 0.
  EXPECT_EQ(pending.after_push("data: a", 0), 7u);
  EXPECT_EQ(pending.after_push("bc", 0), 9u);
  EXPECT_EQ(pending.after_push("\n\ndata: x", 1), 7u);
  EXPECT_EQ(pending.after_push("\r\n\r\n", 1), 0u);
}

}  // namespace

namespace {

// The text-delta shortcut must give what the full path gives, or stand aside.
TEST(ResponsesFrames, TextDeltaShortcutAgreesWithTheFullPath) {
  struct Case {
    std::optional<std::string> event;
    std::string data;
    // False means that the shortcut steps back and leaves the frame to the full mapping, not that
    // the frame is invalid.
    bool shortcut;
  };
  const std::string t = R"("type":"response.output_text.delta")";
  // The accepted rows cover escapes, a repeated delta member, a type known only from the event
  // line and nested members to skip. The refused ones include a valid frame with a fractional
  // number as well as cut JSON and trailing text, whose errors are for the full path to report.
  const Case cases[] = {
      {"response.output_text.delta", "{" + t + R"(,"item_id":"m1","output_index":0,"delta":"hi \u00e9\n"})", true},
      {std::nullopt, "{" + t + R"(,"delta":"a","delta":"b","item_id":7})", true},
      {"response.output_text.delta", R"({"delta":"no type member"})", true},
      {"response.output_text.delta", R"({"type":{"x":"response.output_text.delta"},"delta":"nested type"})", true},
      {std::nullopt, "{" + t + R"(,"delta":"x","obfuscation":[1,{"y":2}]})", true},
      {std::nullopt, "{" + t + R"(,"delta":{"text":"nested"}})", false},
      {std::nullopt, "{" + t + R"(,"delta":"x","logprob":0.5})", false},
      {std::nullopt, "{" + t + R"(,"delta":"x"} trailing)", false},
      {std::nullopt, "{" + t + R"(,"delta":"x")", false},
      {std::nullopt, R"({"type":"response.output_text.done","text":"response.output_text.delta"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    kelvo_api::sse::SseFrame frame{c.event, c.data, std::nullopt, std::nullopt};
    // Two states, because both paths write to theirs and a shared one would let the first affect
    // the second. The phase of m1 is set in both, since it is part of the event and bears on the
    // final answer mark.
    ResponsesStreamState fast_state, full_state;
    fast_state.message_phases["m1"] = "commentary";
    full_state.message_phases["m1"] = "commentary";
    auto fast = fast_text_delta(frame, fast_state);
    EXPECT_EQ(fast.has_value(), c.shortcut);
    std::vector<std::string> full;
    try {
      if (auto event = decode_frame(frame)) {
        for (auto& e : events_from_sse_event(*event, full_state)) full.push_back(event_text(e));
      }
    } catch (const pe::ProviderFailureError&) {
      // A throw becomes an entry of its own, so a shortcut that accepts a frame the full path
      // rejects fails the comparison.
      full.push_back("error");
    }
    if (fast) {
      EXPECT_EQ(std::vector<std::string>{event_text(*fast)}, full);
      // The state has to match too, not only the event, or a later done item could repeat text
      // that was already streamed.
      EXPECT_EQ(fast_state.streamed_message_ids, full_state.streamed_message_ids);
      EXPECT_EQ(fast_state.final_answer_emitted, full_state.final_answer_emitted);
    }
  }
}

}  // namespace

namespace {

using kelvo_ext_openai_responses::ResponsesFrameReader;

struct ReaderFrame {
  std::optional<std::string> event;
  std::string data;  // held data, or the parsed value's compact text, or "error: ..."
  bool parsed = false;
};

// Reads a body in pieces of the given size, which must not be 0 or the loop would not advance. The
// threshold parse_from decides when a frame is parsed as it arrives: 8 is soon passed by the
// frames here, while 1 GiB keeps them all held.
std::vector<ReaderFrame> read_frames(const std::string& body, std::size_t piece, std::size_t parse_from,
                                     std::size_t max_values = ResponsesFrameReader::kMaxParsedValues) {
  ResponsesFrameReader reader(parse_from, max_values);
  std::vector<ReaderFrame> out;
  auto take = [&](ResponsesFrameReader::Frame& f) {
    ReaderFrame r{f.frame.event, f.frame.data, f.parsed};
    // Checked first, so a frame over the limit is reported as such whatever else is set on it.
    if (f.too_many_values) {
      r.data = "too many values";
    } else if (f.error) {
      r.data = "error: " + f.excerpt;
    } else if (f.value) {
      r.data = kelvo_base::to_json_string(*f.value);
    }
    out.push_back(std::move(r));
  };
  for (std::size_t at = 0; at < body.size(); at += piece) {
    for (auto& f : reader.push(std::string_view(body).substr(at, piece))) take(f);
  }
  // The last of the test bodies has no closing blank line and only comes out here.
  if (auto last = reader.finish()) take(*last);
  return out;
}

// Frames parsed as they arrive give what the held frames give, parsed, at
// every cut of the body; the other frames stay held.
TEST(ResponsesFrameReader, ParsedAsTheyArriveAsHeldFramesParse) {
  // Mixes whole characters of two and three bytes with a lone FF and a sequence that stops after
  // two of its three bytes. Both ways of reading must treat the broken bytes alike.
  const std::string bad_utf8 = "caf\xC3\xA9 \xE2\x82\xAC \xFF \xE2\x82 end";
  const std::string cases[] = {
      "event: response.completed\ndata: "
      "{\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"output\":[1,2]}}\n\n",
      // No leading type: the event line decides.
      "event: response.output_item.done\ndata: {\"item\":{\"text\":\"abcdefghijklmnop\"},\"type\":\"x.done\"}\n\n",
      "data: {\"type\":\"response.output_text.done\",\"text\":\"" + bad_utf8 + "\"}\n\n",
      "data: {\"type\":\"response.output_item.done\",\ndata: \"item\":[\"two lines\"]}\n\n",
      // Not a repeating event: held whole.
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + bad_utf8 + "\"}\n\n",
      "data: {\"type\":\"response.completed\",\"response\":{}}",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const auto held = read_frames(body, body.size(), std::size_t{1} << 30);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_FALSE(held[0].parsed);
    // Works out from the body which frames are expected to be parsed on arrival: those whose event
    // or type is a done or completed one.
    const bool repeats = body.find(".done") != std::string::npos || body.find("completed") != std::string::npos;
    // Pieces of 1, 3 and 7 bytes cut through line ends, escapes and characters of several bytes at
    // shifting places, and the last size gives the body uncut.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
      SCOPED_TRACE(piece);
      const auto parsed = read_frames(body, piece, 8);
      ASSERT_EQ(parsed.size(), 1u);
      EXPECT_EQ(parsed[0].parsed, repeats);
      EXPECT_EQ(parsed[0].event, held[0].event);
      if (!repeats) {
        EXPECT_EQ(parsed[0].data, held[0].data);
      } else {
        // The held text is parsed and written out in the same compact form, so spacing, such as
        // the line break between two data lines, does not count as a difference.
        EXPECT_EQ(parsed[0].data, kelvo_base::to_json_string(kelvo_base::parse_json(held[0].data)));
      }
    }
  }
}

TEST(ResponsesFrameReader, ParsedFramesThatAreNotJsonOrTooManyValuesAreMarked) {
  const std::string broken = "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"\xFF\" oops}}\n\n";
  auto read = read_frames(broken, 5, 8);
  ASSERT_EQ(read.size(), 1u);
  // The excerpt is valid UTF-8 even though the input was not: the byte FF comes out as EF BF BD,
  // the replacement character.
  EXPECT_EQ(read[0].data, "error: {\"type\":\"response.completed\",\"response\":{\"id\":\"\xEF\xBF\xBD\" oops}}");

  const std::string many = "data: {\"type\":\"response.completed\",\"response\":{\"output\":[0,0,0,\"a,b,c,d\"]}}\n\n";
  // This frame counts as ten values, so a limit of 9 refuses it and a limit of 10 lets it through.
  // The three commas inside the string add nothing to the count.
  EXPECT_EQ(read_frames(many, 4, 8, 9)[0].data, "too many values");
  EXPECT_NE(read_frames(many, 4, 8, 10)[0].data, "too many values");

  // An escaped quote does not end a string, an escaped backslash does not
  // hide the quote after it: 11 values, however the escapes are cut.
  const std::string escaped =
      "data: {\"type\":\"response.completed\",\"response\":{\"output\":[0,0,0,\"a\\\",b,c\\\\\",\"d\"]}}\n\n";
  // With pieces of one byte, a backslash and the quote after it always arrive apart, so the reader
  // has to remember the open escape between pushes.
  for (std::size_t piece : {1u, 4u}) {
    EXPECT_EQ(read_frames(escaped, piece, 8, 10)[0].data, "too many values") << piece;
    EXPECT_EQ(read_frames(escaped, piece, 8, 11)[0].data,
              R"({"type":"response.completed","response":{"output":[0,0,0,"a\",b,c\\","d"]}})")
        << piece;
  }
}

}  // namespace
