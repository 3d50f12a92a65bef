/*
 * Drives the Responses sender and its event stream against a scripted fake server, and checks how
 * failures are classified, how often a request goes out and when a failure is marked as having
 * used up its retries. The sender tests build a request whose sleep just counts, run it through a
 * wrapper that turns a thrown failure into an Outcome, and then look at the outcome and the
 * server's request count. The last test runs a whole engine turn on a body that is cut short, so
 * the failure arises while the stream is read, after the send has succeeded.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_openai_responses;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using Outcome = kelvo_fake_model_server::TurnOutcome;
using namespace std::chrono_literals;

// Retry records reach `events` only when the send succeeds, since a thrown failure leaves no
// result to read them from. An exception that carries no provider failure fills just `error`, so
// tests assert `failure` first and print `error` beside it.
kelvo_base::Task<Outcome> send_once(ResponsesSendRequest request) {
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

// The sleep keeps a reference to `waits`, so the caller's counter must outlive the request and the
// coroutine that runs it.
ResponsesSendRequest send_to(std::string base_url, std::size_t& waits) {
  ResponsesSendRequest send;
  send.base_url = std::move(base_url);
  send.api_key = "k";
  send.body = Json{{"model", "m"}};
  send.header_timeout = 100ms;
  send.idle_timeout = 100ms;
  send.client = kelvo_fake_model_server::impatient_client();
  send.sleep = [&waits](std::chrono::milliseconds) -> kelvo_base::Task<void> {
    ++waits;
    co_return;
  };
  return send;
}

// Every attempt meets the same failure: the sender stops after the policy's
// three attempts and marks the failure, so that the turn engine does not
// run the whole loop again.
TEST(ResponsesRetries, EachFailureKindIsSentThreeTimesThenMarkedExhausted) {
  using kelvo_fake_model_server::SendTarget;
  const auto send = [](SendTarget target) -> kelvo_base::Task<Outcome> {
    std::size_t unused = 0;
    // The counting sleep is replaced two lines further on, so `unused` only satisfies the
    // signature.
    ResponsesSendRequest request = send_to(std::move(target.base_url), unused);
    request.client = std::move(target.client);
    request.sleep = std::move(target.sleep);
    auto sending = send_once(std::move(request));
    co_return co_await std::move(sending);
  };
  EXPECT_EQ(kelvo_fake_model_server::check_three_sends_then_exhausted(kelvo_fake_model_server::send_failure_cases(), send),
            std::vector<std::string>{});
}

// A wait the sender refuses (past the one-minute cap or the turn's
// deadline) ends the request at once, marked so that nothing above waits
// for it. Dates count in all three HTTP forms.
TEST(ResponsesRetries, RefusedWaitsFailAtOnceMarkedExhausted) {
  struct Case {
    const char* name;
    const char* retry_after;
    std::optional<std::chrono::seconds> deadline;
  };
  // The first three waits are longer than the sender's 60-second cap. The last, 30 seconds, passes
  // the cap but not the 10 seconds left, so it reaches the separate deadline check.
  const Case cases[] = {
      {"a day in seconds", "86400", std::nullopt},
      {"an IMF-fixdate far ahead", "Fri, 31 Dec 2100 23:59:59 GMT", std::nullopt},
      {"an asctime date far ahead", "Fri Dec 31 23:59:59 2100", std::nullopt},
      {"past the turn's deadline", "30", 10s},
  };
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  for (const auto& c : cases) {
    FakeModelServer server;
    server.enqueue(ScriptedResponse::text(429, "{}").header("retry-after", c.retry_after));
    std::size_t waits = 0;
    auto send = send_to(server.base_url(), waits);
    send.deadline_remaining = c.deadline;
    auto out = runtime.block_on(send_once(std::move(send)));
    ASSERT_TRUE(out.failure) << c.name << ": " << out.error;
    EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::RateLimited) << c.name;
    EXPECT_TRUE(out.failure->retry_budget_exhausted) << c.name;
    // One request and no pause together show that the refusal comes before the sender sleeps or
    // goes round its loop again.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
    EXPECT_EQ(waits, 0u) << c.name;
  }
}

TEST(ResponsesRetries, StreamRetryAfterReadsEveryDateForm) {
  // A date in the past must give a deadline of about now, not one in the past. The clock is read
  // before and after the call, and the result has to lie between the two readings.
  auto before = std::chrono::steady_clock::now();
  for (const char* past : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto deadline = retry_after_deadline(past);
    ASSERT_TRUE(deadline) << past;
    EXPECT_GE(*deadline, before) << past;
    EXPECT_LE(*deadline, std::chrono::steady_clock::now()) << past;
  }
  // Text that is no complete date gives no deadline at all, which differs from a deadline of now.
  EXPECT_FALSE(retry_after_deadline("Sunday 06 November"));
}

TEST(ResponsesStreamDiagnostics, AReadErrorWithoutRequestIdSaysUnavailable) {
  auto cut = kelvo_fake_model_server::responses_text("partial");
  // One byte of the body is left before the reset, so the answer's headers arrive and the failure
  // belongs to the stream reader, not to the sender's retry loop.
  cut.body.resize(1);
  cut.then_reset();
  FakeModelServer server;
  server.enqueue(cut);
  auto engine = OpenAiResponsesEngine::new_with_config("sk-test", "openai", server.base_url() + "/v1/");
  AgentInferenceRequest request;
  request.model.provider = "openai";
  request.model.model = "gpt-5";
  request.transcript.push_back(kelvo_api::transcript::UserMessage{"say hi", {}});
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  auto out = runtime.block_on(kelvo_fake_model_server::run_turn(engine, request));
  ASSERT_TRUE(out.failure) << out.error;
  EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
  // The word body is what http_error_kind gives for an I/O error and for a cut body alike.
  EXPECT_TRUE(out.failure->message.starts_with("Responses stream read failed: kind=body; idle_timeout_ms="))
      << out.failure->message;
  EXPECT_NE(out.failure->message.find("; provider_request_id=unavailable; cause="), std::string::npos)
      << out.failure->message;
}

}  // namespace
