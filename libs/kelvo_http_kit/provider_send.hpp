// Sending one provider request with the retry policy: transport failures and
// retryable statuses are retried with backoff (honouring Retry-After up to a
// cap), every retry is recorded for the event stream, and a final failure is
// a classified ProviderFailure whose text holds no secret.
//
//   ProviderRequest request{.url = url, .body = body};
//   request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
//   auto sent = co_await send_provider_request(shared_http_client(), request, options);
//   // sent.response is a 2xx response; sent.retry_records go out first as ProviderMetadata
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_http_kit {

struct ProviderRequest {
  std::string method = "POST";
  std::string url;
  // Sent before the authentication and the options' headers.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the same bytes on every attempt
  std::vector<BodySpan> body_spans;  // placed in `body` as HttpRequest's are
};

struct ProviderSendSettings {
  // Waits between attempts; tests pass one that does not sleep.
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
  // A Retry-After longer than this fails the request instead of waiting.
  std::chrono::seconds max_retry_after{60};
  // Time left before the turn's deadline; no wait reaches past it.
  std::optional<std::chrono::seconds> deadline_remaining;
  // The longest silence while an error answer's body is read (the body then
  // reads as empty); none waits as long as the connection stays up.
  std::optional<std::chrono::milliseconds> body_idle_timeout;
};

struct ProviderSendResult {
  HttpResponse response;
  std::vector<kelvo_base::Json> retry_records;  // provider_retry_metadata, in attempt order
};

// Throws kelvo_api::provider_error::ProviderFailureError. A retryable failure
// that this loop gives up on (its attempts used up, or a Retry-After past
// `max_retry_after` or a wait past the deadline refused) is marked
// retry_budget_exhausted, so that no caller runs the loop again.
kelvo_base::Task<ProviderSendResult> send_provider_request(std::shared_ptr<HttpClient> client, ProviderRequest request,
                                                           HttpRequestOptions options,
                                                           ProviderSendSettings settings = {});

// The send loop of engines whose failures read "{provider} error {status}
// {reason}: {body}" (Gemini, Bedrock): transport failures and retryable
// statuses are retried with backoff (Retry-After is not read), each retry
// recorded in `records`. `attempts` counts across calls, so that a later
// resend of the same turn continues the same budget. An InvalidRequest
// transport error (a request that cannot be sent) fails at once. A failure
// after the last attempt is marked retry_budget_exhausted, whatever its kind.
// Both references must outlive the call. Throws ProviderFailureError.
struct StatusRetrySend {
  std::string provider;
  std::string operation;
  std::vector<std::string> secrets;
  kelvo_api::reliability::ReliabilityRequestPolicy policy;
  std::function<HttpRequest()> make;  // one attempt's request, built (and signed) afresh
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
  std::string fallback_message;  // when no attempt could be made
  // As ProviderSendSettings::body_idle_timeout.
  std::optional<std::chrono::milliseconds> body_idle_timeout;
};
kelvo_base::Task<HttpResponse> send_with_status_retries(std::shared_ptr<HttpClient> client, StatusRetrySend send,
                                                        std::uint32_t& attempts, std::vector<kelvo_base::Json>& records);

// provider_retry_delay_ms as a duration, held below 2^40 ms so that it
// neither overflows nor turns negative.
std::chrono::milliseconds provider_backoff(const kelvo_api::reliability::ReliabilityRequestPolicy& policy,
                                           std::uint32_t attempt) noexcept;

// `error` with its provider failure marked as having used up its retries
// (what() and the context chain kept), so that no caller retries it again;
// an error without a provider failure comes back unchanged.
std::exception_ptr mark_retries_exhausted(std::exception_ptr error);

// One request whose whole answer is read: its status, headers and body (a
// body that breaks off reads as empty). A transport failure throws
// kelvo_base::Error "<failure_prefix><error>".
struct FetchedText {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  bool is_success() const noexcept { return status >= 200 && status <= 299; }
};
kelvo_base::Task<FetchedText> fetch_text(std::shared_ptr<HttpClient> client, HttpRequest request, std::size_t limit,
                                         std::string failure_prefix, HttpSendOptions send_options = {});

// Request bodies run to tens of kilobytes and are written afresh for every
// request: the buffer of a body sent by send_provider_request is kept for the
// next body, whose pages are then mapped already rather than faulted in one by
// one. A buffer from take_body_buffer is empty, with whatever capacity it
// kept; buffers of more than a few MiB are not kept.
std::string take_body_buffer();
void keep_body_buffer(std::string buffer);

// "{provider} {operation} transport error: {text}" with the secrets scrubbed.
std::string transport_failure_message(const HttpRequestOptions& options, std::string_view error_text);

}  // namespace kelvo_http_kit
