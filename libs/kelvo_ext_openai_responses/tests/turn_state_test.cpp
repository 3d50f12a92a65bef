/*
 * Checks the hash function, the making of turn state keys and the store behind them, and then how
 * the sender uses that store across scripted answers. The store is reached through free functions
 * and keeps its entries between calls, so the tests use different keys to stay apart. The sender
 * tests run requests in a fixed order, since each scripted answer decides what the next request
 * carries, and compare the headers the server received at the end.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

using namespace kelvo_ext_openai_responses;

TEST(SipHash, ReferenceVectors) {
  // The reference SipHash-2-4 vectors (key 00..0f): the same rounds serve 1-3.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The arguments 2 and 4 are the round counts. The key bytes 00 to 07 read as a little-endian
  // word give 0x0706050403020100, which is k0.
  EXPECT_EQ(siphash(k0, k1, 2, 4, ""), 0x726fdb47dd0e0e31ULL);
  // The message is the bytes 00 to 0e. It is built byte by byte because it begins with a zero
  // byte, and its 15 bytes are one full 8-byte word and a tail of 7.
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen.push_back(c);
  EXPECT_EQ(siphash(k0, k1, 2, 4, fifteen), 0xa129ca6149be45e5ULL);
}

TEST(TurnState, KeysAndTheCache) {
  // Trailing slashes of the URL and blanks around the token do not count, so both spellings share
  // one stored state.
  auto a = codex_turn_state_key("https://chatgpt.com/backend-api/codex//", {}, " tok ", "conv");
  auto b = codex_turn_state_key("https://chatgpt.com/backend-api/codex", {}, "tok", "conv");
  EXPECT_EQ(a, b);
  // The key must not show the token in plain text.
  EXPECT_EQ(a.find("tok"), std::string::npos);
  // With an account header the token no longer matters: "tok" and "other" give the same key. The
  // header's name matches in any letter case and its value is trimmed.
  auto by_account = codex_turn_state_key("u", {{"ChatGPT-Account-Id", " acct "}}, "tok", "c");
  EXPECT_EQ(by_account, codex_turn_state_key("u", {{"chatgpt-account-id", "acct"}}, "other", "c"));

  // A blank state is not stored, and a real one is stored trimmed.
  record_codex_turn_state("k1", "  ");
  EXPECT_FALSE(get_codex_turn_state("k1"));
  record_codex_turn_state("k1", " s1 ");
  EXPECT_EQ(get_codex_turn_state("k1"), "s1");
  // Together with k1 this makes 301 keys, so losing k1 shows that the store holds at most 300
  // entries.
  for (int i = 0; i < 300; ++i) record_codex_turn_state("filler" + std::to_string(i), "x");
  EXPECT_FALSE(get_codex_turn_state("k1"));  // evicted as the oldest
  EXPECT_TRUE(get_codex_turn_state("filler299"));
  clear_codex_turn_state("filler299");
  EXPECT_FALSE(get_codex_turn_state("filler299"));
}

// Success and failure both become text. The response of a successful send is dropped unread, since
// these tests look at headers only.
kelvo_base::Task<std::string> send_once(ResponsesSendRequest request) {
  try {
    auto sent = co_await send_responses_endpoint_inner(std::move(request));
    co_return std::string("ok");
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

// A request to the fake server whose turn state is kept under `key`.
ResponsesSendRequest request_to(const kelvo_fake_model_server::FakeModelServer& server, std::string key) {
  ResponsesSendRequest request;
  request.base_url = server.base_url();
  request.api_key = "k";
  request.body = kelvo_base::Json{{"model", "m"}};
  request.turn_state_key = std::move(key);
  return request;
}

TEST(TurnState, TheSenderSendsRecordsAndClears) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeModelServer server;
  ResponsesSendRequest request = request_to(server, "sender-test-key");
  request.policy = kelvo_api::reliability::ReliabilityRequestPolicy{};
  // With a single attempt, each of the three sends below uses up exactly one scripted answer.
  request.policy->provider_retry_max_attempts = 1;
  server.enqueue(kelvo_fake_model_server::responses_text("a").header("x-codex-turn-state", "state-1"));
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::text(400, "{}"));
  server.enqueue(kelvo_fake_model_server::responses_text("c"));
  EXPECT_EQ(runtime.block_on(send_once(request)), "ok");
  EXPECT_EQ(get_codex_turn_state("sender-test-key"), "state-1");
  // The 400 answer clears the stored state, so the third request goes out without one, and its
  // answer brings no new one.
  EXPECT_NE(runtime.block_on(send_once(request)), "ok");
  EXPECT_FALSE(get_codex_turn_state("sender-test-key"));
  EXPECT_EQ(runtime.block_on(send_once(request)), "ok");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].header("x-codex-turn-state"));
  EXPECT_EQ(requests[1].header("x-codex-turn-state"), "state-1");
  EXPECT_FALSE(requests[2].header("x-codex-turn-state"));
}

TEST(TurnState, ARetryAfterAnErrorSendsNoStateAndCallerHeadersWin) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeModelServer server;
  ResponsesSendRequest request = request_to(server, "retry-test-key");
  // The pause between attempts returns at once, so the retry costs the test no real time.
  request.sleep = [](std::chrono::milliseconds) -> kelvo_base::Task<void> { co_return; };
  record_codex_turn_state("retry-test-key", "stored");
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::text(503, "{}"));
  server.enqueue(kelvo_fake_model_server::responses_text("a"));
  // This one call uses up both answers. The 503 drops the state that the first attempt sent, and
  // the second attempt goes without.
  EXPECT_EQ(runtime.block_on(send_once(request)), "ok");

  // A header of the caller's own, in any letter case, is sent instead, and an error keeps the store.
  record_codex_turn_state("retry-test-key", "stored");
  request.extra_headers = {{"X-Codex-Turn-State", "callers"}};
  request.policy = kelvo_api::reliability::ReliabilityRequestPolicy{};
  request.policy->provider_retry_max_attempts = 1;
  server.enqueue(kelvo_fake_model_server::ScriptedResponse::text(400, "{}"));
  EXPECT_NE(runtime.block_on(send_once(request)), "ok");
  EXPECT_EQ(get_codex_turn_state("retry-test-key"), "stored");

  auto requests = server.requests();
  // Two requests come from the retried first call and one from the second.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("x-codex-turn-state"), "stored");
  EXPECT_FALSE(requests[1].header("x-codex-turn-state")) << "dropped after the error answer";
  EXPECT_EQ(requests[2].header("x-codex-turn-state"), "callers");
}

}  // namespace
