/*
 * Checks the pure helpers around a request: reading and wording a Retry-After wait, counting
 * calendar days, finding a request id, applying credentials, choosing a proxy and reading a
 * timeout from the environment. Most tests walk a table of inputs and expected results, with the
 * input streamed into the failure message where a row could be hard to find. No network is used:
 * the clock readings and the proxy variables are passed in, and only the timeout test touches the
 * real environment.
 */
#include <gtest/gtest.h>

#include "kelvo_http_kit/proxy.hpp"
#include "kelvo_http_kit/request_options.hpp"

#include "kelvo_base/testing/scratch.hpp"

namespace {

using kelvo_http_kit::HttpAuth;
using kelvo_http_kit::HttpHeaders;
using kelvo_http_kit::RetryAfter;
using namespace std::chrono_literals;

// 2020-01-01T00:00:00Z.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1577836800));
// An arbitrary steady-clock reading taken as the same instant as kWall. HTTP dates are measured
// against the wall clock, while the moment to retry is expected on the steady clock, so both are
// passed in and the results stay fixed.
const auto kMono = std::chrono::steady_clock::time_point(std::chrono::hours(1));

// Each accepted form comes down to a delay from kWall: 00:01:40 on 1 January 2020 gives 100 s. A
// date already past gives 0 rather than a failure, so nullopt is left for text that cannot be read
// or is out of range.
TEST(RetryAfter, ReadsDeltaSecondsAndTheThreeHttpDateForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> delay;
  };
  const Case cases[] = {
      {"120", 120},
      {"  120  ", 120},
      {"0", 0},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // IMF-fixdate
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},  // in the past
      {"Wed, 21 Oct 2015 07:28:00 gmt", 0},
      {"Wed, 21 oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT extra", std::nullopt},
      {"Wed, 01 Jan 2020 00:01:40 GMT", 100},
      {"Wed, 01 Jan 2020 00:00:60 GMT", 60},  // a leap second is accepted
      {"Wed, 01 Jan 2020 24:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 00:60:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 00:00:61 GMT", std::nullopt},
      {"Wed, 00 Jan 2020 00:00:00 GMT", std::nullopt},
      {"Wed, 32 Jan 2020 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 1969 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 00::00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 00:01:40 UTC", std::nullopt},
      // RFC 850: a two-digit year more than 50 years ahead is from the century before
      {"Wednesday, 01-Jan-20 00:01:40 GMT", 100},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 18263 * 86400},  // 2070, just 50 years ahead
      {"Friday, 01-Jan-71 00:00:00 GMT", 0},                // 1971, as 2071 is more than 50 ahead
      {"Wednesday, 01-Jan-2020 00:01:40 GMT", 100},
      {"Wednesday, 01-jan-20 00:01:40 GMT", std::nullopt},
      {"Wednesday, 01-Jan-20 00:01:40", std::nullopt},
      {"Wednesday, 01-Jan-201 00:01:40 GMT", std::nullopt},
      {"Wednesday, 01-Jan 00:01:40 GMT", std::nullopt},
      {"Wednesday, 32-Jan-20 00:01:40 GMT", std::nullopt},
      // asctime
      {"Wed Jan  1 00:01:40 2020", 100},
      {"Sun Nov  6 08:49:37 1994", 0},
      {"Wed Jan 01 00:00:10 2020", 10},
      {"Xyz Jan  1 00:01:40 2020", std::nullopt},
      {"Wed Jan  1 00:01:40 20", std::nullopt},
      {"Wed Jan  1 00:01:40 2020 GMT", std::nullopt},
      {"Wed Jan  1 25:01:40 2020", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = RetryAfter::parse_at(c.text, kWall, kMono);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(parsed.has_value(), c.delay.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->delay.count(), *c.delay) << c.text;
    ASSERT_TRUE(parsed->retry_at) << c.text;
    // The retry moment is built from the steady reading plus the delay, also when the header gave
    // a wall-clock date.
    EXPECT_EQ(*parsed->retry_at, kMono + parsed->delay) << c.text;
  }
}

TEST(RetryAfter, HeaderMustBeVisibleText) {
  HttpHeaders headers;
  EXPECT_FALSE(RetryAfter::from_headers(headers));
  headers.add("Retry-After", "7");
  // With the header present twice, the first value added is used: 7 s, not 9 s.
  headers.add("retry-after", "9");
  EXPECT_EQ(RetryAfter::from_headers(headers)->delay, 7s);
  HttpHeaders binary;
  // The byte 0x80 is not visible ASCII, so the whole value is refused and the leading digit is not
  // salvaged.
  binary.add("retry-after", "7\x80");
  EXPECT_FALSE(RetryAfter::from_headers(binary));
}

// A wait not taken is told in the largest unit that reads as a whole
// number, with the seconds the provider gave.
TEST(RetryAfter, ARefusedWaitIsToldInWordsAndSeconds) {
  // A larger unit is used here only from two up: 86400 s is told as 24 hours and 3600 s as 60
  // minutes, while 7200 s becomes 2 hours. 90 s is no whole number of minutes and stays in
  // seconds. A negative delay is told as 0 in both places.
  const struct {
    std::chrono::seconds delay;
    const char* told;
  } cases[] = {
      {86400s, "; the provider asked to wait 24 hours (Retry-After: 86400 s) before trying again"},
      {1s, "; the provider asked to wait 1 second (Retry-After: 1 s) before trying again"},
      {90s, "; the provider asked to wait 90 seconds (Retry-After: 90 s) before trying again"},
      {3600s, "; the provider asked to wait 60 minutes (Retry-After: 3600 s) before trying again"},
      {7200s, "; the provider asked to wait 2 hours (Retry-After: 7200 s) before trying again"},
      {10 * 86400s, "; the provider asked to wait 10 days (Retry-After: 864000 s) before trying again"},
      {-5s, "; the provider asked to wait 0 seconds (Retry-After: 0 s) before trying again"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo_http_kit::retry_after_refused_note(c.delay), c.told);
}

TEST(DaysFromCivil, CountsFromTheEpochAndRollsOver) {
  EXPECT_EQ(kelvo_http_kit::days_from_civil(1970, 1, 1), 0);
  // Thirty years of 365 days plus 7 leap days make 10957, and the 31 days of January and 29 of
  // February 2000 bring it to 11017.
  EXPECT_EQ(kelvo_http_kit::days_from_civil(2000, 3, 1), 11017);
  // February 2030 has 28 days, so day 31 runs 3 days into March instead of being refused.
  EXPECT_EQ(kelvo_http_kit::days_from_civil(2030, 2, 31), kelvo_http_kit::days_from_civil(2030, 3, 3));
  // Dates before the epoch give no value rather than a negative count.
  EXPECT_FALSE(kelvo_http_kit::days_from_civil(1969, 12, 31));
}

TEST(RequestId, FirstNonEmptyKnownHeader) {
  HttpHeaders headers;
  // A value of blanks counts as empty, so the search goes on to the next known header, whose value
  // comes back trimmed.
  headers.add("x-request-id", "   ");
  headers.add("request-id", " r2 ");
  EXPECT_EQ(kelvo_http_kit::extract_request_id(headers), "r2");
  HttpHeaders amazon;
  amazon.add("X-Amzn-RequestId", "aws-1");
  EXPECT_EQ(kelvo_http_kit::extract_request_id(amazon), "aws-1");
  EXPECT_FALSE(kelvo_http_kit::extract_request_id(HttpHeaders{}));
}

TEST(HttpAuth, AppliesEachVariantAndListsItsSecret) {
  kelvo_http_kit::HttpRequest request;
  request.url = "https://api.example/v1/models?x=1";
  HttpAuth::bearer("tok").apply(request);
  HttpAuth::header("x-api-key", "key").apply(request);
  // The URL already has a query, so the pair is joined with & and not ?. The value is
  // form-encoded: the space becomes + and the & becomes %26, which keeps it from starting another
  // parameter.
  HttpAuth::query("key", "a b&c").apply(request);
  HttpAuth::none().apply(request);
  // Only the bearer and header variants add a header; the query variant changes the URL, and
  // none() leaves the request as it was.
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers.entries()[0], (kelvo_http_kit::HttpHeader{"authorization", "Bearer tok", true}));
  EXPECT_EQ(request.headers.entries()[1], (kelvo_http_kit::HttpHeader{"x-api-key", "key", true}));
  EXPECT_EQ(request.url, "https://api.example/v1/models?x=1&key=a+b%26c");

  kelvo_http_kit::HttpRequestOptions options;
  // An empty credential is left out of the collected secrets, while an empty entry in
  // options.secrets is passed through. A credential that has a value comes first, ahead of the
  // listed ones.
  options.auth = HttpAuth::bearer("");
  options.secrets = {"s1", ""};
  EXPECT_EQ(options.collect_secrets(), (std::vector<std::string>{"s1", ""}));
  options.auth = HttpAuth::query("key", "qv");
  EXPECT_EQ(options.collect_secrets(), (std::vector<std::string>{"qv", "s1", ""}));
}

TEST(Proxy, NoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* host;
    std::uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "api.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"Example.COM", "api.example.com", 443, true},
      {"example.com:8080", "example.com", 443, false},
      {"example.com:8080", "example.com", 8080, true},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"192.168.1.5, other", "192.168.1.5", 80, true},
      {"", "example.com", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_http_kit::no_proxy_matches(c.no_proxy, c.host, c.port), c.exempt) << c.no_proxy << " " << c.host;
  }
}

TEST(Proxy, ChoosesByScheme) {
  // Mixes upper and lower case variable names, and gives one proxy with a scheme and one without;
  // both must yield an endpoint.
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://secure:3128"}, {"http_proxy", "plain:8080"}, {"NO_PROXY", "internal"}};
  // The lookup is a callback, so the test supplies its own variables and leaves those of the
  // process alone.
  auto settings = kelvo_http_kit::ProxySettings::from_env([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(settings.proxy_for("https", "api.example", 443), (kelvo_http_kit::ProxyEndpoint{"secure", 3128, {}}));
  EXPECT_EQ(settings.proxy_for("http", "api.example", 80), (kelvo_http_kit::ProxyEndpoint{"plain", 8080, {}}));
  EXPECT_FALSE(settings.proxy_for("https", "internal", 443));
  // Loopback hosts go direct although NO_PROXY names only "internal".
  EXPECT_FALSE(settings.proxy_for("http", "127.0.0.1", 80));
  EXPECT_FALSE(settings.proxy_for("http", "localhost", 80));
  EXPECT_FALSE(kelvo_http_kit::parse_proxy_url("socks5://proxy:1080"));
}

// The text must be digits throughout with at most a leading plus: blanks around it, a sign alone
// or a fraction give the fallback, and so does zero. The upper limit comes from nanoseconds:
// 9223372036854 ms times 10^6 still fits a signed 64-bit count, and one millisecond more does not.
TEST(TimeoutFromEnv, TakesPositiveDecimalMillisecondsElseTheFallback) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {std::nullopt, 60s},
      {"1500", 1500ms},
      {"+1500", 1500ms},
      {"0", 60s},
      {"", 60s},
      {"+", 60s},
      {" 1500", 60s},
      {"1500 ", 60s},
      {"-5", 60s},
      {"1.5", 60s},
      {"abc", 60s},
      {"9223372036854", std::chrono::milliseconds(9223372036854)},  // the largest a nanosecond duration holds
      {"9223372036855", 60s},
      {"99999999999999999999", 60s},  // past 64 bits
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row sets the variable afresh; nullopt stands for an
    // unset variable.
    kelvo_base::testing::ScopedEnv env("KELVO_TEST_TIMEOUT_MS", c.value);
    EXPECT_EQ(kelvo_http_kit::timeout_from_env("KELVO_TEST_TIMEOUT_MS", 60s), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
