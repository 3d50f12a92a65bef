// Classified model-provider failures.
//
// Every engine and the runtime answer the same three questions about a
// failed provider call: what kind of failure it was, whether a retry is worth
// it, and what may be shown or recorded without leaking credentials. HTTP
// transports turn a non-success response into a `ProviderFailure` with
// `classify_http_failure`; engines build their own with `ProviderFailure::make`.
//
// A failure travels up as a `ProviderFailureError` (a kelvo_base::Error), and
// whoever decides on a retry or describes the failure in an event finds it
// again with `find_provider_failure`:
//
//   try {
//     co_await send(request);
//   } catch (const std::exception& e) {
//     if (const ProviderFailure* f = find_provider_failure(e); f && f->is_retryable()) { ... }
//     throw;
//   }
//
// Adding context keeps the failure findable as long as the exception itself
// is rethrown (`e.context("..."); throw;`, kelvo_base::rethrow_with_context,
// kelvo_base::with_context) or nested (std::throw_with_nested). Beware
// `throw std::move(e.context(...))` on an `Error&`: it throws a copy of the
// static type and drops the failure.
//
// Everything here is a pure function of its arguments except the `metadata()`
// overload that reads the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::provider_error {

// The order is fixed: the first four kinds are the retryable ones.
enum class ProviderFailureKind : std::uint8_t {
  Transport,              // not sent or not answered (connection, TLS, I/O)
  StreamInterrupted,      // the stream ended before its completion event
  RateLimited,            // 429 without signs of an exhausted quota
  ServerOverloaded,       // 5xx
  ContextWindowExceeded,  // the prompt does not fit the model's window
  UsageLimit,             // a plan or account usage limit (never classified from HTTP)
  QuotaExceeded,          // 402, or quota / billing / credit signs in a 4xx body
  Authentication,         // 401, 403
  InvalidRequest,         // 400 and unnamed 4xx
  Protocol,               // a status outside 400-599, or a broken stream
  ToolSearchExhausted,    // the client-side tool-search continuation limit was used up
  RequestTooLarge,        // 413
};

// The text that stands for the kind in `ProviderFailure::metadata`
// ("transport_error", "rate_limit", ...).
std::string_view cause_text(ProviderFailureKind kind) noexcept;
// The enumerator's own name ("RateLimited"), for debug output.
std::string_view variant_name(ProviderFailureKind kind) noexcept;
bool is_retryable(ProviderFailureKind kind) noexcept;

using RetryClock = std::chrono::steady_clock;

struct ProviderFailure {
  ProviderFailureKind kind = ProviderFailureKind::Transport;
  // The display text. Anything quoted from a response body has been scrubbed.
  std::string message;
  std::optional<std::string> provider_code;  // the provider's error code or type
  std::optional<std::uint16_t> status;       // HTTP status
  std::optional<std::string> request_id;     // from the response headers
  std::optional<std::string> response_id;
  std::optional<RetryClock::time_point> retry_not_before;  // from Retry-After
  // The failure would have been retried, but the attempts were used up.
  bool retry_budget_exhausted = false;

  // A failure of `kind` with `message` and nothing else set.
  static ProviderFailure make(ProviderFailureKind kind, std::string message);

  bool is_retryable() const noexcept { return provider_error::is_retryable(kind); }

  // The form under which the failure is attached to runtime events:
  // {"kind":"provider_failure","cause":...,"providerCode":...,"status":...,
  //  "requestId":...,"responseId":...,"retryable":...,"retryBudgetExhausted":...,
  //  "retryAfterMs":...}; absent values are null. "retryAfterMs" counts whole
  // milliseconds from `now` (0 once the moment has passed).
  kelvo_base::Json metadata() const;
  kelvo_base::Json metadata(RetryClock::time_point now) const;

  // "ProviderFailure { kind: RateLimited, message: \"...\", provider_code: None, ... }".
  std::string debug_string() const;

  friend bool operator==(const ProviderFailure&, const ProviderFailure&) = default;
};

// Prints debug_string() (GoogleTest uses it for failure messages).
std::ostream& operator<<(std::ostream& out, const ProviderFailure& failure);

// The exception that carries a ProviderFailure. what() starts as the
// failure's message; context added later goes on top as with any Error.
class ProviderFailureError : public kelvo_base::Error {
 public:
  explicit ProviderFailureError(ProviderFailure failure);

  const ProviderFailure& failure() const noexcept { return *failure_; }

 private:
  // Shared so that copying the exception never throws.
  std::shared_ptr<const ProviderFailure> failure_;
};

// The failure carried by `error`, or by an exception nested inside it
// (std::nested_exception, followed to any depth); nullptr when there is none.
// The pointer lives as long as the exception object.
const ProviderFailure* find_provider_failure(const std::exception& error) noexcept;
const ProviderFailure* find_provider_failure(const std::exception_ptr& error) noexcept;

// Classifies a non-success HTTP response. `provider_label` and `api_label`
// name the provider and the API surface in the message ("Acme" "Chat
// Completions"); `secrets` are the request's credentials and sensitive header
// values, none of which appears in the result. Never fails.
ProviderFailure classify_http_failure(std::string_view provider_label, std::string_view api_label,
                                      std::uint16_t status, std::string_view body,
                                      std::span<const std::string> secrets);

// Secrets shorter than this many characters are not searched for: a
// one-letter key would turn every such letter of a message into a marker.
// They are kept out of output by never being printed, not by the scrub.
inline constexpr std::size_t kMinScrubSecretChars = 8;
// Whether `secret` is long enough to be scrubbed (see kMinScrubSecretChars).
bool is_scrub_pattern(std::string_view secret) noexcept;

// `text` trimmed, with every occurrence of each secret that is a scrub
// pattern replaced by "<redacted>", cut to at most `limit_bytes` bytes at a
// character boundary;
// a cut text ends in "…(truncated, N bytes total)" with N the trimmed length.
// Occurrences of different secrets that overlap (a secret inside a longer
// one) become a single marker, so no part of the longer secret survives.
std::string scrub_secrets(std::string_view text, std::span<const std::string> secrets, std::size_t limit_bytes);

// Whether a response says the account's quota, billing limit or credits are
// exhausted. `lower_body` is the body with ASCII letters lower-cased.
bool is_quota_exceeded(std::string_view lower_body, const std::optional<std::string>& provider_code);

}  // namespace kelvo_api::provider_error
