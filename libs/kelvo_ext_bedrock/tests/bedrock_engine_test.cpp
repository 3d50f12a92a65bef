/*
 * Runs whole Bedrock turns against a local fake server and checks both the requests sent and the
 * events that come back. Small helpers build event-stream frames, string them into a scripted
 * answer and send one fixed user message through a fresh engine. Answers are queued before the
 * turn starts and used in order, so the number queued says how many sends a test expects. Covered
 * are bearer and signed requests, retries, broken streams and hiding secrets in errors.
 */
#include <gtest/gtest.h>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_ext_bedrock/kelvo_ext_bedrock.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_bedrock;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace pe = kelvo_api::provider_error;
using namespace std::chrono_literals;

// The event type travels in a message header, not in the JSON payload, so the decoder needs both
// headers to route the frame.
std::string frame(std::string type, std::string payload) {
  return encode_event_stream_message({{":event-type", std::move(type)}, {":message-type", "event"}}, payload);
}

// Gives each frame its own body step, which lets a test cut the stream at a frame border by
// resizing the body.
ScriptedResponse answer(std::vector<std::string> frames) {
  ScriptedResponse r;
  r.headers.emplace_back("content-type", "application/vnd.amazon.eventstream");
  for (auto& f : frames) r.body.push_back({kelvo_fake_model_server::BodyStep::Kind::Bytes, std::move(f), {}});
  return r;
}

// The smallest complete turn: start, one text delta, block stop, message stop, then the usage
// figures.
std::vector<std::string> full_answer() {
  return {frame("messageStart", R"({"role":"assistant"})"), frame("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"hi"}})"),
          frame("contentBlockStop", R"({"contentBlockIndex":0})"), frame("messageStop", R"({"stopReason":"end_turn"})"),
          frame("metadata", R"({"usage":{"inputTokens":3,"outputTokens":1}})")};
}

using Outcome = kelvo_fake_model_server::TurnOutcome;

kelvo_base::Task<Outcome> run(std::shared_ptr<BedrockEngine> engine) {
  kelvo_api::inference_request::AgentInferenceRequest request;
  request.model.provider = "bedrock";
  // The colon in this id makes each turn exercise percent-encoding in the URL.
  request.model.model = "amazon.nova-pro-v1:0";
  request.transcript.push_back(kelvo_api::transcript::UserMessage{"hi", {}});
  return kelvo_fake_model_server::run_turn(std::move(engine), std::move(request));
}

class BedrockEngineTest : public ::testing::Test {
 protected:
  // Overwrites base_url and region in the config it is given, so tests set just the credentials.
  // The engine is new on each call and shares nothing but the server.
  std::shared_ptr<BedrockEngine> engine(BedrockConfig config) {
    config.base_url = server.base_url();
    config.region = "eu-west-1";
    BedrockEngineOptions o;
    o.client = kelvo_fake_model_server::direct_client();
    o.sleep = [](std::chrono::milliseconds) -> kelvo_base::Task<void> { co_return; };
    return std::make_shared<BedrockEngine>(std::move(config), std::move(o));
  }
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
};

TEST_F(BedrockEngineTest, BearerTurnStreamsToCompletion) {
  server.enqueue(answer(full_answer()));
  BedrockConfig config;
  config.api_key = "br-token";
  auto out = runtime.block_on(run(engine(config)));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"hi"}})");
  // Bedrock's "end_turn" is reported as "stop", and there is no response id to pass on.
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"stop","provider_response_id":null}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/model/amazon.nova-pro-v1%3A0/converse-stream");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer br-token");
  EXPECT_EQ(requests[0].body, R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})");
}

// Three turns with the same keys: a throttled one that recovers, one cut after its text, and one
// refused outright.
TEST_F(BedrockEngineTest, SignedTurnsResendBeforeOutputOnly) {
  // The throttling arrives as an exception message inside the stream, so it has to be found while
  // decoding the body.
  ScriptedResponse throttled = answer({encode_event_stream_message(
      {{":message-type", "exception"}, {":exception-type", "throttlingException"}}, "slow")});
  server.enqueue(throttled);
  server.enqueue(answer(full_answer()));
  BedrockConfig config;
  config.access_key_id = "AKID";
  config.secret_access_key = "secret-key-1";
  auto out = runtime.block_on(run(engine(config)));
  ASSERT_EQ(out.error, "");
  // The first event reports the failed attempt and its cause, ahead of the text from the second.
  EXPECT_NE(out.events.front().find(R"("cause":"stream_exception")"), std::string::npos) << out.events.front();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].header("authorization").value_or("").starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_NE(requests[1].header("authorization")->find("/eu-west-1/bedrock/aws4_request"), std::string::npos);
  EXPECT_TRUE(requests[1].header("x-amz-date"));

  auto cut = full_answer();
  // Keeps messageStart and the "hi" delta. Text has already gone out, so sending again would
  // repeat it, and the turn must fail instead.
  cut.resize(2);  // no messageStop
  server.enqueue(answer(cut));
  auto broken = runtime.block_on(run(engine(config)));
  ASSERT_TRUE(broken.failure);
  EXPECT_EQ(broken.failure->kind, pe::ProviderFailureKind::StreamInterrupted);

  // The server echoes the secret key back; the engine has to replace it before the text becomes an
  // error message.
  server.enqueue(ScriptedResponse::text(400, "bad secret-key-1"));
  auto bad = runtime.block_on(run(engine(config)));
  EXPECT_EQ(bad.error, "Amazon Bedrock error 400 Bad Request: bad <redacted>");
}

}  // namespace

namespace {

TEST_F(BedrockEngineTest, TheFakeServersDefaultReplyDecodes) {
  // Nothing is queued in this test, so the reply is built from the recorded request itself.
  server.set_fallback([](const kelvo_fake_model_server::RecordedRequest& r) {
    return kelvo_fake_model_server::default_reply(r, "hello from kelvo");
  });
  BedrockConfig config;
  config.api_key = "t";
  auto out = runtime.block_on(run(engine(config)));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"hello from kelvo"}})");
}

}  // namespace

namespace {

// Every attempt meets the same failure: the engine stops after the policy's
// three attempts and marks the failure, so that the turn engine does not
// run the whole loop again.
TEST(BedrockRetries, EachFailureKindIsSentThreeTimesThenMarkedExhausted) {
  // The reset follows messageStart, which carries no text, so this failure still counts as one
  // that may be sent again.
  ScriptedResponse cut = answer(full_answer());
  cut.body.resize(1);  // the stream breaks before any output
  cut.then_reset();
  using kelvo_fake_model_server::SendTarget;
  // Builds a new engine for each case around the client, address and sleep of the target, which
  // lets the checker count sends without real waits.
  const auto send = [&](SendTarget target) -> kelvo_base::Task<kelvo_fake_model_server::TurnOutcome> {
    BedrockConfig config;
    config.api_key = "br-token";
    config.region = "eu-west-1";
    config.base_url = target.base_url;
    BedrockEngineOptions o;
    o.client = target.client;
    o.sleep = target.sleep;
    auto running = run(std::make_shared<BedrockEngine>(std::move(config), std::move(o)));
    co_return co_await std::move(running);
  };
  // The checker returns a list of complaints; comparing it with an empty list makes the test print
  // whatever went wrong.
  EXPECT_EQ(kelvo_fake_model_server::check_three_sends_then_exhausted(kelvo_fake_model_server::send_failure_cases({{"stream broken before output", cut, false, pe::ProviderFailureKind::StreamInterrupted}}), send),
            std::vector<std::string>{});
}

}  // namespace
