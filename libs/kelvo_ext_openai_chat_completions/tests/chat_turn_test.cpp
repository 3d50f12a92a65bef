/*
 * Drives whole chat completions turns over HTTP against a scripted local server and checks both
 * sides: the requests that arrived and the events or failure that came out. A test enqueues one
 * answer for each request it expects, runs the turn on the fixture's runtime with block_on, then
 * reads the Outcome, the server's request log and the recorded waits. The transport's sleep is
 * replaced by one that notes the delay and returns, so retries take no real time. The request log
 * grows over a test, so later turns count from what is already there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_ext_openai_chat_completions/chat_turn.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_openai_chat_completions;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace pe = kelvo_api::provider_error;
using namespace std::chrono_literals;

using Outcome = kelvo_fake_model_server::TurnOutcome;

// Only puts the turn and its draining together; the task it returns has to be passed to block_on
// or awaited to get the Outcome.
kelvo_base::Task<Outcome> run_turn(ChatCompletionsRequestConfig config, AgentInferenceRequest request,
                                   ChatTurnTransport transport) {
  return kelvo_fake_model_server::drain_turn(
      send_chat_completions_turn(std::move(config), std::move(request), std::move(transport)));
}

// Each test gets a new fixture object, so the server's log and the recorded waits start empty.
class ChatTurnTest : public ::testing::Test {
 protected:
  ChatCompletionsRequestConfig config() {
    ChatCompletionsRequestConfig c;
    c.provider_id = "local";
    // The trailing slashes are deliberate: the request must still go to /v1/chat/completions,
    // without doubled slashes.
    c.base_url = server.base_url() + "/v1//";
    c.auth = kelvo_http_kit::HttpAuth::bearer("sk-secret-key");
    c.include_stream_usage = true;
    // Set although the plain request has no tools: the body expected in the first test shows that
    // no field is sent for it then.
    c.send_parallel_tool_calls = true;
    return c;
  }
  AgentInferenceRequest request() {
    AgentInferenceRequest r;
    r.model.model = "fake-model";
    r.transcript.push_back(kelvo_api::transcript::UserMessage{"say hi", {}});
    return r;
  }
  ChatTurnTransport transport() {
    ChatTurnTransport t;
    t.provider_label = "Local";
    // The captured this lives in the closure and not in the coroutine's frame, so the closure
    // stored in t.send.sleep has to exist for as long as a wait it started is running. The delays
    // are what the retry loop asked for, in order.
    t.send.sleep = [this](std::chrono::milliseconds d) -> kelvo_base::Task<void> {
      waits.push_back(d);
      co_return;
    };
    return t;
  }
  Outcome turn() { return runtime.block_on(run_turn(config(), request(), transport())); }

  // Declared first and so destroyed last, after the server and the list of waits that its tasks
  // write to.
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeModelServer server;
  std::vector<std::chrono::milliseconds> waits;
};

// The headers are compared as an ordered list with their exact case, so adding, renaming or
// reordering one fails here. The body is compared as text for the same reason: the order of its
// members counts.
TEST_F(ChatTurnTest, PostsTheRequestAndStreamsTheAnswer) {
  server.enqueue(kelvo_fake_model_server::chat_completions_text("hello from kelvo"));
  auto out = turn();
  ASSERT_EQ(out.error, "");
  // Asserted before front and back are read. The events in between, such as usage and the record,
  // are left open here.
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events[0], R"({"MessageDelta":{"text":"hello from kelvo"}})");
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"stop","provider_response_id":"chatcmpl-fake"}})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Content-Type", "application/json"},
      {"Accept", "text/event-stream"},
      {"authorization", "Bearer sk-secret-key"},
      {"Content-Length", std::to_string(requests[0].body.size())},
  };
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[0].body,
            R"({"model":"fake-model","messages":[{"role":"user","content":"say hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

// Two 503 answers and then a good one make three requests, with a retry event ahead of each
// repeat.
TEST_F(ChatTurnTest, RetriesOverloadedAnswersAndRecordsEachRetry) {
  server.enqueue(ScriptedResponse::text(503, R"({"error":{"message":"busy"}})"));
  server.enqueue(ScriptedResponse::text(503, "busy").header("retry-after", "3"));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("ok"));
  auto out = turn();
  ASSERT_EQ(out.error, "");
  ASSERT_GE(out.events.size(), 3u);
  EXPECT_EQ(out.events[0],
            R"({"ProviderMetadata":{"kind":"reliability_retry_attempt","errorClass":"provider_error","decision":"retry","attempt":1,"delayMs":1000,"cause":"status_503"}})");
  EXPECT_EQ(out.events[1],
            R"({"ProviderMetadata":{"kind":"reliability_retry_attempt","errorClass":"provider_error","decision":"retry","attempt":2,"delayMs":2000,"cause":"status_503"}})");
  // The first wait is the loop's own 1000 ms. For the second the loop's step is 2000 ms, which is
  // what the event's delayMs shows, but retry-after asks for 3 seconds and the longer wait of 3000
  // ms is the one taken.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 3000ms}));
  ASSERT_EQ(server.request_count(), 3u);
  // Every attempt carries the whole body, byte for byte.
  const auto requests = server.requests();
  // Built afresh from the same config and request, so a body that was used up or cut by an earlier
  // attempt would differ from it.
  const std::string expected = kelvo_base::to_json_string(build_chat_request_body(config(), request()).body);
  for (const auto& sent : requests) {
    EXPECT_EQ(sent.body, expected);
    EXPECT_NE(std::find(sent.headers.begin(), sent.headers.end(),
                        std::pair<std::string, std::string>{"Content-Length", std::to_string(expected.size())}),
              sent.headers.end());
  }
}

// A request body is written into the buffer an earlier request left behind:
// a long body, then a short one, then a long one again each go out exactly as
// a fresh serialisation writes them, nothing of the earlier body kept.
TEST_F(ChatTurnTest, EachRequestSendsExactlyItsOwnBody) {
  // Shrinks, grows and shrinks again: 10 after 20000 would show a leftover tail, and 30000 after
  // 10 a buffer that was not enlarged. The last message is empty.
  const std::vector<std::size_t> lengths = {20000, 10, 30000, 0};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    server.enqueue(kelvo_fake_model_server::chat_completions_text("ok"));
    auto r = request();
    r.transcript.push_back(kelvo_api::transcript::UserMessage{std::string(lengths[i], 'x'), {}});
    // r is passed as a copy because it is needed again below to build the expected body.
    const auto out = runtime.block_on(run_turn(config(), r, transport()));
    ASSERT_EQ(out.error, "") << "request " << i;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back().body, kelvo_base::to_json_string(build_chat_request_body(config(), r).body))
        << "request " << i;
  }
}

// A 400 is the caller's mistake and is not retried, which the count of one request shows. The key
// that the server echoes back must not reach the error text.
TEST_F(ChatTurnTest, FailuresAreClassifiedAndScrubbed) {
  server.enqueue(ScriptedResponse::text(400, R"({"error":{"message":"bad key sk-secret-key"}})"));
  auto bad = turn();
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->kind, pe::ProviderFailureKind::InvalidRequest);
  EXPECT_EQ(bad.failure->status, 400);
  EXPECT_EQ(bad.error.find("sk-secret-key"), std::string::npos) << bad.error;
  EXPECT_EQ(server.request_count(), 1u);

  // Three answers use up the three attempts, and with the one request from the first half the
  // server has seen 1 + 3 = 4. The request id comes from the answer's header.
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::text(429, "{}").header("x-request-id", "rq"));
  auto limited = turn();
  ASSERT_TRUE(limited.failure);
  EXPECT_EQ(limited.failure->kind, pe::ProviderFailureKind::RateLimited);
  EXPECT_TRUE(limited.failure->retry_budget_exhausted);
  EXPECT_EQ(limited.failure->request_id, "rq");
  EXPECT_EQ(server.request_count(), 4u);

}

TEST_F(ChatTurnTest, UnreachableServersFailAsTransportAfterTheAttempts) {
  auto c = config();
  c.base_url = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  auto out = runtime.block_on(run_turn(c, request(), transport()));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::Transport);
  EXPECT_TRUE(out.failure->retry_budget_exhausted);
  EXPECT_TRUE(out.error.starts_with("Local Chat Completions transport error: ")) << out.error;
  // Three attempts have two waits between them; no wait follows the last one.
  EXPECT_EQ(waits.size(), 2u);
}

// A server (or a proxy) that keeps the body open after "[DONE]": the answer
// ends at "[DONE]", not when the body does (nor after the idle time-out as a
// stream cut short).
TEST_F(ChatTurnTest, TheAnswerEndsAtDoneThoughTheBodyStaysOpen) {
  ::setenv("KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", "3000", 1);
  // The fixture's normal answer, with its [DONE], followed by a body that is never closed until
  // release_stalls.
  auto held = kelvo_fake_model_server::chat_completions_text("hello from kelvo");
  held.then_stall();
  server.enqueue(std::move(held));
  auto out = turn();
  ::unsetenv("KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS");
  // The variable is unset and the stall released before the assertions, since a failed ASSERT
  // returns from the test at once and would skip them.
  server.release_stalls();
  ASSERT_EQ(out.error, "");
  ASSERT_FALSE(out.failure);
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events[0], R"({"MessageDelta":{"text":"hello from kelvo"}})");
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"stop","provider_response_id":"chatcmpl-fake"}})");
  // Usage comes near the end of the stream, so finding it shows that the turn did not stop early
  // at the finish_reason.
  EXPECT_GE(std::count_if(out.events.begin(), out.events.end(),
                          [](const std::string& e) { return e.find("Usage") != std::string::npos; }),
            1);
}

// Two ways to lose the end of a stream, both reported as StreamInterrupted: a body that closes
// without a finish_reason or [DONE], and a connection that is reset.
TEST_F(ChatTurnTest, AStreamCutShortFailsAndNeverCompletesItsToolCall) {
  auto r = ScriptedResponse::event_stream(
      {kelvo_fake_model_server::sse_frame(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"write","arguments":"{\"pa"}}]}}]})")});
  server.enqueue(std::move(r));
  auto out = turn();
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
  // The arguments stop at {"pa, so a completion would hand a tool half a JSON text. Deltas may
  // have gone out; the completion may not.
  for (const auto& e : out.events) EXPECT_EQ(e.find("ToolCallCompleted"), std::string::npos) << e;

  auto reset = ScriptedResponse::event_stream({kelvo_fake_model_server::sse_frame(R"({"choices":[{"delta":{"content":"par"}}]})")});
  reset.then_reset();
  server.enqueue(std::move(reset));
  auto broken = turn();
  ASSERT_TRUE(broken.failure);
  EXPECT_EQ(broken.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
}

// Every attempt meets the same failure: the loop stops after the policy's
// three attempts and marks the failure, so that the turn engine does not
// run the whole loop again.
TEST(ChatTurnRetries, EachFailureKindIsSentThreeTimesThenMarkedExhausted) {
  using kelvo_fake_model_server::SendTarget;
  // Takes the target by value, so it lives in the coroutine's frame until the turn is done. Client
  // and sleep come from the target and replace the ones a turn would otherwise use.
  const auto send = [](SendTarget target) -> kelvo_base::Task<kelvo_fake_model_server::TurnOutcome> {
    ChatCompletionsRequestConfig config;
    config.base_url = target.base_url;
    AgentInferenceRequest request;
    request.model.model = "fake-model";
    request.transcript.push_back(kelvo_api::transcript::UserMessage{"say hi", {}});
    ChatTurnTransport transport;
    transport.provider_label = "Local";
    transport.client = target.client;
    transport.send.sleep = target.sleep;
    auto running = run_turn(config, request, transport);
    co_return co_await std::move(running);
  };
  // The helper returns a list of strings, and an empty one is the pass; whatever it does contain
  // is printed by the failed comparison.
  EXPECT_EQ(kelvo_fake_model_server::check_three_sends_then_exhausted(kelvo_fake_model_server::send_failure_cases(), send),
            std::vector<std::string>{});
}

// A wait the loop refuses (past the one-minute cap or the turn's deadline)
// ends the request at once, marked so that nothing above waits for it.
TEST_F(ChatTurnTest, RefusedWaitsFailAtOnceMarkedExhausted) {
  struct Case {
    const char* name;
    const char* retry_after;
    std::optional<std::uint64_t> deadline_seconds;
  };
  // 86400 seconds and the far date are beyond the 60-second cap. 30 seconds is within it, but the
  // turn has 10 seconds left, so that wait is refused by the deadline alone.
  const Case cases[] = {
      {"a day in seconds", "86400", std::nullopt},
      {"a date far ahead", "Fri, 31 Dec 2100 23:59:59 GMT", std::nullopt},
      {"past the turn's deadline", "30", 10},
  };
  for (const auto& c : cases) {
    // The server keeps counting over the three cases, so the requests of one case are the
    // difference from here.
    const std::size_t before = server.request_count();
    server.enqueue(ScriptedResponse::text(429, "{}").header("retry-after", c.retry_after));
    auto r = request();
    r.runtime.deadline_remaining_seconds = c.deadline_seconds;
    auto out = runtime.block_on(run_turn(config(), r, transport()));
    ASSERT_TRUE(out.failure) << c.name;
    EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::RateLimited) << c.name;
    EXPECT_TRUE(out.failure->retry_budget_exhausted) << c.name;
    EXPECT_EQ(server.request_count() - before, 1u) << c.name;
  }
  // A refused wait must not be started at all, and this covers the three cases together.
  EXPECT_TRUE(waits.empty());
}

// Rounds of one turn send their tool list as it is at each round: a list
// that changes (a tool added, a schema or a name changed) reaches the next
// request, and the model's calls map back to the names of that round.
TEST_F(ChatTurnTest, EachRoundSendsItsOwnToolListAndMapsCallsBack) {
  auto spec = [](std::string name, const char* schema) {
    return kelvo_api::tools::ToolSpec{std::move(name), "a tool", kelvo_base::parse_json(schema)};
  };
  // Each round changes one thing against the round before: a tool is added, a schema gains a
  // member, the name becomes read_file, and the first list returns. A list or name map kept from
  // an earlier round would show in the next.
  const std::vector<std::vector<kelvo_api::tools::ToolSpec>> rounds = {
      {spec("read.file", R"({"type":"object"})")},
      {spec("read.file", R"({"type":"object"})"), spec("write_file", R"({"type":"object"})")},
      {spec("read.file", R"({"type":"object","properties":{}})")},
      {spec("read_file", R"({"type":"object"})")},
      {spec("read.file", R"({"type":"object"})")},
  };
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    // The model calls read_file in each round. Where the list has read.file, the event must carry
    // that name; in the fourth round the tool is itself called read_file and the name stays.
    server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_" + std::to_string(i), "read_file",
                                                                        kelvo_base::Json::object()));
    auto r = request();
    r.tools = rounds[i];
    const auto out = runtime.block_on(run_turn(config(), r, transport()));
    ASSERT_EQ(out.error, "") << "round " << i;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    const kelvo_base::Json body = kelvo_base::parse_json(requests.back().body);
    // The expected tools are built from this round's request, so the sent list is compared as a
    // tree and not as text.
    EXPECT_EQ(*body.find("tools"), *build_chat_request_body(config(), r).body.find("tools")) << "round " << i;
    const std::string called = rounds[i][0].name;
    const bool mapped = std::any_of(out.events.begin(), out.events.end(), [&](const std::string& e) {
      // The name is searched with its quotes, so that it has to match a whole JSON string and not
      // a part of a longer one.
      return e.find("ToolCallStarted") != std::string::npos && e.find("\"" + called + "\"") != std::string::npos;
    });
    EXPECT_TRUE(mapped) << "round " << i << " expected a call of " << called;
  }
}

}  // namespace
