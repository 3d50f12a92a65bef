/*
 * Drives the cloud engine and its token source against a fake model server that hands out scripted
 * answers in the order they were queued. The first test needs no server and checks the request
 * mapping, the error wording and the refresh delays. The other two run coroutines to their end
 * with block_on, so the queue must match the exact sequence of requests a turn makes: token
 * exchange, inference call and, after a 401, another exchange and call.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_ext_kelvo_cloud/kelvo_ext_kelvo_cloud.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_kelvo_cloud;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace tr = kelvo_api::transcript;
using kelvo_api::inference_request::AgentInferenceRequest;

// Provider and model are fixed, so the expected bodies differ by transcript alone; the model shows
// up in them as "kc-1" and the provider does not.
AgentInferenceRequest request(std::vector<tr::TranscriptItem> items) {
  kelvo_api::inference_request::AgentInferenceRequest r;
  r.model.provider = "kelvo-cloud";
  r.model.model = "kc-1";
  r.transcript = std::move(items);
  return r;
}

// A lone user message is sent bare, without a role. With two items each gets its role in front and
// a line of its own, and a tool call by itself contributes no text.
TEST(KelvoCloudRequest, FlattenedPrompt) {
  EXPECT_EQ(kelvo_base::to_json_string(KelvoCloudEngine::map_request(request({tr::UserMessage{"hi", {}}}))),
            R"({"stream":false,"model":"kc-1","input":"hi"})");
  EXPECT_EQ(KelvoCloudEngine::map_request(request({tr::UserMessage{"q", {}}, tr::AssistantMessage{"a", std::nullopt}})).find("input")->get_string(),
            "user: q\nassistant: a");
  EXPECT_EQ(KelvoCloudEngine::map_request(request({tr::ToolCallRecord{"c", "t", "{}"}})).find("input")->get_string(), "");
  EXPECT_EQ(turn_error_message(403, "model_not_allowed", "no", "https://w"),
            "kelvonet rejected the model (no); enable it for your team at https://w/teams under Models");
  EXPECT_EQ(turn_error_message(500, "", "boom", "w"), "kelvonet error (HTTP 500 Internal Server Error): boom");
  // The delay is the lifetime less 60 seconds but at least 1: 0 and 61 both give 1, 62 gives 2,
  // and 3600 gives 3540.
  EXPECT_EQ(token_refresh_delay(0).count(), 1);
  EXPECT_EQ(token_refresh_delay(61).count(), 1);
  EXPECT_EQ(token_refresh_delay(62).count(), 2);
  EXPECT_EQ(token_refresh_delay(3600).count(), 3540);
}

using Outcome = kelvo_fake_model_server::TurnOutcome;

kelvo_base::Task<Outcome> run(std::shared_ptr<KelvoCloudEngine> engine, AgentInferenceRequest r) {
  return kelvo_fake_model_server::run_turn(std::move(engine), std::move(r));
}

// The engine is taken by value, so the coroutine's frame keeps it alive while the listing is
// awaited.
kelvo_base::Task<std::vector<std::string>> models(std::shared_ptr<KelvoCloudEngine> engine) {
  std::vector<std::string> ids;
  for (auto& m : co_await engine->list_models("kelvo-cloud")) ids.push_back(m.id);
  co_return ids;
}

TEST(KelvoCloudEngineTest, ExchangesTokensAnswersAndRetriesOnce) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  FakeModelServer server;
  auto client = kelvo_fake_model_server::direct_client();
  // The blanks around the key and the extra slashes of both URLs are there to be stripped: the
  // requests checked below carry "Bearer kvn_key" and paths without doubled slashes.
  auto engine = std::make_shared<KelvoCloudEngine>(" kvn_key ", " " + server.base_url() + "/v1// ", server.base_url() + "//", client);
  EXPECT_TRUE(engine->metadata().authenticated);

  server.enqueue(ScriptedResponse::text(200, R"({"token":"jwt-1","expires_in":3600})"));
  server.enqueue(ScriptedResponse::text(401, R"({"error":{"code":"invalid_token","message":"expired"}})"));
  // Without expires_in the lifetime counts as 0, which gives jwt-2 the minimum delay of one
  // second.
  server.enqueue(ScriptedResponse::text(200, R"({"token":"jwt-2"})"));
  // The empty output_text makes the engine join the content parts "a" and "b" into "ab", and the
  // empty id is reported as null. The usage names output tokens alone, so the total stays 0 and is
  // not computed from the parts.
  server.enqueue(ScriptedResponse::text(
      200, R"({"id":"","output_text":"","output":[{"content":[{"text":"a"},{"text":"b"}]}],"usage":{"output_tokens":3}})"));
  auto out = runtime.block_on(run(engine, request({tr::UserMessage{"hi", {}}})));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events, (std::vector<std::string>{
                            R"({"MessageDelta":{"text":"ab"}})",
                            R"({"Usage":{"prompt_tokens":0,"completion_tokens":3,"total_tokens":0,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0}})",
                            R"({"Completed":{"stop_reason":"stop","provider_response_id":null}})",
                        }));
  auto requests = server.requests();
  // Two exchanges and two inference calls: indexes 0 and 2 fetch tokens, 1 and 3 carry them.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/v1/inference_tokens");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer kvn_key");
  EXPECT_EQ(requests[1].target, "/v1/responses");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(requests[3].header("authorization"), "Bearer jwt-2");
  EXPECT_EQ(requests[3].body, R"({"stream":false,"model":"kc-1","input":"hi"})");

  // The refreshed token is fresh for a second: the second 401 fails the turn.
  server.enqueue(ScriptedResponse::text(401, R"({"error":{"code":"invalid_token","message":"expired"}})"));
  // jwt-2 is refused, jwt-3 replaces it and is refused as well; with one retry per turn the error
  // then reaches the caller.
  server.enqueue(ScriptedResponse::text(200, R"({"token":"jwt-3"})"));
  server.enqueue(ScriptedResponse::text(401, R"({"error":{"code":"invalid_token","message":"expired"}})"));
  auto denied = runtime.block_on(run(engine, request({tr::UserMessage{"hi", {}}})));
  EXPECT_EQ(denied.error, "kelvonet authentication failed (invalid_token: expired); check KELVO_CLOUD_API_KEY");

  // A blank model id is dropped from the listing.
  server.enqueue(kelvo_fake_model_server::model_list({" ", "m1"}));
  EXPECT_EQ(runtime.block_on(models(engine)), (std::vector<std::string>{"m1"}));

  // The fake server's default answers (as `kelvo exec` against it sees them).
  auto fresh = std::make_shared<KelvoCloudEngine>("kvn_other", server.base_url() + "/v1", server.base_url(), client);
  auto answered = runtime.block_on(run(fresh, request({tr::UserMessage{"hi", {}}})));
  ASSERT_EQ(answered.error, "");
  EXPECT_EQ(answered.events.front(), R"({"MessageDelta":{"text":"hello from kelvo"}})");

  // With no key the turn fails with setup advice. No web address is given either, so the message
  // names the built-in one instead of the fake server's.
  auto unconfigured = std::make_shared<KelvoCloudEngine>(std::nullopt, server.base_url(), std::nullopt, client);
  EXPECT_EQ(runtime.block_on(run(unconfigured, request({}))).error,
            "Kelvo Cloud API key is missing; create one at https://kelvonet.dev/teams and set KELVO_CLOUD_API_KEY or "
            "configure it from the provider menu");
}

TEST(KelvoCloudTokens, ExchangeFailures) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  FakeModelServer server;
  auto source = std::make_shared<KelvoCloudTokenSource>("k", server.base_url(), kelvo_fake_model_server::direct_client());
  // Gives the token or the error text as one string, so that successes and failures are compared
  // alike.
  auto attempt = [&]() -> std::string {
    try {
      return runtime.block_on(source->token());
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // One source serves all attempts below, so they also show that a failed exchange leaves nothing
  // in the cache.
  server.enqueue(ScriptedResponse::text(401, R"({"error":"revoked"})"));
  EXPECT_EQ(attempt(), "kelvonet rejected the API key (revoked); create a key at " + server.base_url() +
                           "/teams and set KELVO_CLOUD_API_KEY or [providers.kelvo-cloud].api_key");
  server.enqueue(ScriptedResponse::text(200, R"({"token":"   "})"));
  EXPECT_EQ(attempt(), "kelvonet token exchange returned an empty token");
  // The body is quoted as received, down to its trailing newline.
  server.enqueue(ScriptedResponse::text(503, "down\n"));
  EXPECT_EQ(attempt(), "kelvonet token exchange failed at " + server.base_url() +
                           "/api/v1/inference_tokens: HTTP 503 Service Unavailable: down\n");
  server.enqueue(ScriptedResponse::text(200, R"({"token":"t","expires_in":3600})"));
  EXPECT_EQ(attempt(), "t");
  EXPECT_EQ(attempt(), "t");  // cached
  // Three failures and one success reached the server; the fifth attempt was answered from the
  // cache.
  EXPECT_EQ(server.request_count(), 4u);
}

}  // namespace
