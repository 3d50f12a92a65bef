/*
 * Sends a Responses request over HTTP with retries, then turns the answer's server-sent events
 * into the engine's event stream. The sender makes the body's text once, loops over the attempts,
 * and either returns the open response with its retry records or throws a classified provider
 * failure. The stream class takes over that result: each pump reads one chunk, a frame reader cuts
 * it into frames, and the frames become queued events by way of a shared stream state. When a
 * response is complete, the next pump ends the stream or answers pending client searches and sends
 * a continuation through the same sender.
 */
#include "kelvo_ext_openai_responses/transport.hpp"

#include <zstd.h>

#include <boost/beast/http/status.hpp>

#include <cstdlib>
#include <deque>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_peek.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/client_search.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"
#include "kelvo_ext_openai_responses/frame_reader.hpp"
#include "kelvo_ext_openai_responses/request_mapping.hpp"
#include "kelvo_ext_openai_responses/turn_state.hpp"
#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/provider_send.hpp"
#include "kelvo_http_kit/queued_stream.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;
namespace rel = kelvo_api::reliability;
using K = pe::ProviderFailureKind;

namespace {

constexpr std::size_t kBodyQuoteLimit = 16 * 1024;
// A longer wait is refused, not shortened to this value; a wait of exactly 60 seconds is still
// honoured.
constexpr std::chrono::seconds kMaxRetryAfter{60};

// Follows the keys one level at a time. A missing key and a last value that is not a string both
// give nothing, so {"error": {"code": 429}} has no text at error, code.
std::optional<std::string> text_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* x = &v;
  for (auto k : path) {
    x = x->find(k);
    if (x == nullptr) return std::nullopt;
  }
  if (auto s = x->as_str()) return std::string(*s);
  return std::nullopt;
}

// The upstream provider's error arrives here as JSON text inside a JSON string, so it is parsed a
// second time. Only the two context overflow codes are passed on. With another inner code the
// failure stays without a code, and http_failure can still judge it by its message.
std::optional<std::string> openrouter_context_code(std::uint16_t status, const Json& body) {
  if (status != 400) return std::nullopt;
  auto raw = text_at(body, {"error", "metadata", "raw"});
  if (!raw) return std::nullopt;
  Json inner;
  try {
    inner = kelvo_base::parse_json(*raw);
  } catch (const std::exception&) {
    // raw text that is not JSON carries no provider detail
    return std::nullopt;
  }
  const Json* error = inner.find("error");
  if (error == nullptr) return std::nullopt;
  for (auto key : {"code", "type"}) {
    if (auto v = text_at(*error, {key}); v && (*v == "context_length_exceeded" || *v == "context_window_exceeded")) return v;
  }
  return std::nullopt;
}

// ZSTD_compressBound gives the largest size the result can have, so the buffer cannot be too
// small; it is cut to the real size afterwards. The 3 is the compression level. The sender calls
// this before its retry loop, so a failure here is thrown at once and not retried.
std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) {
    throw pe::ProviderFailureError(pe::ProviderFailure::make(K::Transport, std::string("zstd compression failed: ") +
                                                                               ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

[[noreturn]] void throw_failure(pe::ProviderFailure f) { throw pe::ProviderFailureError(std::move(f)); }

// A wait of zero or less returns without calling either sleep. `request` is held by reference
// across the await, so it must live in the awaiting coroutine, as it does in the sender.
kelvo_base::Task<void> pause(const ResponsesSendRequest& request, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  if (request.sleep) {
    co_await request.sleep(d);
  } else {
    co_await kelvo_base::sleep(d);
  }
}

}  // namespace

// A known code outranks the status: a 429 with insufficient_quota is QuotaExceeded, which the
// sender does not retry, while a 429 without a code is RateLimited, which it may. An unknown code
// falls through to the status. With neither to go by, as for an unknown code within a stream, the
// result is InvalidRequest.
pe::ProviderFailureKind failure_kind(const std::optional<std::string>& code, std::optional<std::uint16_t> status) {
  if (code) {
    const std::string& c = *code;
    if (c == "websocket_connection_limit_reached") return K::StreamInterrupted;
    if (c == "slow_down" || c == "rate_limit" || c == "rate_limit_exceeded" || c == "in_flight_budget_exhausted") {
      return K::RateLimited;
    }
    if (c == "server_error" || c == "server_overloaded") return K::ServerOverloaded;
    if (c == "context_length_exceeded" || c == "context_window_exceeded") return K::ContextWindowExceeded;
    if (c == "usage_limit_reached" || c == "usage_limit_exceeded") return K::UsageLimit;
    if (c == "quota_exceeded" || c == "insufficient_quota" || c == "weight_exceeds_budget") return K::QuotaExceeded;
    if (c == "bio_safety" || c == "cyber_safety" || c == "misalignment" || c == "invalid_prompt" ||
        c == "flex_unavailable" || c == "invalid_request_error") {
      return K::InvalidRequest;
    }
  }
  if (!status) return K::InvalidRequest;
  if (*status == 401 || *status == 403) return K::Authentication;
  if (*status == 402) return K::QuotaExceeded;
  if (*status == 429) return K::RateLimited;
  if (*status >= 500 && *status <= 599) return K::ServerOverloaded;
  return K::InvalidRequest;
}

// Used for errors that carry no code, where the wording is the one sign of an overflow. The
// phrases must be in lower case here, since the message is lowered before the search.
bool context_window_message(std::string_view message) {
  std::string l = kelvo_base::to_ascii_lower(message);
  for (auto w : {"maximum context length", "context length exceeded", "context window exceeded",
                 "input exceeds the context window"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

pe::ProviderFailure http_failure(std::uint16_t status, std::string_view body,
                                 std::optional<std::chrono::steady_clock::time_point> retry_not_before,
                                 const std::vector<std::string>& secrets) {
  Json parsed;
  try {
    parsed = kelvo_base::parse_json(body);
  } catch (const std::exception&) {
    // With a null value the lookups below find nothing, so a body that is not JSON is judged by
    // its status alone and is still quoted in the message.
    parsed = nullptr;
  }
  std::optional<std::string> code;
  // A 402 takes one of these two codes only when the reason and the limit's source both match;
  // either one alone leaves the code unset.
  if (status == 402) {
    auto reason = text_at(parsed, {"error", "metadata", "reason"});
    auto source = text_at(parsed, {"error", "metadata", "limit_source"});
    if (reason == std::optional<std::string>("weight_exceeds_budget") && source == std::optional<std::string>("openrouter_credits")) {
      code = "weight_exceeds_budget";
    } else if (reason == std::optional<std::string>("in_flight_budget_exhausted") &&
               source == std::optional<std::string>("openrouter_in_flight_budget")) {
      code = "in_flight_budget_exhausted";
    }
  }
  // Copied before the general error code is looked up, so that such a code is reported but does
  // not steer the kind of a 402. A 402 with the code rate_limit_exceeded thus stays QuotaExceeded,
  // with that code in provider_code.
  std::optional<std::string> kind_code = code;
  if (!code) {
    code = text_at(parsed, {"error", "code"});
    if (!code) code = openrouter_context_code(status, parsed);
  }
  K kind;
  if (status == 402) {
    kind = failure_kind(kind_code, status);
  } else if (status == 413) {
    // The status decides here, whatever code the body holds.
    kind = K::RequestTooLarge;
  } else if (status == 400 && !code) {
    // The message is consulted only for a 400 without a code. A 400 with an unknown code goes to
    // failure_kind and becomes InvalidRequest.
    auto message = text_at(parsed, {"error", "message"});
    kind = message && context_window_message(*message) ? K::ContextWindowExceeded : K::InvalidRequest;
  } else {
    kind = failure_kind(code, status);
  }
  std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  // The body may repeat the API key, so it is scrubbed before it is quoted, and the quote is
  // limited in length.
  std::string message = "OpenAI Responses error " + std::to_string(status) + " " + reason + ": " +
                        pe::scrub_secrets(body, secrets, kBodyQuoteLimit);
  auto failure = pe::ProviderFailure::make(kind, std::move(message));
  failure.provider_code = code;
  failure.response_id = text_at(parsed, {"response_id"});
  failure.status = status;
  failure.retry_not_before = retry_not_before;
  return failure;
}

std::optional<std::chrono::steady_clock::time_point> retry_after_deadline(std::string_view text) {
  auto parsed = kelvo_http_kit::RetryAfter::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->retry_at;
}

// The error object is looked for in the event, then in its response, and failing both the event
// itself is taken as the error. The same fallback serves frames that put code and message at the
// top level.
pe::ProviderFailure sse_failure(const Json& event, std::string_view fallback, const std::vector<std::string>& secrets) {
  const Json* error = event.find("error");
  if (error == nullptr) {
    if (const Json* r = event.find("response")) error = r->find("error");
  }
  if (error == nullptr) error = &event;
  std::optional<std::string> code = text_at(*error, {"code"});
  std::string message = pe::scrub_secrets(stream_error_message(event, fallback), secrets, kBodyQuoteLimit);
  // A stream has no HTTP status left to judge by, so without a code the message is checked for an
  // overflow.
  K kind = code ? failure_kind(code, std::nullopt) : context_window_message(message) ? K::ContextWindowExceeded : K::InvalidRequest;
  auto failure = pe::ProviderFailure::make(kind, message);
  failure.provider_code = code;
  failure.response_id = text_at(event, {"response", "id"});
  if (!failure.response_id) failure.response_id = text_at(event, {"response_id"});
  const Json* retry = error->find("retry_after");
  if (retry == nullptr) retry = event.find("retry_after");
  if (retry != nullptr) {
    // A number is turned into text, so 30 and "30" go through the same parser as the HTTP header.
    std::string text = retry->is_string() ? retry->get_string() : kelvo_base::to_json_string(*retry);
    failure.retry_not_before = retry_after_deadline(text);
  }
  return failure;
}

std::chrono::milliseconds responses_stream_idle_timeout() {
  return kelvo_http_kit::timeout_from_env("KELVO_RESPONSES_STREAM_IDLE_TIMEOUT_MS", std::chrono::seconds(60));
}

std::chrono::milliseconds responses_header_timeout(std::chrono::milliseconds fallback) {
  return kelvo_http_kit::timeout_from_env("KELVO_RESPONSES_HEADER_TIMEOUT_MS", fallback);
}

namespace {

// Whether the caller sends its own turn state, which then is never read,
// sent or cleared here.
bool caller_sends_turn_state(const ResponsesSendRequest& request) {
  bool caller_turn_state = false;
  for (const auto& [name, value] : request.extra_headers) {
    caller_turn_state = caller_turn_state || kelvo_base::equals_ignore_ascii_case(name, "x-codex-turn-state");
  }
  if (request.conversation_header &&
      kelvo_base::equals_ignore_ascii_case(request.conversation_header->first, "x-codex-turn-state")) {
    caller_turn_state = true;
  }
  return caller_turn_state;
}

// Without a deadline any wait fits, and a wait equal to the time left still does.
bool within_deadline(const ResponsesSendRequest& request, std::chrono::milliseconds d) {
  return !request.deadline_remaining || d <= *request.deadline_remaining;
}

// Built anew for each attempt, because the client takes the request by move. The payload is shared
// through its pointer, so a retry does not copy it.
kelvo_http_kit::HttpRequest attempt_request(const ResponsesSendRequest& request, const std::string& url,
                                            const std::shared_ptr<const std::string>& payload,
                                            const std::vector<kelvo_http_kit::BodySpan>& spans,
                                            const std::optional<std::string>& turn_state) {
  kelvo_http_kit::HttpRequest http;
  http.method = "POST";
  http.url = url;
  // A keyless server (a local one) gets no authorization header: some
  // refuse an empty bearer token.
  if (request.api_key && !request.api_key->empty()) kelvo_http_kit::HttpAuth::bearer(*request.api_key).apply(http);
  for (const auto& [name, value] : request.extra_headers) http.headers.add(name, value);
  if (request.conversation_header && !request.conversation_header->second.empty()) {
    http.headers.add(request.conversation_header->first, request.conversation_header->second);
  }
  // `turn_state` is empty when the caller sends its own, so the header does not go out twice.
  if (turn_state) http.headers.add("x-codex-turn-state", *turn_state);
  if (request.compress) http.headers.add("content-encoding", "zstd");
  http.headers.add("content-type", "application/json");
  http.shared_body = payload;  // each attempt sends the one text
  http.body_spans = spans;
  return http;
}

// A request that got no answer, and the cause its retry record names.
pe::ProviderFailure transport_failure(const kelvo_http_kit::HttpError& e, const ResponsesSendRequest& request,
                                      const std::vector<std::string>& secrets, std::string& cause) {
  // A header timeout is told from other timeouts by the first words of the HTTP layer's message.
  // If that wording changes, the cause becomes transport_timeout, and the retry record and the
  // message change with it.
  std::string text = pe::scrub_secrets(e.what(), secrets, kBodyQuoteLimit);
  if (e.is_timeout() && text.starts_with("timed out waiting for response headers")) {
    cause = "response_headers_timeout";
    return pe::ProviderFailure::make(
        K::Transport, "OpenAI Responses request timed out waiting for response headers after " +
                          std::to_string(request.header_timeout.count()) + "ms");
  }
  if (e.is_timeout()) {
    cause = "transport_timeout";
    return pe::ProviderFailure::make(K::Transport, "OpenAI Responses request timed out after " +
                                                       std::to_string(request.header_timeout.count()) + "ms: " + text);
  }
  cause = "transport_error";
  return pe::ProviderFailure::make(K::Transport, std::move(text));
}

// A successful answer's turn state is kept for the next request; an error
// answer drops it.
void keep_turn_state(const ResponsesSendRequest& request, const kelvo_http_kit::HttpResponse& response,
                     std::optional<std::string>& turn_state, bool caller_turn_state) {
  // Runs only once an answer has arrived, so a transport failure leaves the state in place and the
  // next attempt sends it again.
  if (!request.turn_state_key) return;
  if (response.is_success()) {
    auto state = response.headers().get("x-codex-turn-state");
    // The value is sent back later as a header, so text that is not fit for one is not stored.
    if (state && kelvo_http_kit::is_visible_header_text(*state)) record_codex_turn_state(*request.turn_state_key, *state);
  } else {
    // This is the retry loop's own copy: emptying it makes later attempts of the same call go
    // without. The stored entry is separate, and it stays if the state that was refused was the
    // caller's.
    turn_state.reset();
    if (!caller_turn_state) clear_codex_turn_state(*request.turn_state_key);
  }
}

// The wait before attempt `n` + 1 after an error answer, or the failure
// thrown when it is not retried.
std::chrono::milliseconds retry_delay_or_throw(pe::ProviderFailure failure, std::uint16_t status,
                                               const std::optional<kelvo_http_kit::RetryAfter>& retry_after,
                                               const rel::ReliabilityRequestPolicy& policy, std::uint32_t n,
                                               std::uint32_t attempts, const ResponsesSendRequest& request) {
  // OpenRouter's in-flight budget is a rate limit sent as 402; a refusal
  // that no retry can cure (a context overflow sent as 500) ends at once.
  const std::uint16_t retry_status =
      status == 402 && failure.provider_code == std::optional<std::string>("in_flight_budget_exhausted") ? 429 : status;
  const bool transient = failure.kind == K::Transport || failure.kind == K::StreamInterrupted ||
                         failure.kind == K::RateLimited || failure.kind == K::ServerOverloaded;
  // Both tests must pass: the kind has to be transient and the policy has to list the status. A
  // failure thrown here is not marked as exhausted, since no retries were spent on its account.
  if (!transient || !policy.is_retry_status(retry_status)) throw_failure(std::move(failure));
  // `n` counts from 1, so with three attempts the third failure ends the request.
  if (n >= attempts) {
    failure.retry_budget_exhausted = true;
    throw_failure(std::move(failure));
  }
  auto delay = kelvo_http_kit::provider_backoff(policy, n);
  // Waits beyond a minute or past the turn's deadline are not honoured: the
  // request fails now, marked so that nothing above retries it again.
  const bool refused = retry_after && retry_after->delay > kMaxRetryAfter;
  if (retry_after && !refused) {
    // The longer wait wins: a backoff of 1 second with a Retry-After of 5 waits 5 seconds, and a
    // Retry-After of 0 still waits the backoff.
    delay = std::max(delay, std::chrono::duration_cast<std::chrono::milliseconds>(retry_after->delay));
  }
  // The sender's own backoff can also run past the deadline. The failure is then marked the same
  // way, but the message gets its note only if the server had named a wait.
  if (refused || !within_deadline(request, delay)) {
    if (retry_after) failure.message += kelvo_http_kit::retry_after_refused_note(retry_after->delay);
    failure.retry_budget_exhausted = true;
    throw_failure(std::move(failure));
  }
  return delay;
}

}  // namespace

// Takes the request by value, so that it lives in the coroutine across the awaits. On success the
// body of the response has not been read yet; other outcomes leave as a ProviderFailureError.
kelvo_base::Task<ResponsesSendResult> send_responses_endpoint_inner(ResponsesSendRequest request) {
  const rel::ReliabilityRequestPolicy policy = request.policy.value_or(rel::ReliabilityRequestPolicy{});
  const std::uint32_t attempts = policy.max_attempts();
  std::vector<std::string> secrets;
  if (request.api_key && !request.api_key->empty()) secrets.push_back(*request.api_key);

  // The body becomes text once, so that retries send the same bytes. `written` and the JSON tree
  // are released only after this call, which reads both.
  PreparedRequestPayload prepared = prepare_request_payload(request.body, request.written.get());
  request.written.reset();
  std::shared_ptr<const std::string> payload = std::move(prepared.payload);
  // Long texts are sent from their owners' buffers; a compressed body is
  // made of them all at once.
  std::vector<kelvo_http_kit::BodySpan> spans = std::move(prepared.spans);
  if (request.compress) {
    payload = std::make_shared<const std::string>(zstd_compress(kelvo_http_kit::joined_body(*payload, spans)));
    // The compressed payload already contains the spans' text; if they stayed, it would be sent a
    // second time uncompressed.
    spans.clear();
  }
  // Only its text is sent: the tree (the transcript's size) is let go.
  request.body = Json();
  // A base that ends in /v1/ and one that ends in /v1 give the same URL.
  std::string base = request.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/" + request.path;
  // One client timeout covers the wait for headers and the reads of the body, so it has to be the
  // longer of the two. With 120 seconds for headers and 60 for idling the client allows 120, and
  // the result's own_timer flag then makes the stream time each chunk at 60 by itself.
  auto read_timeout = std::max(request.header_timeout, request.idle_timeout);
  auto client = request.client ? request.client : kelvo_http_kit::shared_http_client_with_read_timeout(read_timeout);

  const bool caller_turn_state = caller_sends_turn_state(request);
  // Read once: an error answer drops it, so later attempts send none.
  std::optional<std::string> turn_state;
  if (request.turn_state_key && !caller_turn_state) turn_state = get_codex_turn_state(*request.turn_state_key);

  std::vector<Json> records;
  for (std::uint32_t n = 1; n <= attempts; ++n) {
    kelvo_http_kit::HttpRequest http = attempt_request(request, url, payload, spans, turn_state);

    std::optional<kelvo_http_kit::HttpResponse> response;
    // The failure is carried out of the catch block because C++ does not allow co_await inside a
    // handler, and the retry below has to await its pause.
    std::optional<pe::ProviderFailure> transport;
    std::string cause;
    try {
      kelvo_http_kit::HttpSendOptions send_options;
      send_options.response_headers_timeout = request.header_timeout;
      response.emplace(co_await client->send(std::move(http), send_options));
    } catch (const kelvo_http_kit::HttpError& e) {
      transport = transport_failure(e, request, secrets, cause);
    }
    if (transport) {
      auto delay = kelvo_http_kit::provider_backoff(policy, n);
      if (n < attempts && within_deadline(request, delay)) {
        records.push_back(rel::provider_retry_metadata(n, cause, policy));
        co_await pause(request, delay);
        continue;
      }
      // Reached when the attempts are used up and also when the next wait would pass the deadline;
      // in both cases nothing above should repeat the request.
      transport->retry_budget_exhausted = true;
      throw_failure(std::move(*transport));
    }
    // Must come before the success check, since a good answer stores its state and an error answer
    // drops it.
    keep_turn_state(request, *response, turn_state, caller_turn_state);
    if (response->is_success()) {
      // The retry records travel with the response, so that the stream can report them ahead of
      // its own events.
      co_return ResponsesSendResult{std::move(*response), std::move(records), request.idle_timeout,
                                    request.header_timeout > request.idle_timeout, std::move(secrets)};
    }
    std::uint16_t status = response->status();
    auto retry_after = kelvo_http_kit::RetryAfter::from_headers(response->headers());
    auto request_id = kelvo_http_kit::extract_request_id(response->headers());
    std::string body;
    try {
      // The limit is 1 MiB, 1 << 20 bytes. Lossy decoding turns bytes that are not UTF-8 into
      // valid text, so the body can go into the failure message.
      body = kelvo_base::from_utf8_lossy(co_await response->read_all(1u << 20));
    } catch (const kelvo_http_kit::HttpError&) {
      // A body that cannot be read does not hide the error: an empty one still lets the status
      // decide the kind.
      body.clear();
    }
    auto failure = http_failure(status, body, retry_after ? retry_after->retry_at : std::nullopt, secrets);
    failure.request_id = std::move(request_id);
    // Throws when there is to be no further attempt, so the record below is written only for a
    // failure that is followed by a retry.
    const auto delay = retry_delay_or_throw(std::move(failure), status, retry_after, policy, n, attempts, request);
    records.push_back(rel::provider_retry_metadata(n, rel::provider_retry_status_cause(status), policy));
    co_await pause(request, delay);
  }
  // Each pass of the loop returns, throws or goes on to a next attempt that exists, so this is
  // reached only if the policy allows no attempts.
  throw_failure(pe::ProviderFailure::make(K::Transport, "OpenAI Responses request failed"));
}

// --- the SSE stream ---------------------------------------------------------------

std::optional<ResponsesEvent> decode_frame(const kelvo_api::sse::SseFrame& frame) {
  auto wrap = [](const std::string& inner) {
    return pe::ProviderFailureError(pe::ProviderFailure::make(K::Protocol, "invalid Responses SSE data: " + inner));
  };
  // Checked before parsing, so that an oversized frame does not become a tree in memory.
  if (frame.data.size() > kMaxFrameBytes) throw wrap("Responses SSE frame exceeds 16 MiB");
  // An empty result means that the frame has nothing to report, not that it failed.
  if (frame.data == "[DONE]" || kelvo_base::trim(frame.data).empty()) return std::nullopt;
  try {
    return ResponsesEvent{frame.event, kelvo_base::parse_json(frame.data)};
  } catch (const std::exception& e) {
    std::string_view data(frame.data);
    std::string excerpt(kelvo_base::truncate_chars(data, 2000));
    if (excerpt.size() < data.size()) excerpt += " ...";
    throw wrap(std::string("failed to parse Responses SSE data as JSON: ") + e.what() + "; data: " + excerpt);
  }
}

namespace {

// The word goes into the stream's read failure message. An I/O error and a body cut short share
// one word.
std::string http_error_kind(const kelvo_http_kit::HttpError& e) {
  using HK = kelvo_http_kit::HttpErrorKind;
  switch (e.kind()) {
    case HK::Timeout: return "timeout";
    case HK::Connect: return "connect";
    case HK::Io:
    case HK::BodyCut: return "body";
    case HK::Protocol: return "decode";
    default: return "unknown";
  }
}

// Two conditions must be kept apart. state_.terminal says that the current response is complete,
// while ended() says that the stream is over; between them a client search may still start another
// exchange on the same stream.
class ResponsesSseStream final : public kelvo_http_kit::QueuedEventStream {
 public:
  ResponsesSseStream(ResponsesSendResult sent, ResponsesStreamState state,
                     std::shared_ptr<ClientToolSearchContext> context)
      : response_(std::move(sent.response)),
        idle_timeout_(sent.idle_timeout),
        own_timer_(sent.own_timer),
        state_(std::move(state)),
        secrets_(std::move(sent.secrets)),
        context_(std::move(context)),
        bound_("Responses", std::move(sent.provider_label), "KELVO_RESPONSES_MAX_ANSWER_BYTES") {
    request_id_ = kelvo_http_kit::extract_request_id(response_.headers());
    // Retries made before the answer are reported ahead of its first event. The member
    // initialisers move other parts out of `sent` and leave these records in place.
    for (auto& r : sent.retry_records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
    // These fields belong to a single exchange, so they start afresh whatever the caller's state
    // held. finish_exchange resets the same first four before a continuation.
    state_.output_items.clear();
    state_.response_id.reset();
    state_.terminal = false;
    state_.completed = false;
    // Only a continuation's record reads an exchange's items after it.
    state_.items_outlive_completion = false;
    state_.spilled_items.clear();
    state_.spill_items_from = kSpillItemsFrom;
    share_repeated_text();
  }

  void share_streamed_text(StreamedText source) override { state_.streamed_text = std::move(source); }

 private:
  kelvo_base::Task<void> pump() override {
    // The terminal event was seen in an earlier pump; what follows the response is dealt with
    // here, as it may need a whole new request.
    if (state_.terminal) {
      co_await finish_exchange();
      co_return;
    }
    std::optional<std::string> chunk;
    std::optional<pe::ProviderFailure> failure;
    try {
      // Needed when the header timeout is longer than the idle timeout, because the client's read
      // timeout alone would then let a silent stream wait too long.
      if (own_timer_) {
        chunk = co_await kelvo_base::timeout(idle_timeout_, response_.next_chunk());
      } else {
        chunk = co_await response_.next_chunk();
      }
    } catch (const kelvo_base::TimeoutError&) {
      failure = pe::ProviderFailure::make(K::StreamInterrupted,
                                          "Responses stream read failed: kind=timeout; idle_timeout_ms=" +
                                              std::to_string(idle_timeout_.count()) + "; provider_request_id=" +
                                              request_id_.value_or("unavailable") + "; cause=stream idle timeout elapsed");
    } catch (const kelvo_http_kit::HttpError& e) {
      std::string_view cause(e.what());
      std::string cut(kelvo_base::truncate_chars(cause, 500));
      if (cut.size() < cause.size()) cut += " ...";
      failure = pe::ProviderFailure::make(K::StreamInterrupted, "Responses stream read failed: kind=" + http_error_kind(e) +
                                                                    "; idle_timeout_ms=" + std::to_string(idle_timeout_.count()) +
                                                                    "; provider_request_id=" + request_id_.value_or("unavailable") +
                                                                    "; cause=" + cut);
    }
    if (failure) {
      fail_attached(std::move(*failure));
      co_return;
    }
    if (!chunk) {
      // The body may end without the blank line that closes a frame, so the rest is flushed first.
      // That last frame can itself complete the response, and only after it is a missing
      // completion an error.
      if (auto last = decoder_->finish()) handle_frame(*last);
      if (!state_.terminal && !ended()) {
        fail_attached(pe::ProviderFailure::make(K::StreamInterrupted, "stream closed before response.completed"));
      }
      end();
      co_return;
    }
    // Counted before decoding, so the chunk that passes the bound is not parsed.
    if (auto over = bound_.add(response_.take_bytes_received())) {
      fail_attached(std::move(*over));
      co_return;
    }
    auto frames = decoder_->push(*chunk);
    const std::size_t pending = decoder_->pending_bytes();
    for (auto& frame : frames) {
      // Frames that follow the terminal event in the same chunk are dropped.
      if (!handle_frame(frame) || state_.terminal) break;
    }
    // The response is complete: its body's end is read aside, so that the
    // connection is kept for the next request.
    if (state_.terminal) response_.finish_in_background();
    // The other size checks see finished frames only; this one stops a frame that keeps growing
    // and does not end.
    if (!ended() && !state_.terminal && pending > kMaxFrameBytes) {
      fail(pe::ProviderFailure::make(K::Protocol, "Responses SSE frame exceeds 16 MiB"));
    }
  }

  void fail_attached(pe::ProviderFailure failure) {
    failure.request_id = request_id_;
    // An id named by the error event itself takes precedence over the one the stream has seen.
    if (!failure.response_id) failure.response_id = state_.response_id;
    fail(std::move(failure));
  }

  // False once the stream has failed.
  bool handle_frame(ResponsesFrameReader::Frame& read) {
    if (state_.terminal || ended()) return !ended();
    kelvo_api::sse::SseFrame& frame = read.frame;
    std::optional<ResponsesEvent> event;
    if (read.parsed) {
      if (!parsed_event(read, event)) return false;
    } else {
      // A plain text delta is queued without decode_frame and without bringing the spilled items
      // back, which keeps the most frequent kind of frame cheap.
      if (auto delta = fast_text_delta(frame, state_)) {
        queue_.push_back(std::move(*delta));
        return true;
      }
      restore_kept_items(&frame);
      try {
        event = decode_frame(frame);
      } catch (const pe::ProviderFailureError& e) {
        fail(e.failure());
        return false;
      }
      // The frame's text is parsed: a completed response of a long answer is
      // not held twice while its events are made.
      std::string().swap(frame.data);
    }
    if (!event) return true;
    for (auto& e : events_from_sse_event(*event, state_)) {
      if (auto* meta = std::get_if<ev::ProviderMetadata>(&e); meta && meta->value.find("output")) {
        // The response's own record: withheld while a client search is
        // pending, else it carries every item of the turn's exchanges.
        if (!state_.client_searches.empty()) continue;
        // Without earlier exchanges the record already holds just this
        // exchange's items.
        if (!accumulated_.empty()) {
          // The items of earlier exchanges come first. If an earlier exchange added two items and
          // this response holds one message, the record lists three, with the message last.
          Json output = Json::array();
          for (const auto& item : accumulated_) output.push_back(item);
          for (const auto& item : state_.output_items) output.push_back(item);
          replace_record_output(*meta, std::move(output));
        }
      }
      // A completion would tell the consumer that the turn is over while a continuation is still
      // to come. Without a context there can be no continuation, so the completion passes even
      // with searches pending.
      if (std::holds_alternative<ev::CompletionMetadata>(e) && context_ && !state_.client_searches.empty()) continue;
      if (std::holds_alternative<ev::InferenceFailure>(e)) {
        // A protocol error noted while the event was mapped takes precedence; otherwise the
        // failure is built from what the event says.
        if (state_.protocol_error) {
          fail(pe::ProviderFailure::make(K::Protocol, *state_.protocol_error));
        } else {
          // Only the frame's data was emptied after parsing, so its event name can still serve as
          // the fallback text.
          fail_attached(sse_failure(event->data, frame.event.value_or("response.failed"), secrets_));
        }
        return false;
      }
      queue_.push_back(std::move(e));
    }
    // After the terminal event the items are about to be read, so moving them out again would be
    // wasted work.
    if (!state_.terminal) spill_kept_items();
    return true;
  }

  // The items of the exchange's done events, kept for a completed response
  // that does not list its own output: past a megabyte (a long answer's
  // message, handed to the runtime at once) they are kept as their text,
  // which the writer moves to a file, not as a second tree beside the
  // runtime's.
  void spill_kept_items() { kelvo_ext_openai_responses::spill_kept_items(state_); }

  // A frame that repeats the stream is parsed against what it repeats: the
  // streamed answer or a long call's arguments, asked for when it begins.
  void share_repeated_text() {
    // The callback holds `this` and belongs to one decoder, so it has to be set again whenever the
    // decoder is replaced, and the stream must not move in memory.
    decoder_->share_streamed([this] { return repeated_text(state_); });
  }

  // The event of a frame parsed as it arrived, as decode_frame would give
  // it; false once the stream has failed.
  bool parsed_event(ResponsesFrameReader::Frame& read, std::optional<ResponsesEvent>& event) {
    if (read.too_many_values) {
      fail(pe::ProviderFailure::make(
          K::Protocol,
          "Responses SSE frame holds over " + std::to_string(ResponsesFrameReader::kMaxParsedValues) + " JSON values"));
      return false;
    }
    if (read.error) {
      // The reader hands over only an excerpt, so its length is compared with the frame's full
      // size to tell whether something was left out.
      std::string excerpt(kelvo_base::truncate_chars(read.excerpt, 2000));
      if (excerpt.size() < read.data_bytes) excerpt += " ...";
      fail(pe::ProviderFailure::make(
          K::Protocol, "invalid Responses SSE data: failed to parse Responses SSE data as JSON: " + *read.error +
                           "; data: " + excerpt));
      return false;
    }
    if (!read.value) {
      restore_kept_items(read.frame.event.value_or(""), false);
      return true;  // white space alone
    }
    const Json* type = read.value->find("type");
    // The type inside the data outranks the frame's event line, which serves only when there is no
    // such text.
    const std::string name =
        type != nullptr && type->as_str() ? std::string(*type->as_str()) : read.frame.event.value_or("");
    // Only the events that repeat what streamed may pass the frame bound.
    if (!repeats_streamed(name) && read.data_bytes > kMaxFrameBytes) {
      fail(pe::ProviderFailure::make(K::Protocol, "Responses SSE frame exceeds 16 MiB"));
      return false;
    }
    const Json* response = read.value->find("response");
    const Json* output = response != nullptr ? response->find("output") : nullptr;
    // `output` points into the parsed value, so this must run before that value is moved into the
    // event. An empty output array counts as not listed, and the kept items are then restored.
    restore_kept_items(name, output != nullptr && output->is_array() && !output->empty());
    event = ResponsesEvent{read.frame.event, std::move(*read.value)};
    read.value.reset();
    return true;
  }

  // The kept items back in the stream's state, in order, before anything
  // reads them; dropped unread when a completed response lists its output,
  // which replaces them.
  void restore_kept_items(const kelvo_api::sse::SseFrame* frame) {
    if (state_.spilled_items.empty()) return;
    // decode_frame will refuse a frame this large, so it is not searched for its type; the items
    // are simply put back.
    if (frame == nullptr || frame->data.size() > kMaxFrameBytes) {
      restore_kept_items(std::nullopt, false);
      return;
    }
    // Looks up single paths in the text without building the whole tree, which lets the kept items
    // be dropped before a large completed response is parsed.
    const auto type = kelvo_base::peek_json(frame->data, {"type"});
    const std::string name = type && type->kind == Json::Kind::String ? type->text : frame->event.value_or("");
    bool listed = false;
    if (name == "response.completed" || name == "response.done") {
      const auto output = kelvo_base::peek_json(frame->data, {"response", "output"});
      listed = output && output->kind == Json::Kind::Array && output->size > 0;
    }
    restore_kept_items(name, listed);
  }

  // `name`: the frame's event (none: restore whatever it is); `listed`:
  // its response lists its own output.
  void restore_kept_items(const std::optional<std::string>& name, bool listed) {
    kelvo_ext_openai_responses::restore_kept_items(state_, name, listed);
  }

  // After a completed response: the stream ends, or the pending client
  // searches are answered and a continuation request is sent.
  kelvo_base::Task<void> finish_exchange() {
    // The kept items must be back in the state first, since the searches below work from it.
    restore_kept_items(std::nullopt, false);
    auto calls = std::move(state_.client_searches);
    // A vector that was moved from is valid but not certain to be empty, and handle_frame uses its
    // emptiness to decide whether to withhold records in the next exchange.
    state_.client_searches.clear();
    if (!state_.completed || !context_ || calls.empty()) {
      end();
      co_return;
    }
    // `exchange_` is 0 during the first response, so with a limit of 3 a turn can make four
    // requests in all; searches asked for by the fourth response fail the stream.
    if (exchange_ >= kMaxContinuations) {
      fail(pe::ProviderFailure::make(K::ToolSearchExhausted, "Responses client tool-search continuation limit exhausted"));
      co_return;
    }
    ClientSearchStep step;
    try {
      step = execute_client_searches(*context_, state_, calls);
    } catch (const pe::ProviderFailureError& e) {
      fail(e.failure());
      co_return;
    }
    // Kept for the final record, which has to list the items of the whole turn and not just those
    // of the last response.
    for (auto& item : step.added_items) accumulated_.push_back(std::move(item));
    for (auto& e : step.events) queue_.push_back(std::move(e));
    ResponsesSendRequest send;
    send.base_url = context_->base_url;
    send.api_key = context_->api_key;
    send.extra_headers = context_->extra_headers;
    send.conversation_header = context_->conversation_header;
    send.body = context_->body;
    send.policy = context_->policy;
    send.idle_timeout = responses_stream_idle_timeout();
    send.header_timeout = responses_header_timeout(send.idle_timeout);
    send.compress = context_->base_url.find("chatgpt.com/backend-api") != std::string::npos;
    std::optional<ResponsesSendResult> sent;
    try {
      // The continuation goes through the same retry loop as the first request, and its failure
      // ends the stream.
      sent.emplace(co_await send_responses_endpoint_inner(std::move(send)));
    } catch (const pe::ProviderFailureError& e) {
      fail(e.failure());
      co_return;
    }
    for (auto& r : sent->retry_records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
    response_ = std::move(sent->response);
    request_id_ = kelvo_http_kit::extract_request_id(response_.headers());
    ++exchange_;
    // From here the next pump reads the new response, so what describes the old one is cleared.
    // The accumulated items and the answer size bound stay, as they cover the whole turn.
    state_.output_items.clear();
    state_.response_id.reset();
    state_.terminal = false;
    state_.completed = false;
    // handle_frame builds the record from output_items after the completed event has been mapped,
    // so once there are earlier items these must survive completion.
    state_.items_outlive_completion = !accumulated_.empty();
    // A new reader, so that bytes left over from the old body cannot run into the first frame of
    // the new one.
    decoder_ = std::make_unique<ResponsesFrameReader>();
    share_repeated_text();
  }

  static constexpr int kMaxContinuations = 3;

  kelvo_http_kit::HttpResponse response_;
  std::chrono::milliseconds idle_timeout_;
  bool own_timer_;
  ResponsesStreamState state_;
  std::unique_ptr<ResponsesFrameReader> decoder_ = std::make_unique<ResponsesFrameReader>();
  std::optional<std::string> request_id_;
  // Kept after the send because error events within the stream are quoted too and need the same
  // scrubbing.
  std::vector<std::string> secrets_;
  std::shared_ptr<ClientToolSearchContext> context_;
  std::vector<Json> accumulated_;  // items the searches added in earlier exchanges
  // Counts the continuations sent, not the responses read.
  int exchange_ = 0;
  kelvo_http_kit::AnswerSizeBound bound_;  // over every exchange of the turn
};

}  // namespace

// Takes over the open response and the state. With a null context client searches are not
// answered, and the stream ends after the first response.
kelvo_api::inference_engine::InferenceEventStreamPtr stream_responses_sse(ResponsesSendResult sent,
                                                                          ResponsesStreamState state,
                                                                          std::shared_ptr<ClientToolSearchContext> context) {
  return std::make_unique<ResponsesSseStream>(std::move(sent), std::move(state), std::move(context));
}

}  // namespace kelvo_ext_openai_responses
