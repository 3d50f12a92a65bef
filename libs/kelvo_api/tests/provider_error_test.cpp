/*
 * Checks how a failed provider call is turned into a ProviderFailure, how secrets are kept out of
 * its text, and how the failure travels as an exception. A status and body go through
 * classify_http_failure, which picks the kind, extracts a provider code and writes a message;
 * scrub_secrets and is_quota_exceeded are also tested on their own. The resulting value is then
 * read back as a retry decision, a cause name, JSON metadata and a debug string. The last tests
 * throw it inside ProviderFailureError and look it up again with find_provider_failure after
 * context or nesting has been added.
 */
#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::provider_error {
namespace {

using K = ProviderFailureKind;
using namespace std::chrono_literals;

// Fixes the provider and API names, so each expected message below starts with "Acme Chat
// Completions error". Without secrets nothing is redacted, which lets the kind and message tables
// compare bodies as sent.
ProviderFailure classify(std::uint16_t status, std::string_view body, const std::vector<std::string>& secrets = {}) {
  return classify_http_failure("Acme", "Chat Completions", status, body, secrets);
}

TEST(ClassifyHttpFailure, KindAndProviderCodeByStatusAndBody) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    K kind;
    std::optional<std::string> code;
  };
  // The code is looked up in the error object first, then its type, then at top level. A code key
  // that is present but not a string still blocks the type:
  // {"code":400,"type":"context_length_exceeded"} gives no provider code, yet the kind is
  // ContextWindowExceeded because the phrase occurs in the body text. Context phrases win over
  // quota phrases. Quota phrases override the default kind on 400, 404, 429 and 499 but not on
  // 403, and 200, 302 and 600 become Protocol.
  const Case cases[] = {
      {"context code", 400, R"({"error":{"code":"context_length_exceeded","message":"x"}})", K::ContextWindowExceeded,
       "context_length_exceeded"},
      {"upper-case code found through the body", 400, R"({"error":{"code":"CONTEXT_LENGTH_EXCEEDED"}})",
       K::ContextWindowExceeded, "CONTEXT_LENGTH_EXCEEDED"},
      {"numeric code hides the type", 400, R"({"error":{"code":400,"type":"context_length_exceeded"}})",
       K::ContextWindowExceeded, std::nullopt},
      {"null code hides the type", 400, R"({"error":{"code":null,"type":"invalid_request_error"}})",
       K::InvalidRequest, std::nullopt},
      {"type when there is no code", 400, R"({"error":{"type":"invalid_request_error","message":"bad"}})",
       K::InvalidRequest, "invalid_request_error"},
      {"top-level code", 400, R"({"code":"prompt_too_long"})", K::ContextWindowExceeded, "prompt_too_long"},
      {"error that is not an object", 400, R"({"error":"boom","code":"exceed_context_size_error"})",
       K::ContextWindowExceeded, "exceed_context_size_error"},
      {"context phrase in plain text", 400, "Prompt is too long: 210000 tokens", K::ContextWindowExceeded,
       std::nullopt},
      {"context beats quota", 400, "maximum context length; insufficient_quota", K::ContextWindowExceeded,
       std::nullopt},
      {"quota code on 400", 400, R"({"error":{"code":"insufficient_quota"}})", K::QuotaExceeded,
       "insufficient_quota"},
      {"plain 400", 400, "bad field", K::InvalidRequest, std::nullopt},
      {"401", 401, "", K::Authentication, std::nullopt},
      {"403 ignores quota", 403, "insufficient_quota", K::Authentication, std::nullopt},
      {"402", 402, "", K::QuotaExceeded, std::nullopt},
      {"413", 413, "", K::RequestTooLarge, std::nullopt},
      {"429 quota phrase in any case", 429, "You EXCEEDED Your Current Quota", K::QuotaExceeded, std::nullopt},
      {"429 billing code", 429, R"({"error":{"type":"billing_hard_limit_reached"}})", K::QuotaExceeded,
       "billing_hard_limit_reached"},
      {"429 plain", 429, R"({"error":{"type":"rate_limit_error"}})", K::RateLimited, "rate_limit_error"},
      {"404", 404, "no such model", K::InvalidRequest, std::nullopt},
      {"404 with credits phrase", 404, "Insufficient credits", K::QuotaExceeded, std::nullopt},
      {"418", 418, "", K::InvalidRequest, std::nullopt},
      {"499 with credit balance", 499, "Your credit balance is too low", K::QuotaExceeded, std::nullopt},
      {"500", 500, "", K::ServerOverloaded, std::nullopt},
      {"599", 599, "", K::ServerOverloaded, std::nullopt},
      {"302", 302, "", K::Protocol, std::nullopt},
      {"200", 200, "", K::Protocol, std::nullopt},
      {"600", 600, "", K::Protocol, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProviderFailure f = classify(c.status, c.body);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.provider_code, c.code) << c.name;
    EXPECT_EQ(f.status, c.status) << c.name;
    // The classifier is given only a status and a body, so ids, the retry deadline and the
    // spent-budget flag must stay unset for the caller to fill in.
    EXPECT_FALSE(f.request_id || f.response_id || f.retry_not_before || f.retry_budget_exhausted) << c.name;
  }
}

TEST(ClassifyHttpFailure, MessageNamesProviderStatusSummaryAndBody) {
  // The leading space and trailing newline of the body are trimmed, while the JSON itself is shown
  // unparsed below the separator.
  EXPECT_EQ(classify(429, " {\"error\":\"slow down\"}\n").message,
            "Acme Chat Completions error 429: rate limited or quota exhausted\n\n--- response body ---\n"
            "{\"error\":\"slow down\"}");
  struct Case {
    std::uint16_t status;
    const char* summary;
  };
  // Summaries are chosen by status and do not follow the kind: 418 and 302 share the generic
  // sentence although the table above classifies them as InvalidRequest and Protocol.
  const Case cases[] = {
      {400, "invalid request, model, or provider configuration"},
      {401, "authentication or permission failed"},
      {403, "authentication or permission failed"},
      {402, "payment required or quota exhausted"},
      {404, "endpoint or model not found"},
      {413, "request payload too large"},
      {500, "provider server error"},
      {503, "provider server error"},
      {418, "provider returned a non-success response"},
      {302, "provider returned a non-success response"},
      {600, "provider returned a non-success response"},
  };
  for (const Case& c : cases) {
    // An empty body gets a placeholder, so the section under the separator is never blank.
    EXPECT_EQ(classify(c.status, "").message, "Acme Chat Completions error " + std::to_string(c.status) + ": " +
                                                  c.summary + "\n\n--- response body ---\n(empty response body)")
        << c.status;
  }
  // U+3000 is a three-byte ideographic space. Trimming has to treat it as whitespace, or this body
  // would count as non-empty and print as an invisible line.
  EXPECT_EQ(classify(503, " \n\t\u3000 ").message,
            "Acme Chat Completions error 503: provider server error\n\n--- response body ---\n(empty response body)");
}

TEST(ClassifyHttpFailure, SecretsLeaveNeitherMessageNorProviderCode) {
  // One secret contains the other and the shorter comes first, so replacing them one by one in
  // list order would find "sk-live-123" and leave the word "Bearer" behind.
  const std::vector<std::string> secrets = {"sk-live-123", "Bearer sk-live-123"};
  const ProviderFailure f =
      classify(401, R"({"error":{"code":"bad key sk-live-123","message":"header was Bearer sk-live-123"}})", secrets);
  EXPECT_EQ(f.kind, K::Authentication);
  EXPECT_EQ(f.message.find("sk-live"), std::string::npos) << f.message;
  // The whole header value collapses into one marker, which shows that the longer secret was
  // matched as a unit.
  EXPECT_NE(f.message.find("header was <redacted>"), std::string::npos) << f.message;
  // The provider code is a separate field taken from the body, so it needs its own scrub; cleaning
  // only the message would leave the key here.
  EXPECT_EQ(f.provider_code, "bad key <redacted>");
}

TEST(ClassifyHttpFailure, InvalidUtf8BodyGivesValidText) {
  // The space after \xfe ends the hex escape; without it the following "e" would be read as
  // another hex digit. Each of the two invalid bytes becomes its own U+FFFD.
  const ProviderFailure f = classify(500, "oops \xff\xfe end");
  EXPECT_NE(f.message.find("oops \uFFFD\uFFFD end"), std::string::npos);
}

TEST(ScrubSecrets, ReplacesEveryOccurrenceAndIgnoresEmptySecrets) {
  // An empty secret matches at every position, so it has to be skipped rather than searched for.
  const std::vector<std::string> secrets = {"", "k3y-k3y-k3y", "abcdefgh"};
  // Outer blanks are trimmed, and two secrets standing directly side by side give two markers:
  // only overlapping matches are merged, not adjacent ones.
  EXPECT_EQ(scrub_secrets("  k3y-k3y-k3y and k3y-k3y-k3y, abcdefghabcdefgh  ", secrets, 4096),
            "<redacted> and <redacted>, <redacted><redacted>");
  EXPECT_EQ(scrub_secrets("nothing here", {}, 4096), "nothing here");
}

TEST(ScrubSecrets, ShortSecretsAreNotPatterns) {
  // Counted in characters: seven of them in eleven bytes are too few.
  struct Case {
    const char* name;
    std::string secret;
    const char* text;
    const char* expected;
  };
  // The limit lies between seven and eight characters: "k7Zq2Xw" stays in the text and "k7Zq2XwP"
  // is replaced. Very short secrets would otherwise blank out parts of ordinary words, such as the
  // k in "check the kit".
  const Case cases[] = {
      {"one character", "k", "check the kit", "check the kit"},
      {"seven characters", "k7Zq2Xw", "key k7Zq2Xw refused", "key k7Zq2Xw refused"},
      {"seven characters of eight bytes", "\u00e9\u00e9\u00e9\u00e9abc", "x \u00e9\u00e9\u00e9\u00e9abc",
       "x \u00e9\u00e9\u00e9\u00e9abc"},
      {"eight characters", "k7Zq2XwP", "key k7Zq2XwP refused", "key <redacted> refused"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> secrets = {c.secret};
    EXPECT_EQ(scrub_secrets(c.text, secrets, 4096), c.expected) << c.name;
    // The expected answer is derived from the row: a secret is a pattern exactly when scrubbing
    // changed the text. This holds is_scrub_pattern and scrub_secrets to the same length rule.
    EXPECT_EQ(is_scrub_pattern(c.secret), std::string_view(c.expected) != c.text) << c.name;
  }
  // Nor in a classified failure's provider code.
  const std::vector<std::string> secrets = {"e"};
  // If "e" were used as a pattern, this code would be broken up by markers and no longer be
  // recognisable.
  EXPECT_EQ(classify(400, R"({"error":{"code":"invalid_request_error"}})", secrets).provider_code,
            "invalid_request_error");
}

// A server may echo a key encoded: base64 on its own or inside a longer
// encoded credential (Basic), URL-safe, or percent-encoded. The encoded
// key's characters are hidden; at most the few a neighbouring byte shares
// are left.
TEST(ScrubSecrets, EncodedFormsOfASecretAreScrubbedToo) {
  // The key has 24 bytes, a multiple of three, so on its own it encodes to 32 base64 characters
  // without padding. It also holds '/', '+', '=' and '?', which percent-encoding rewrites.
  const std::string key = "sk-live/Q9+zX7~wP2=end?x";
  const std::vector<std::string> secrets = {key};
  struct Case {
    const char* name;
    std::string text;
    std::size_t left;  // characters of the encoded text that may stay
  };
  // Base64 turns three bytes into four characters, so the key's neighbours decide what may remain.
  // With "u:" in front, the first group encodes "u:s": two characters belong to the prefix and the
  // third mixes ':' with 's', so three may stay, and the last partial character and the '='
  // padding bring the limit to 5. "abc" and "xyz" each fill a whole group, which gives 4 + 4 = 8.
  const Case cases[] = {
      {"base64", kelvo_base::base64_encode(key), 0},
      {"base64url", kelvo_base::base64url_encode(key), 0},
      {"inside a Basic credential, two bytes before", kelvo_base::base64_encode("u:" + key), 5},
      {"inside, one byte before and after", kelvo_base::base64_encode("u" + key + "!"), 8},
      {"inside, url-safe", kelvo_base::base64url_encode("abc" + key + "xyz"), 8},
      {"percent-encoded", "sk-live%2FQ9%2BzX7~wP2%3Dend%3Fx", 0},
      {"percent-encoded, lower case", "sk-live%2fQ9%2bzX7~wP2%3dend%3fx", 0},
  };
  for (const Case& c : cases) {
    const std::string scrubbed = scrub_secrets("echo " + c.text + " end", secrets, 4096);
    ASSERT_NE(scrubbed.find("<redacted>"), std::string::npos) << c.name << ": " << scrubbed;
    // Subtracts the fixed words and a single marker, leaving the count of encoded characters that
    // survived. A second marker would add ten to that count and exceed every limit in the table.
    const std::size_t kept = scrubbed.size() - std::string("echo ").size() - std::string(" end").size() -
                             std::string("<redacted>").size();
    EXPECT_LE(kept, c.left) << c.name << ": " << scrubbed;
  }
  // Text that merely shares a few characters with the encoded key stays.
  EXPECT_EQ(scrub_secrets("c2stbGl2 sk-live", secrets, 4096), "c2stbGl2 sk-live");
}

TEST(ScrubSecrets, NoPartOfOverlappingSecretsSurvives) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    const char* text;
    const char* expected;
  };
  // Matches that share bytes are merged before replacement: "abcdefgh" and "cdefghijkl" overlap in
  // "abcdefghijkl" and leave one marker. Inserted markers are not searched again, otherwise the
  // secret "redacted" would match inside "<redacted>". A secret is not matched against its own
  // overlap, so nine a's give one marker for the first eight and keep the ninth.
  const Case cases[] = {
      {"shorter secret listed first", {"tok-9876", "Bearer tok-9876"}, "auth Bearer tok-9876 ok", "auth <redacted> ok"},
      {"longer secret listed first", {"Bearer tok-9876", "tok-9876"}, "auth Bearer tok-9876, tok-9876",
       "auth <redacted>, <redacted>"},
      {"secrets sharing bytes", {"cdefghijkl", "abcdefgh"}, "xabcdefghijklx", "x<redacted>x"},
      {"a secret inside the marker text", {"redacted", "secret-redacted"}, "secret-redacted redacted",
       "<redacted> <redacted>"},
      {"one secret without overlap of itself", {"aaaaaaaa"}, "aaaaaaaaa", "<redacted>a"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_secrets(c.text, c.secrets, 4096), c.expected) << c.name;
}

TEST(ScrubSecrets, CutsAtACharacterBoundaryAndCountsTheTrimmedText) {
  // Bytes 4095 and 4096 hold "é": the cut falls inside it and steps back.
  std::string body(4095, 'a');
  body += "\u00e9";
  body += std::string(10000 - body.size(), 'b');
  ASSERT_EQ(body.size(), 10000u);
  // Cutting at 4096 would keep only the first byte of "é", so 4095 bytes stay. The note still
  // reports the full 10000.
  EXPECT_EQ(scrub_secrets(body, {}, 4096), std::string(4095, 'a') + "\u2026(truncated, 10000 bytes total)");

  // N is the trimmed length before secrets were replaced.
  const std::vector<std::string> secrets = {"SECRETSECRET"};
  // Trimming removes the two blanks and the newline, leaving 12 + 30 = 42 bytes, which is the
  // total reported below.
  const std::string text = "  SECRETSECRET" + std::string(30, 'x') + "\n";
  // The limit applies to the scrubbed text: the marker takes 10 of the 20 bytes and ten x's fill
  // the rest. Cutting first could split a secret and leave its beginning unrecognised.
  EXPECT_EQ(scrub_secrets(text, secrets, 20), "<redacted>xxxxxxxxxx\u2026(truncated, 42 bytes total)");
  // A text exactly as long as the limit is not cut and gets no note.
  EXPECT_EQ(scrub_secrets("short", {}, 5), "short");
}

// Codes are compared as received, so "Quota_Exceeded" does not count. Phrases are matched in lower
// case, so the caller has to lower the text first; the mixed-case 429 row above passes only if the
// classifier does that.
TEST(IsQuotaExceeded, CodesAreExactPhrasesAreLowerCase) {
  EXPECT_TRUE(is_quota_exceeded("", std::string("quota_exceeded")));
  EXPECT_FALSE(is_quota_exceeded("", std::string("Quota_Exceeded")));
  EXPECT_TRUE(is_quota_exceeded("billing_hard_limit hit", std::nullopt));
  EXPECT_FALSE(is_quota_exceeded("slow down", std::string("rate_limit")));
}

TEST(ProviderFailureKinds, FirstFourAreRetryableAndEachHasItsCause) {
  // The order of this table matters: the loop expects the first four entries to be retryable and
  // the others not. A new retryable kind belongs before ContextWindowExceeded, and the 4 below has
  // to grow with it.
  const std::pair<K, const char*> kinds[] = {
      {K::Transport, "transport_error"},
      {K::StreamInterrupted, "stream_interrupted"},
      {K::RateLimited, "rate_limit"},
      {K::ServerOverloaded, "server_overloaded"},
      {K::ContextWindowExceeded, "context_window_exceeded"},
      {K::UsageLimit, "usage_limit"},
      {K::QuotaExceeded, "quota_exceeded"},
      {K::Authentication, "authentication"},
      {K::InvalidRequest, "invalid_request"},
      {K::Protocol, "protocol_error"},
      {K::ToolSearchExhausted, "tool_search_exhausted"},
      {K::RequestTooLarge, "request_too_large"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(cause_text(kinds[i].first), kinds[i].second);
    EXPECT_EQ(is_retryable(kinds[i].first), i < 4) << kinds[i].second;
  }
}

TEST(ProviderFailureMetadata, AbsentValuesAreNull) {
  const ProviderFailure f = ProviderFailure::make(K::Protocol, "bad stream");
  EXPECT_EQ(f.message, "bad stream");
  // The comparison is on the serialized text, so key order counts as well. Unset values appear as
  // null instead of being left out, so readers find the same keys for every failure.
  EXPECT_EQ(kelvo_base::to_json_string(f.metadata()),
            R"({"kind":"provider_failure","cause":"protocol_error","providerCode":null,"status":null,)"
            R"("requestId":null,"responseId":null,"retryable":false,"retryBudgetExhausted":false,)"
            R"("retryAfterMs":null})");
}

TEST(ProviderFailureMetadata, SecretLookingProviderCodesAreRedacted) {
  // A code from a provider's own stream event never passed the transport's
  // scrub; ordinary codes stay exactly as received.
  const struct {
    const char* code;
    const char* recorded;
  } cases[] = {
      {"context_length_exceeded", "context_length_exceeded"},
      {"odd  code", "odd  code"},
      {"bad key sk-live-1234", "bad key [redacted]"},
  };
  for (const auto& c : cases) {
    ProviderFailure f = ProviderFailure::make(K::InvalidRequest, "x");
    f.provider_code = c.code;
    // Redaction happens while the metadata is written, and its marker is "[redacted]" rather than
    // the "<redacted>" of scrub_secrets.
    EXPECT_EQ(f.metadata().at("providerCode"), kelvo_base::Json(c.recorded)) << c.code;
    // The failure itself keeps the raw code; only the exported copy is altered.
    EXPECT_EQ(f.provider_code, c.code);
  }
}

TEST(ProviderFailureMetadata, RetryAfterCountsWholeMillisecondsFromNow) {
  // One time point serves both the deadline and the metadata call, so the result does not depend
  // on how long the test runs.
  const auto now = RetryClock::now();
  ProviderFailure f = ProviderFailure::make(K::RateLimited, "slow down");
  f.provider_code = "rate_limit_error";
  f.status = 429;
  f.request_id = "req-1";
  f.response_id = "resp-1";
  f.retry_budget_exhausted = true;
  // The wait is 1500.999 ms and is reported as 1500, because fractions of a millisecond are
  // dropped rather than rounded.
  f.retry_not_before = now + 1500ms + 999us;
  EXPECT_EQ(kelvo_base::to_json_string(f.metadata(now)),
            R"({"kind":"provider_failure","cause":"rate_limit","providerCode":"rate_limit_error","status":429,)"
            R"("requestId":"req-1","responseId":"resp-1","retryable":true,"retryBudgetExhausted":true,)"
            R"("retryAfterMs":1500})");
  // A deadline that has passed gives 0 instead of a negative wait. The call without an argument
  // measures from the current time, which is later still, so it gives 0 too.
  f.retry_not_before = now - 5s;
  EXPECT_EQ(f.metadata(now).at("retryAfterMs"), kelvo_base::Json(0));
  EXPECT_EQ(f.metadata().at("retryAfterMs"), kelvo_base::Json(0));
}

TEST(ProviderFailureDebug, ListsEveryFieldUnderItsName) {
  ProviderFailure f = ProviderFailure::make(K::RateLimited, "slow \"down\"");
  f.status = 429;
  f.request_id = "req-1";
  // Strings are quoted with inner quotes escaped, and optional fields print as Some(...) or None,
  // so an unset field cannot be mistaken for an empty one.
  EXPECT_EQ(f.debug_string(),
            "ProviderFailure { kind: RateLimited, message: \"slow \\\"down\\\"\", provider_code: None, "
            "status: Some(429), request_id: Some(\"req-1\"), response_id: None, retry_not_before: None, "
            "retry_budget_exhausted: false }");
}

ProviderFailure sample_failure() {
  ProviderFailure f = ProviderFailure::make(K::ServerOverloaded, "Acme error 503");
  f.status = 503;
  return f;
}

TEST(ProviderFailureError, FoundAgainThroughContextAndNesting) {
  const ProviderFailure expected = sample_failure();

  // Simplest path: the exception is caught by its base class, what() is the failure's message, and
  // the lookup returns a pointer to the stored failure.
  try {
    throw ProviderFailureError(expected);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Acme error 503");
    ASSERT_NE(find_provider_failure(e), nullptr);
    EXPECT_EQ(*find_provider_failure(e), expected);
  }

  // Context added in place keeps the type; the failure keeps its message.
  std::exception_ptr carried;
  try {
    kelvo_base::with_context("while streaming turn t1", [&] {
      try {
        throw ProviderFailureError(expected);
      } catch (kelvo_base::Error& e) {
        // Context is added to the exception object in flight, and the bare throw passes on that
        // same object. Writing "throw e;" would copy only the kelvo_base::Error part and lose the
        // failure.
        e.context("sending request");
        throw;
      }
    });
  } catch (const kelvo_base::Error& e) {
    // The chain lists the outermost context first and the original message last, while the
    // failure's own message stays free of context.
    EXPECT_EQ(e.format_chain(), "while streaming turn t1: sending request: Acme error 503");
    ASSERT_NE(find_provider_failure(e), nullptr);
    EXPECT_EQ(find_provider_failure(e)->message, "Acme error 503");
    // Keeps the exception alive after the handler ends, so the lookups below still have an object
    // to point into.
    carried = std::current_exception();
  }
  ASSERT_NE(find_provider_failure(carried), nullptr);
  EXPECT_EQ(*find_provider_failure(carried), expected);

  // Nested inside another exception, to any depth.
  try {
    try {
      try {
        throw ProviderFailureError(expected);
      } catch (...) {
        // throw_with_nested stores the exception being handled inside the new one. The outer types
        // know nothing of provider failures, so the lookup has to follow the nested links, here
        // two levels down.
        std::throw_with_nested(kelvo_base::Error("round failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("turn failed"));
    }
  } catch (const std::exception& e) {
    ASSERT_NE(find_provider_failure(e), nullptr);
    EXPECT_EQ(*find_provider_failure(e), expected);
  }
}

TEST(ProviderFailureError, OtherErrorsCarryNone) {
  EXPECT_EQ(find_provider_failure(kelvo_base::Error("plain")), nullptr);
  // A null exception_ptr must not be rethrown, so the lookup has to test for it first. The int in
  // the next check is no std::exception at all and must also give null rather than escape.
  EXPECT_EQ(find_provider_failure(std::exception_ptr()), nullptr);
  EXPECT_EQ(find_provider_failure(std::make_exception_ptr(42)), nullptr);
  // A fresh Error made from the text loses the failure: callers must rethrow.
  try {
    throw ProviderFailureError(sample_failure());
  } catch (const kelvo_base::Error& e) {
    // Copying through the base reference builds a plain Error, so the derived part that holds the
    // failure is sliced off.
    EXPECT_EQ(find_provider_failure(kelvo_base::Error(e)), nullptr);
  }
}

}  // namespace
}  // namespace kelvo_api::provider_error
