/*
 * Runs the engine against a local fake server that plays both the token endpoint and the model
 * backend, with the sign-in kept in a temporary folder. A test stores tokens, queues the responses
 * it expects to be used, builds or streams a round, and then checks the result, the requests the
 * server saw and what the store holds. Helper calls build a new engine each time, so between such
 * rounds only the store on disk carries state. Tests that need one engine across several steps
 * hold it in a local variable.
 */
#include "kelvo_extension_host/codex_provider.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_extension_host::codex_provider {
namespace {

namespace fs = std::filesystem;
namespace auth = kelvo_codex_auth;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

class CodexEngineTest : public ::testing::Test {
 protected:
  // The expiry is given relative to now, so 0 or a negative value stores a token that is already
  // expired, and 10 * 60 * 1000 stores one with ten minutes left.
  void store(std::string refresh, std::string access, std::int64_t expires_in_ms, std::string account = "") {
    auth::Tokens tokens;
    tokens.refresh = std::move(refresh);
    tokens.access = std::move(access);
    tokens.expires = auth::now_millis() + expires_in_ms;
    tokens.account_id = std::move(account);
    auth::Store(dir_.path()).save(tokens);
  }

  // Token and backend addresses lead to the same server, so a request count of 0 proves that
  // neither was called.
  CodexOAuthInferenceEngine engine() {
    CodexEngineOptions options;
    options.auth_dir = dir_.path();
    options.token_url = server_.base_url() + "/oauth/token";
    options.backend_url = server_.base_url() + "/backend-api/codex";
    return CodexOAuthInferenceEngine(options);
  }

  // The fields of the engine built for one round, or the error's message.
  std::variant<kelvo_ext_openai_responses::OpenAiResponsesEngine::Fields, std::string> build() {
    try {
      // The temporary engine lives until the end of this full expression, so it outlasts the task
      // that block_on runs and the copy of the fields into the variant.
      return runtime_.block_on(engine().codex_responses_engine())->fields();
    } catch (const kelvo_base::Error& e) {
      return std::string(e.what());
    }
  }

  // Members are destroyed in reverse order: the runtime goes first, while the server and the
  // folder its tasks may use still exist.
  kelvo_base::testing::TempDir dir_;
  FakeModelServer server_;
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST_F(CodexEngineTest, MetadataFollowsTheStoredSignIn) {
  auto metadata = engine().metadata();
  EXPECT_EQ(metadata.display_name, "Codex");
  EXPECT_EQ(metadata.sort_order, 10);
  EXPECT_TRUE(metadata.recommended);
  EXPECT_FALSE(metadata.authenticated);
  // A refresh token alone counts as signed in, even with an empty access token and an expiry that
  // has passed.
  store("r1", "", 0);
  EXPECT_TRUE(engine().metadata().authenticated);
  EXPECT_TRUE(engine().requires_native_compaction());
  EXPECT_FALSE(engine().capabilities().tool_search);
}

TEST_F(CodexEngineTest, UsesAFreshAccessTokenWithoutRefreshing) {
  // Ten minutes of validity is enough to skip the refresh. The spaces around the account id must
  // be gone in the header checked below.
  store("r1", "a1", 10 * 60 * 1000, " acct ");
  auto built = build();
  // The message is evaluated only when the assertion fails; std::get<1> on a variant that holds
  // the fields would throw.
  ASSERT_EQ(built.index(), 0u) << std::get<1>(built);
  const auto& fields = std::get<0>(built);
  EXPECT_EQ(fields.api_key, "a1");
  EXPECT_EQ(fields.provider_id, "codex");
  EXPECT_EQ(fields.extra_headers,
            (Headers{{"originator", "kelvo"}, {"User-Agent", "kelvo/0.1.0"}, {"ChatGPT-Account-Id", "acct"}}));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CodexEngineTest, RefreshesAnExpiringTokenAndKeepsTheOldRefreshToken) {
  // Two minutes left already counts as expiring, while the ten minutes of the test above does not,
  // so the refresh margin lies between the two.
  store("r1", "a1", 2 * 60 * 1000);
  // The reply carries no refresh_token, which is the case where the stored r1 has to survive the
  // save. Its expires_in is in seconds, giving an hour of validity.
  server_.enqueue(ScriptedResponse::text(200, R"({"access_token":"a2","expires_in":3600})"));
  auto built = build();
  ASSERT_EQ(built.index(), 0u) << std::get<1>(built);
  EXPECT_EQ(std::get<0>(built).api_key, "a2");
  // With an empty account id the account header is left out, not sent empty.
  EXPECT_EQ(std::get<0>(built).extra_headers, (Headers{{"originator", "kelvo"}, {"User-Agent", "kelvo/0.1.0"}}));
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.path(), "/oauth/token");
  EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=r1&client_id=" +
                              auth::percent_encode(auth::kClientId));
  const auth::Tokens saved = auth::Store(dir_.path()).load();
  EXPECT_EQ(saved.access, "a2");
  EXPECT_EQ(saved.refresh, "r1");

  // The refreshed token is fresh now: the next round asks nothing.
  ASSERT_EQ(build().index(), 0u);
  // The second build used a new engine, so it can have learned of a2 only from the store.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(CodexEngineTest, ReportsMissingSignInAndRefusedRefreshes) {
  const std::string missing = "codex auth is missing; run `kelvo auth login codex`";
  EXPECT_EQ(std::get<1>(build()), missing);
  // An expired access token with no refresh token cannot be renewed and gives the same message as
  // no sign-in at all.
  store("", "a1", -1000);
  EXPECT_EQ(std::get<1>(build()), missing);

  store("r1", "", 0);
  // The body is trimmed before it joins the message: "  denied \n" becomes "denied" after the
  // status.
  server_.enqueue(ScriptedResponse::text(401, "  denied \n"));
  EXPECT_EQ(std::get<1>(build()), "codex token request failed: 401 Unauthorized denied");
  EXPECT_EQ(auth::Store(dir_.path()).load().refresh, "r1");  // unchanged
}

// Without a token URL of its own the engine refreshes at the sign-in
// service that KELVO_CODEX_AUTH_URL names, as the sign-in itself does.
TEST_F(CodexEngineTest, RefreshesAtTheConfiguredSignInService) {
  // Leaves token_url unset, unlike engine(), so the token address has to come from the environment
  // variable.
  auto built_by_default = [&] {
    CodexEngineOptions options;
    options.auth_dir = dir_.path();
    options.backend_url = server_.base_url() + "/backend-api/codex";
    try {
      return std::string(*runtime_.block_on(CodexOAuthInferenceEngine(options).codex_responses_engine())
                              ->fields()
                              .api_key);
    } catch (const kelvo_base::Error& e) {
      return std::string(e.what());
    }
  };
  store("r1", "a1", 0);
  {
    // The trailing slash must not double up: the path checked below is "/oauth/token".
    kelvo_base::testing::ScopedEnv issuer("KELVO_CODEX_AUTH_URL", server_.base_url() + "/");
    server_.enqueue(ScriptedResponse::text(200, R"({"access_token":"a2","expires_in":3600})"));
    EXPECT_EQ(built_by_default(), "a2");
    ASSERT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(server_.requests()[0].path(), "/oauth/token");
    EXPECT_EQ(auth::Store(dir_.path()).load().access, "a2");
  }
  // The refresh token never goes to a plain-http service off this machine.
  store("r1", "a1", 0);
  // The token stored just above is expired, so a refresh is due. The address is refused before
  // anything is sent, which leaves the count at 1 and a1 in the store.
  kelvo_base::testing::ScopedEnv remote("KELVO_CODEX_AUTH_URL", "http://auth.example.test");
  EXPECT_EQ(built_by_default(),
            "the ChatGPT account service address must use https (plain http only on loopback): "
            "http://auth.example.test");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(auth::Store(dir_.path()).load().access, "a1");
}

TEST_F(CodexEngineTest, ConcurrentRoundsRefreshOnce) {
  store("r1", "a1", 0);
  // Just one token reply is queued for two rounds, so the second round has to take over the first
  // one's result.
  server_.enqueue(ScriptedResponse::text(200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})"));
  CodexOAuthInferenceEngine e = engine();
  // Both tasks are spawned before either is joined; joining the first earlier would run the rounds
  // one after the other and test nothing shared. The closure captures by reference and must
  // outlive its coroutine, which the named local ensures.
  auto both = [&]() -> kelvo_base::Task<std::pair<std::string, std::string>> {
    auto first = kelvo_base::spawn(e.codex_responses_engine());
    auto second = kelvo_base::spawn(e.codex_responses_engine());
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::make_pair(*a->fields().api_key, *b->fields().api_key);
  };
  auto [a, b] = runtime_.block_on(both());
  EXPECT_EQ(a, "a2");
  EXPECT_EQ(b, "a2");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(auth::Store(dir_.path()).load().refresh, "r2");
}

// The engine is taken by reference and must outlive the task. The result keeps text deltas in
// arrival order and drops other events.
kelvo_base::Task<std::vector<std::string>> stream_texts(const CodexOAuthInferenceEngine& engine) {
  kelvo_api::inference_engine::AgentInferenceRequest request;
  request.model.provider = "codex";
  request.model.model = "gpt-5.4";
  request.transcript.push_back(kelvo_api::transcript::UserMessage{"hi", {}});
  auto starting = engine.stream_turn({}, std::move(request));
  auto stream = co_await std::move(starting);
  std::vector<std::string> texts;
  while (true) {
    auto next = stream->next();
    auto event = co_await std::move(next);
    // An empty event marks the end of the stream.
    if (!event) break;
    if (const auto* delta = std::get_if<kelvo_api::inference_events::MessageDelta>(&*event)) texts.push_back(delta->text);
  }
  co_return texts;
}

TEST_F(CodexEngineTest, StreamsTheRoundWithTheAccountsToken) {
  store("r1", "a1", 10 * 60 * 1000, "acct");
  server_.enqueue(kelvo_fake_model_server::responses_text("hello"));
  CodexOAuthInferenceEngine e = engine();
  EXPECT_EQ(runtime_.block_on(stream_texts(e)), (std::vector<std::string>{"hello"}));
  // The token has ten minutes left, so the one request is the model call itself, with no refresh
  // before it.
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.path(), "/backend-api/codex/responses");
  EXPECT_EQ(request.header("authorization"), "Bearer a1");
  EXPECT_EQ(request.header("chatgpt-account-id"), "acct");
  EXPECT_EQ(request.header("originator"), "kelvo");
}

}  // namespace
}  // namespace kelvo_extension_host::codex_provider
