// The POST with its single retry, against the loopback fake server; the
// retry's wait goes through a recording sleeper instead of the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"
#include "kelvo_web_search/http.hpp"

namespace {

using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace http = kelvo_web_search::http;

// Each test scripts the server's answers in order, calls post() and then checks the returned text,
// the recorded waits and the requests the server saw. The server, the waits and the last error
// live as long as the fixture, so within one test the counts add up over several posts.
class WebSearchHttp : public ::testing::Test {
 protected:
  http::WebSearchHttpClient client() {
    http::WebSearchHttpClient::Options options;
    options.client = kelvo_fake_model_server::direct_client();
    // The sleeper records the requested wait and finishes at once, which lets a test check a
    // two-second wait without spending it. It locks because the coroutine may run on one of the
    // runtime's worker threads while the test thread reads the list. There is no suspension
    // inside, so the lock is never held across one.
    options.sleeper = [this](std::chrono::steady_clock::duration d) -> kelvo_base::Task<void> {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      co_return;
    };
    return http::WebSearchHttpClient(http::HttpRequestConfig{"kelvo-test/1", std::chrono::seconds(10), 1},
                                     std::move(options));
  }

  // The parsed answer, or the error's display text.
  std::string post(std::string_view path = "/search") {
    // A new client is built for each post, and block_on keeps this frame, and with it the client
    // and headers, alive until the request has finished.
    http::WebSearchHttpClient c = client();
    kelvo_http_kit::HttpHeaders headers;
    headers.add("x-project-id", "proj");
    try {
      Json body = runtime_.block_on(c.post_json_with_auth(server_.base_url() + std::string(path), headers,
                                                          Json{{"query", "q"}},
                                                          kelvo_http_kit::HttpAuth::bearer("sk-secret")));
      return kelvo_base::to_json_string(body);
    } catch (const http::RedactedHttpError& error) {
      // Kept so that tests can look at the status, details and headers behind the text. A later
      // success doesn't clear it, so it describes the latest failure, not necessarily the latest
      // post.
      last_error_ = error;
      return error.what();
    }
  }

  std::vector<std::chrono::milliseconds> waits() {
    // Returns a copy made under the lock, so callers can compare it freely.
    std::lock_guard lock(mutex_);
    return waits_;
  }

  FakeModelServer server_;
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  std::optional<http::RedactedHttpError> last_error_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(WebSearchHttp, SendsOneJsonPostWithItsHeaders) {
  server_.enqueue(ScriptedResponse::text(200, R"({"ok":true})"));
  EXPECT_EQ(post(), R"({"ok":true})");
  auto requests = server_.requests();
  // Exactly one request also shows that a success isn't repeated.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/search");
  EXPECT_EQ(requests[0].header("user-agent"), "kelvo-test/1");
  EXPECT_EQ(requests[0].header("x-project-id"), "proj");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(requests[0].body, R"({"query":"q"})");
}

TEST_F(WebSearchHttp, RateLimitWaitsAtMostTwoSecondsThenRetriesOnce) {
  server_.enqueue(ScriptedResponse::text(429, "{}").header("Retry-After", "30"));
  server_.enqueue(ScriptedResponse::text(200, R"({"n":2})"));
  EXPECT_EQ(post(), R"({"n":2})");
  // The server asks for 30 seconds, but the recorded wait is the 2000 ms cap.
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(WebSearchHttp, RetryRulesByStatus) {
  // A 503 without Retry-After is retried at once.
  server_.enqueue(ScriptedResponse::text(503, ""));
  // Answers are consumed in order, so each case must queue as many as it uses, or a leftover would
  // answer the next case.
  server_.enqueue(ScriptedResponse::text(200, R"({"n":1})"));
  EXPECT_EQ(post(), R"({"n":1})");
  // Empty means the sleeper wasn't called at all, not that it was called with zero.
  EXPECT_TRUE(waits().empty());

  // A 400 is not retried; its body's message is the error's.
  server_.enqueue(ScriptedResponse::text(400, R"({"error":{"message":"bad query","code":"q"}})"));
  EXPECT_EQ(post(), "web search HTTP error 400: bad query");
  // Two requests from the 503 case plus one here; a retry would have made it four.
  EXPECT_EQ(server_.request_count(), 3u);
  ASSERT_TRUE(last_error_);
  EXPECT_EQ(last_error_->details(), (http::DecodedProviderError{"bad query", "q"}));

  // A second 429 is the error returned; its headers are redacted.
  server_.enqueue(ScriptedResponse::text(429, "slow down").header("Retry-After", "1"));
  server_.enqueue(ScriptedResponse::text(429, "").header("Retry-After", "1").header("Set-Cookie", "s=1"));
  // The first answer's body, "slow down", is absent from the text: the error is built from the
  // second answer, whose empty body leaves the reason phrase.
  EXPECT_EQ(post(), "web search HTTP error 429: Too Many Requests");
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_EQ(last_error_->retry_after(), http::RetryAfterValue::of_seconds(1));
  // Starts false, so a missing cookie header fails the test just as an unredacted one does. Both
  // spellings are accepted for the name.
  bool redacted = false;
  for (const auto& [name, value] : last_error_->headers()) {
    if (name == "Set-Cookie" || name == "set-cookie") redacted = value == "[redacted]";
  }
  EXPECT_TRUE(redacted);

  // An empty 502 body gives the reason phrase.
  server_.enqueue(ScriptedResponse::text(502, ""));
  server_.enqueue(ScriptedResponse::text(502, ""));
  EXPECT_EQ(post(), "web search HTTP error 502: Bad Gateway");
}

TEST_F(WebSearchHttp, TransportFailuresNeverShowRequestSecrets) {
  server_.enqueue(ScriptedResponse::text(200, "not json"));
  std::string text = post();
  // Finding the prefix at position 0 checks only how the text starts, leaving the rest of the
  // decoder's message open.
  EXPECT_EQ(text.rfind("web search HTTP transport error: error decoding response body", 0), 0u) << text;
  ASSERT_TRUE(last_error_);
  // A 200 whose body isn't JSON is reported as a transport error and carries no status.
  EXPECT_FALSE(last_error_->status());

  ScriptedResponse reset;
  reset.reset_before_headers = true;
  // Queued twice because the failed first attempt may be repeated, and the repeat must meet the
  // same reset.
  server_.enqueue(reset);
  server_.enqueue(reset);
  text = post();
  EXPECT_EQ(text.rfind("web search HTTP transport error: ", 0), 0u) << text;
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  // With no response received, the error holds the request's headers as passed in. The bearer
  // credential was given separately and isn't among them.
  EXPECT_EQ(last_error_->headers(), (http::RedactedHeaders{{"x-project-id", "proj"}}));
}

TEST(WebSearchHttpClient, RefusesAUserAgentThatIsNoHeaderValue) {
  // The check happens in the constructor, before any request exists. A newline is refused, while a
  // tab is accepted inside the value.
  EXPECT_THROW(http::WebSearchHttpClient(http::HttpRequestConfig{"bad\nagent", std::chrono::seconds(1), 1}),
               kelvo_http_kit::HttpError);
  EXPECT_NO_THROW(http::WebSearchHttpClient(http::HttpRequestConfig{"tab\tok", std::chrono::seconds(1), 1}));
}

}  // namespace
