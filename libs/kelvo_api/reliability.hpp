// The turn engine's account of what went wrong in a turn, and the retry
// policy of provider requests.
//
// The records are the payloads of the "reliability.failure", ".retry",
// ".limit" and ".metric" events (camelCase keys). `ReliabilityRequestPolicy`
// travels in the runtime hints of an inference request; provider transports
// apply it with `provider_retry_delay_ms` and record each retry with
// `provider_retry_metadata`. Free text that goes into the account first
// passes through `redact_secret_like_text`, whose marker is "[redacted]" (not
// the "<redacted>" of provider error bodies).
//
// Everything here is a plain value or a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::reliability {

enum class ReliabilityErrorClass : std::uint8_t {
  InvalidArguments,
  UnexpectedEnvironment,
  ProviderError,
  Timeout,
  PolicyDenied,
  UserAborted,
  VerifierFailed,
  Unknown,
};
constexpr auto json_enum(kelvo_base::JsonTag<ReliabilityErrorClass>) {
  using E = ReliabilityErrorClass;
  return kelvo_base::enum_names<E>("ReliabilityErrorClass", {{E::InvalidArguments, "invalid_arguments"},
                                                             {E::UnexpectedEnvironment, "unexpected_environment"},
                                                             {E::ProviderError, "provider_error"},
                                                             {E::Timeout, "timeout"},
                                                             {E::PolicyDenied, "policy_denied"},
                                                             {E::UserAborted, "user_aborted"},
                                                             {E::VerifierFailed, "verifier_failed"},
                                                             {E::Unknown, "unknown"}});
}

enum class ReliabilityRetryDecision : std::uint8_t { Retry, DoNotRetry, Exhausted };
constexpr auto json_enum(kelvo_base::JsonTag<ReliabilityRetryDecision>) {
  using E = ReliabilityRetryDecision;
  return kelvo_base::enum_names<E>("ReliabilityRetryDecision",
                                   {{E::Retry, "retry"}, {E::DoNotRetry, "do_not_retry"}, {E::Exhausted, "exhausted"}});
}

enum class ReliabilityLimitKind : std::uint8_t {
  ConsecutiveToolFailures,
  ToolFailuresPerTurn,
  ModelCallsPerTurn,
  ProviderAttempts,
};
constexpr auto json_enum(kelvo_base::JsonTag<ReliabilityLimitKind>) {
  using E = ReliabilityLimitKind;
  return kelvo_base::enum_names<E>("ReliabilityLimitKind", {{E::ConsecutiveToolFailures, "consecutive_tool_failures"},
                                                            {E::ToolFailuresPerTurn, "tool_failures_per_turn"},
                                                            {E::ModelCallsPerTurn, "model_calls_per_turn"},
                                                            {E::ProviderAttempts, "provider_attempts"}});
}

enum class ReliabilityLimitDecision : std::uint8_t { Continue, StopTurn, RequestContinuation };
constexpr auto json_enum(kelvo_base::JsonTag<ReliabilityLimitDecision>) {
  using E = ReliabilityLimitDecision;
  return kelvo_base::enum_names<E>(
      "ReliabilityLimitDecision",
      {{E::Continue, "continue"}, {E::StopTurn, "stop_turn"}, {E::RequestContinuation, "request_continuation"}});
}

// A human-readable description of a failure.
struct ReliabilityDetails {
  std::string message;
  bool redacted = false;  // the message went through redact_secret_like_text

  // Details whose message is redact_secret_like_text(text), flagged redacted.
  static ReliabilityDetails make_redacted(std::string text);

  friend bool operator==(const ReliabilityDetails&, const ReliabilityDetails&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityDetails>) {
  using kelvo_base::field;
  using T = ReliabilityDetails;
  return kelvo_base::record<T>("ReliabilityDetails", field("message", &T::message),
                               field("redacted", &T::redacted).with_default());
}

// Where a failure happened.
struct ReliabilityContext {
  std::string thread_id;
  std::string turn_id;
  std::optional<std::string> tool_id;  // the tool call's id
  std::optional<std::string> tool_name;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  friend bool operator==(const ReliabilityContext&, const ReliabilityContext&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityContext>) {
  using kelvo_base::field;
  using T = ReliabilityContext;
  return kelvo_base::record<T>("ReliabilityContext", field("threadId", &T::thread_id), field("turnId", &T::turn_id),
                               field("toolId", &T::tool_id).skip_if_absent(),
                               field("toolName", &T::tool_name).skip_if_absent(),
                               field("provider", &T::provider).skip_if_absent(),
                               field("model", &T::model).skip_if_absent());
}

// Payload of "reliability.failure".
struct ReliabilityFailureRecorded {
  ReliabilityContext context;
  ReliabilityErrorClass error_class = ReliabilityErrorClass::Unknown;
  ReliabilityDetails details;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReliabilityFailureRecorded&, const ReliabilityFailureRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityFailureRecorded>) {
  using kelvo_base::field;
  using T = ReliabilityFailureRecorded;
  return kelvo_base::record<T>("ReliabilityFailureRecorded", field("context", &T::context),
                               field("errorClass", &T::error_class), field("details", &T::details),
                               field("timestamp", &T::timestamp));
}

// Payload of "reliability.retry".
struct ReliabilityRetryRecorded {
  ReliabilityContext context;
  ReliabilityErrorClass error_class = ReliabilityErrorClass::Unknown;
  ReliabilityRetryDecision decision = ReliabilityRetryDecision::Retry;
  std::uint32_t attempt = 0;  // the attempt that failed, from 1
  std::uint32_t max_attempts = 0;
  std::optional<std::uint64_t> delay_ms;  // until the next attempt
  ReliabilityDetails details;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReliabilityRetryRecorded&, const ReliabilityRetryRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityRetryRecorded>) {
  using kelvo_base::field;
  using T = ReliabilityRetryRecorded;
  return kelvo_base::record<T>("ReliabilityRetryRecorded", field("context", &T::context),
                               field("errorClass", &T::error_class), field("decision", &T::decision),
                               field("attempt", &T::attempt), field("maxAttempts", &T::max_attempts),
                               field("delayMs", &T::delay_ms).skip_if_absent(), field("details", &T::details),
                               field("timestamp", &T::timestamp));
}

// Payload of "reliability.limit": a limit was reached and what was decided.
struct ReliabilityLimitRecorded {
  ReliabilityContext context;
  ReliabilityErrorClass error_class = ReliabilityErrorClass::Unknown;
  ReliabilityLimitKind limit_kind = ReliabilityLimitKind::ConsecutiveToolFailures;
  ReliabilityLimitDecision decision = ReliabilityLimitDecision::Continue;
  std::uint32_t current = 0;  // the count reached
  std::uint32_t limit = 0;    // the configured limit
  ReliabilityDetails details;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReliabilityLimitRecorded&, const ReliabilityLimitRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityLimitRecorded>) {
  using kelvo_base::field;
  using T = ReliabilityLimitRecorded;
  return kelvo_base::record<T>("ReliabilityLimitRecorded", field("context", &T::context),
                               field("errorClass", &T::error_class), field("limitKind", &T::limit_kind),
                               field("decision", &T::decision), field("current", &T::current),
                               field("limit", &T::limit), field("details", &T::details),
                               field("timestamp", &T::timestamp));
}

// Payload of "reliability.metric": one named measurement.
struct ReliabilityMetricRecorded {
  ReliabilityContext context;
  std::string metric;
  double value = 0.0;
  std::optional<ReliabilityErrorClass> error_class;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReliabilityMetricRecorded&, const ReliabilityMetricRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityMetricRecorded>) {
  using kelvo_base::field;
  using T = ReliabilityMetricRecorded;
  return kelvo_base::record<T>("ReliabilityMetricRecorded", field("context", &T::context),
                               field("metric", &T::metric), field("value", &T::value),
                               field("errorClass", &T::error_class).skip_if_absent(),
                               field("timestamp", &T::timestamp));
}

// The retry policy of provider HTTP requests. A default-constructed policy is
// the default policy.
//
// JSON: every key is written except "providerRetryStatusCodes", which is
// left out when the list is empty. Reading (the runtime hints carry the
// policy as JSON) gives a missing number or flag its default and a missing
// status list the empty list, so that what was written reads back the same.
struct ReliabilityRequestPolicy {
  std::uint32_t provider_retry_max_attempts = 3;  // including the first; 0 counts as 1
  std::uint64_t provider_retry_initial_backoff_ms = 1000;
  std::uint32_t provider_retry_backoff_factor = 2;  // 0 counts as 1
  // Whether a stream that ends without any content may be retried (cause
  // "empty_provider_body").
  bool retry_empty_provider_body = true;
  std::vector<std::uint16_t> provider_retry_status_codes = {429, 500, 502, 503, 504};

  // The number of attempts, the first included: at least 1.
  std::uint32_t max_attempts() const noexcept {
    return provider_retry_max_attempts == 0 ? 1 : provider_retry_max_attempts;
  }
  bool is_retry_status(std::uint16_t status) const noexcept;

  friend bool operator==(const ReliabilityRequestPolicy&, const ReliabilityRequestPolicy&) = default;
};
kelvo_base::Json json_write(const ReliabilityRequestPolicy& policy);
ReliabilityRequestPolicy json_read(kelvo_base::JsonTag<ReliabilityRequestPolicy>, const kelvo_base::Json& json);
std::string json_expecting(kelvo_base::JsonTag<ReliabilityRequestPolicy>);

// The wait after failed attempt `attempt` (counted from 1; 0 is taken as 1):
// the initial backoff times factor^(attempt - 1), saturating at the largest
// 64-bit value. Default policy: 1000, 2000, 4000 ms after attempts 1, 2, 3.
std::uint64_t provider_retry_delay_ms(const ReliabilityRequestPolicy& policy, std::uint32_t attempt) noexcept;

// "status_503".
std::string provider_retry_status_cause(std::uint16_t status);

// The metadata of one retry: {"kind":"reliability_retry_attempt",
// "errorClass":"provider_error","decision":"retry","attempt":n,"delayMs":d,
// "cause":cause}. Causes: the status causes, "transport_error",
// "transport_timeout", "response_headers_timeout", "empty_provider_body".
kelvo_base::Json provider_retry_metadata(std::uint32_t attempt, std::string_view cause,
                                         const ReliabilityRequestPolicy& policy);

// `text` with every secret-looking word replaced by "[redacted]" and the
// words joined by single spaces (white space runs collapse; blank text
// becomes empty). Secret-looking (ASCII case ignored): a word beginning with
// "sk-", "bearer" or "authorization:", or containing "api_key=", "apikey=" or
// "token="; a word right after a "bearer…" or "authorization:…" word carries
// the credential and goes too, and so does the word after an Authorization
// header's scheme word ("Authorization: Basic <credential>").
std::string redact_secret_like_text(std::string_view text);

}  // namespace kelvo_api::reliability
