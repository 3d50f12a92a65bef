/*
 * Pins the JSON form of the reliability records and the arithmetic and text rules that go with
 * them. Samples are read into a record and written back, or are read expecting an exact refusal
 * message, so key order, omitted keys and message wording are all part of the contract checked
 * here. The later tests call the retry policy, the delay calculation, the retry metadata and the
 * redaction directly with literal inputs. The tests share no mutable state and may run in any
 * order.
 */
#include "kelvo_api/reliability.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::reliability {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Compares the rewritten text with the sample itself, so a sample has to be in the writer's own
// form: keys in table order, no white space, and no optional key that the writer would leave out.
// A record that reads correctly but writes its keys in another order fails here.
template <class T>
void expect_round_trip(std::string_view text, const char* name) {
  EXPECT_EQ(to_json_string(from_json_text<T>(text)), text) << name;
}

// Leaves out the tool, provider and model keys, so the bare round trip also proves that absent
// ones are omitted when written and do not come back as null.
constexpr const char* kContext = R"({"threadId":"th1","turnId":"tu1"})";

TEST(ReliabilityRecords, RoundTripInTableOrder) {
  expect_round_trip<ReliabilityContext>(kContext, "bare context");
  expect_round_trip<ReliabilityContext>(
      R"({"threadId":"th1","turnId":"tu1","toolId":"call_1","toolName":"shell","provider":"openai","model":"gpt-5.5"})",
      "full context");
  // The fraction in the timestamp has to survive as .25, neither dropped nor padded. The context
  // also carries a tool name without a tool id, so the two are independent.
  expect_round_trip<ReliabilityFailureRecorded>(
      R"({"context":{"threadId":"th1","turnId":"tu1","toolName":"shell"},"errorClass":"invalid_arguments",)"
      R"("details":{"message":"missing path","redacted":false},"timestamp":"2024-05-01T10:00:00.25Z"})",
      "failure");
  expect_round_trip<ReliabilityRetryRecorded>(
      R"({"context":{"threadId":"th1","turnId":"tu1"},"errorClass":"provider_error","decision":"retry",)"
      R"("attempt":1,"maxAttempts":3,"delayMs":1000,"details":{"message":"status_503","redacted":true},)"
      R"("timestamp":"2024-05-01T10:00:00Z"})",
      "retry with delay");
  // Without a next attempt there is no delayMs. It must stay absent after the round trip, since a
  // 0 or null would change the text.
  expect_round_trip<ReliabilityRetryRecorded>(
      R"({"context":{"threadId":"th1","turnId":"tu1"},"errorClass":"timeout","decision":"exhausted",)"
      R"("attempt":3,"maxAttempts":3,"details":{"message":"gave up","redacted":false},)"
      R"("timestamp":"2024-05-01T10:00:00Z"})",
      "retry without delay");
  expect_round_trip<ReliabilityLimitRecorded>(
      R"({"context":{"threadId":"th1","turnId":"tu1"},"errorClass":"unknown","limitKind":"model_calls_per_turn",)"
      R"("decision":"request_continuation","current":50,"limit":50,"details":{"message":"limit","redacted":false},)"
      R"("timestamp":"2024-05-01T10:00:00Z"})",
      "limit");
  expect_round_trip<ReliabilityMetricRecorded>(
      R"({"context":{"threadId":"th1","turnId":"tu1"},"metric":"tool_latency_ms","value":12.5,)"
      R"("errorClass":"user_aborted","timestamp":"2024-05-01T10:00:00Z"})",
      "metric with class");
  // A whole number in a floating-point field keeps its decimal point: 2.0 is written as 2.0, not
  // as 2. The missing errorClass is likewise not written as null.
  expect_round_trip<ReliabilityMetricRecorded>(
      R"({"context":{"threadId":"th1","turnId":"tu1"},"metric":"retries","value":2.0,)"
      R"("timestamp":"2024-05-01T10:00:00Z"})",
      "metric without class");
}

TEST(ReliabilityRecords, ReaderDefaultsAndRefusals) {
  const ReliabilityDetails details = from_json_text<ReliabilityDetails>(R"({"message":"m"})");
  EXPECT_EQ(details, (ReliabilityDetails{"m", false}));

  // Any offset is accepted, and unknown keys are skipped.
  const auto failure = from_json_text<ReliabilityFailureRecorded>(
      R"({"context":{"threadId":"a","turnId":"b"},"errorClass":"timeout","details":{"message":"m"},)"
      R"("timestamp":"2024-05-01T12:00:00+02:00","extra":1})");
  // Noon at two hours ahead of UTC is 10:00 UTC. The comparison is by instant because the two
  // texts carry different offsets.
  EXPECT_TRUE(same_instant(failure.timestamp, kelvo_base::parse_rfc3339("2024-05-01T10:00:00Z")));

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The errors are computed while this table is built, so every read has happened before the first
  // comparison. Messages are matched whole, including the list of accepted names in order, which
  // means that adding or reordering a variant of these enumerations changes the expected text
  // here.
  const Case cases[] = {
      {"details without message", read_error<ReliabilityDetails>(R"({"redacted":true})"), "missing field `message`"},
      {"context without turn", read_error<ReliabilityContext>(R"({"threadId":"a"})"), "missing field `turnId`"},
      {"retry without attempt",
       read_error<ReliabilityRetryRecorded>(
           R"({"context":{"threadId":"a","turnId":"b"},"errorClass":"timeout","decision":"retry","maxAttempts":3,)"
           R"("details":{"message":"m"},"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `attempt`"},
      {"capitalised decision",
       read_error<ReliabilityRetryRecorded>(
           R"({"context":{"threadId":"a","turnId":"b"},"errorClass":"timeout","decision":"Retry","attempt":1,)"
           R"("maxAttempts":3,"details":{"message":"m"},"timestamp":"2024-05-01T10:00:00Z"})"),
       "unknown variant `Retry`, expected one of `retry`, `do_not_retry`, `exhausted`"},
      {"unknown error class",
       read_error<ReliabilityFailureRecorded>(
           R"({"context":{"threadId":"a","turnId":"b"},"errorClass":"fatal","details":{"message":"m"},)"
           R"("timestamp":"2024-05-01T10:00:00Z"})"),
       "unknown variant `fatal`, expected one of `invalid_arguments`, `unexpected_environment`, `provider_error`, "
       "`timeout`, `policy_denied`, `user_aborted`, `verifier_failed`, `unknown`"},
      {"unknown limit decision",
       read_error<ReliabilityLimitRecorded>(
           R"({"context":{"threadId":"a","turnId":"b"},"errorClass":"unknown","limitKind":"provider_attempts",)"
           R"("decision":"stop","current":1,"limit":1,"details":{"message":"m"},"timestamp":"2024-05-01T10:00:00Z"})"),
       "unknown variant `stop`, expected one of `continue`, `stop_turn`, `request_continuation`"},
      {"key given twice", read_error<ReliabilityDetails>(R"({"message":"a","message":"b"})"),
       "duplicate field `message`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(ReliabilityRequestPolicy, DefaultAndEmptyStatusListForms) {
  ReliabilityRequestPolicy policy;
  const std::string written = to_json_string(policy);
  EXPECT_EQ(written,
            R"({"providerRetryMaxAttempts":3,"providerRetryInitialBackoffMs":1000,"providerRetryBackoffFactor":2,)"
            R"("retryEmptyProviderBody":true,"providerRetryStatusCodes":[429,500,502,503,504]})");
  EXPECT_EQ(from_json_text<ReliabilityRequestPolicy>(written), policy);
  EXPECT_TRUE(policy.is_retry_status(503));
  EXPECT_FALSE(policy.is_retry_status(501));

  // An empty list is left out and reads back empty: no status is retried.
  policy.provider_retry_status_codes.clear();
  // The default is true, so false is the value that shows the flag is really read back. A reader
  // that ignored the key would restore true and fail the equality below.
  policy.retry_empty_provider_body = false;
  const std::string without_codes = to_json_string(policy);
  EXPECT_EQ(without_codes,
            R"({"providerRetryMaxAttempts":3,"providerRetryInitialBackoffMs":1000,"providerRetryBackoffFactor":2,)"
            R"("retryEmptyProviderBody":false})");
  // A missing status list means an empty list, not the five default codes. That is why the text
  // compared with the default policy further down has to spell the codes out while it can leave
  // out the numbers and the flag.
  const auto reread = from_json_text<ReliabilityRequestPolicy>(without_codes);
  EXPECT_EQ(reread, policy);
  EXPECT_FALSE(reread.is_retry_status(429));

  // Missing numbers and flags take their defaults.
  EXPECT_EQ(from_json_text<ReliabilityRequestPolicy>(R"({"providerRetryStatusCodes":[429,500,502,503,504]})"),
            ReliabilityRequestPolicy{});
  // Only the structure is accepted; a policy given by name as a bare string is refused.
  EXPECT_EQ(read_error<ReliabilityRequestPolicy>(R"("default")"),
            "invalid type: string \"default\", expected struct ReliabilityRequestPolicy");
  EXPECT_EQ(read_error<ReliabilityRequestPolicy>(R"({"providerRetryMaxAttempts":-1})"),
            "invalid value: integer `-1`, expected u32");

  // A limit of zero still allows one attempt. The field itself keeps its 0; the lift to 1 happens
  // in max_attempts(), so callers that count attempts should go through it.
  ReliabilityRequestPolicy zero;
  zero.provider_retry_max_attempts = 0;
  EXPECT_EQ(zero.max_attempts(), 1u);
}

// The delay is the initial backoff times the factor raised to (attempt - 1), held at the largest
// 64-bit value instead of wrapping. With the defaults, attempt 3 gives 1000 * 2 * 2 = 4000.
// Attempt 0 is treated like attempt 1, and factor 0 like factor 1.
TEST(ProviderRetryDelay, GrowsByTheFactorAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto policy = [](std::uint64_t initial, std::uint32_t factor) {
    ReliabilityRequestPolicy p;
    p.provider_retry_initial_backoff_ms = initial;
    p.provider_retry_backoff_factor = factor;
    return p;
  };
  struct Case {
    const char* name;
    ReliabilityRequestPolicy policy;
    std::uint32_t attempt;
    std::uint64_t expected;
  };
  // The limits are reached in different steps. For 10 at attempt 40 the power 10^39 alone is too
  // large; for kMax / 2 with factor 3 the power fits and the product does not. An initial backoff
  // of 0 stays 0 even though the power saturates, and 2^63 at attempt 64 is the last power of two
  // that fits.
  const Case cases[] = {
      {"attempt 0", ReliabilityRequestPolicy{}, 0, 1000},
      {"attempt 1", ReliabilityRequestPolicy{}, 1, 1000},
      {"attempt 2", ReliabilityRequestPolicy{}, 2, 2000},
      {"attempt 3", ReliabilityRequestPolicy{}, 3, 4000},
      {"factor 0 counts as 1", policy(700, 0), 9, 700},
      {"factor 1", policy(700, 1), 4'000'000'000u, 700},
      {"initial 0", policy(0, 10), 40, 0},
      {"power saturates", policy(1000, 10), 40, kMax},
      {"product saturates", policy(kMax / 2, 3), 2, kMax},
      {"just below saturation", policy(1, 2), 64, std::uint64_t{1} << 63},
      {"huge attempt", ReliabilityRequestPolicy{}, std::numeric_limits<std::uint32_t>::max(), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(provider_retry_delay_ms(c.policy, c.attempt), c.expected) << c.name;
}

TEST(ProviderRetryMetadata, DescribesOneAttempt) {
  EXPECT_EQ(provider_retry_status_cause(503), "status_503");
  EXPECT_EQ(provider_retry_status_cause(0), "status_0");
  // The delay is derived from the attempt and the policy, not passed in: attempt 2 with the
  // defaults gives 1000 * 2 = 2000. The cause is carried over as given.
  EXPECT_EQ(kelvo_base::to_json_string(provider_retry_metadata(2, "transport_error", ReliabilityRequestPolicy{})),
            R"({"kind":"reliability_retry_attempt","errorClass":"provider_error","decision":"retry",)"
            R"("attempt":2,"delayMs":2000,"cause":"transport_error"})");
}

// Text is split at white space, Unicode spaces included, and judged word by word; the resulting
// words are joined with single spaces. A word that matches is replaced whole, which is why a URL
// with a token parameter disappears entirely and not just its value. Matching ignores case, as the
// SK- and APIKEY rows show.
TEST(RedactSecretLikeText, ReplacesSecretWordsAndCollapsesWhiteSpace) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Some words also take what follows them. Bearer redacts the next word, if there is one. An
  // authorization header redacts the next word too, and one more when that word is a scheme such
  // as Basic, Bearer or token. With the credential directly after the header, or the scheme glued
  // to it, only two words go and "rejected" stays.
  const Case cases[] = {
      {"ordinary words stay", "Connection reset by peer", "Connection reset by peer"},
      {"key prefix", "used SK-proj-abc123 here", "used [redacted] here"},
      {"token parameter in a URL", "GET https://x.test/v1?a=1&token=abc failed",
       "GET [redacted] failed"},
      {"api key parameters", "api_key=1 APIKEY=2 api-key=3", "[redacted] [redacted] api-key=3"},
      {"bearer and its credential", "header Bearer abc.def rejected", "header [redacted] [redacted] rejected"},
      {"bearer word at the end", "scheme bearer", "scheme [redacted]"},
      {"authorization header with bearer", "Authorization: Bearer abc rejected",
       "[redacted] [redacted] [redacted] rejected"},
      {"authorization header with basic", "authorization: Basic dXNlcjpwYXNz= rejected",
       "[redacted] [redacted] [redacted] rejected"},
      {"authorization header with token scheme", "Authorization: token ghp_abcdef now",
       "[redacted] [redacted] [redacted] now"},
      {"credential right after the header", "Authorization: dXNlcjpwYXNz= rejected",
       "[redacted] [redacted] rejected"},
      {"scheme glued to the header", "Authorization:Basic dXNlcjpw rejected", "[redacted] [redacted] rejected"},
      {"white space collapses", "first\n\n   \tsecond", "first second"},
      {"unicode white space splits", "a\u3000b\u00a0c\u2028d", "a b c d"},
      {"only white space", " \n\t ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret_like_text(c.text), c.expected) << c.name;
}

TEST(ReliabilityDetails, MakeRedactedFlagsTheMessage) {
  EXPECT_EQ(ReliabilityDetails::make_redacted("bad  token=xyz\n"), (ReliabilityDetails{"bad [redacted]", true}));
  // The flag says that the message went through redaction, not that anything was found: "ok" is
  // unchanged and still marked true.
  EXPECT_EQ(to_json_string(ReliabilityDetails::make_redacted("ok")), R"({"message":"ok","redacted":true})");
}

}  // namespace
}  // namespace kelvo_api::reliability
