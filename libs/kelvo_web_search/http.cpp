/*
 * Posts JSON to a search provider and returns the parsed reply, or throws a RedactedHttpError that
 * carries scrubbed headers and a readable message. post_json_with_auth builds the request once and
 * runs attempt_once under a time limit for each try; an attempt hands back a body, or an error
 * with a delay. A response outside 2xx goes through from_response, which takes its message from
 * the body where it can. Only statuses 429 and 5xx are tried again, while timeouts and transport
 * errors end the call at once.
 */
#include "kelvo_web_search/http.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_web_search::http {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_http_kit::HttpHeaders;

namespace {

// Upper limit on the wait a server can ask for between attempts: a Retry-After of 60 seconds
// becomes 2.
constexpr std::chrono::seconds kMaxRetryDelay{2};

// Gives an empty text for a status not listed, which from_response takes as the sign to use its
// generic message.
std::string_view standard_reason(std::uint16_t status) noexcept {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// No status marks a transport error, which here also covers a 2xx reply whose body could not be
// read or parsed.
std::string display(std::optional<std::uint16_t> status, std::string_view message) {
  if (status) return "web search HTTP error " + std::to_string(*status) + ": " + std::string(message);
  return "web search HTTP transport error: " + std::string(message);
}

bool retryable(std::uint16_t status) noexcept { return status == 429 || (status >= 500 && status <= 599); }

// ErrorEnvelope: optional "error" (any value), "message" and "code" (texts).
// A body that is not such an object gives none.
struct ErrorEnvelope {
  // Kept as raw JSON because decode_json_error accepts both a string and an object here.
  std::optional<Json> error;
  std::optional<std::string> message;
  std::optional<std::string> code;
};

// Strict on purpose of shape: a repeated known key, or a "message" or "code" that is neither text
// nor null, voids the whole envelope. So {"error":"x","code":5} gives none, and from_response then
// shows the raw body instead of "x".
std::optional<ErrorEnvelope> read_envelope(std::string_view body) {
  Json value;
  try {
    value = kelvo_base::parse_json_marking_duplicates(body);
  } catch (const std::exception&) {
    // a body that is not JSON holds no error envelope
    return std::nullopt;
  }
  const kelvo_base::JsonObject* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const std::vector<std::string>* duplicates = object->duplicate_keys();
  ErrorEnvelope out;
  // Only the three keys read below matter; a repeated key of another name does not void the
  // envelope.
  for (std::string_view key : {"error", "message", "code"}) {
    if (duplicates && std::find(duplicates->begin(), duplicates->end(), key) != duplicates->end()) {
      return std::nullopt;
    }
  }
  if (const Json* error = object->find("error"); error && !error->is_null()) out.error = *error;
  for (auto [key, slot] : {std::pair{"message", &out.message}, std::pair{"code", &out.code}}) {
    const Json* found = object->find(key);
    // JSON null counts as absent, the same as for "error" above.
    if (found == nullptr || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    *slot = found->get_string();
  }
  return out;
}

// More lenient than read_envelope: a member of another type is simply treated as missing.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* found = object.find(key);
  if (found && found->is_string()) return found->get_string();
  return std::nullopt;
}

}  // namespace

HttpRequestConfig HttpRequestConfig::from_provider(const SearchProviderConfig& provider) {
  // The last value allows one retry, so two attempts at most. The cast to whole seconds cuts a
  // fraction towards zero, so a limit of 2.5 seconds becomes 2.
  return HttpRequestConfig{provider.user_agent, std::chrono::duration_cast<std::chrono::seconds>(kelvo_base::seconds_limit(provider.timeout_seconds)), 1};
}

// The base class is initialised first, so display reads message before message_ takes it over by
// move.
RedactedHttpError::RedactedHttpError(std::string url, RedactedHeaders headers, std::string message,
                                     std::optional<RetryAfterValue> retry_after,
                                     std::optional<DecodedProviderError> details, std::optional<std::uint16_t> status)
    : kelvo_base::Error(display(status, message)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      message_(std::move(message)),
      retry_after_(std::move(retry_after)),
      details_(std::move(details)),
      status_(status) {}

// Redacts the request's headers, as there may be no response to take any from. Without a status
// the error is never retried.
RedactedHttpError RedactedHttpError::transport(std::string url, const HttpHeaders& request_headers,
                                               std::string client_error) {
  return RedactedHttpError(std::move(url), redact_sensitive_headers(request_headers), std::move(client_error),
                           std::nullopt, std::nullopt, std::nullopt);
}

// Takes the response by value, so the coroutine owns it across the wait for the body. The headers
// are evaluated before that wait.
Task<RedactedHttpError> RedactedHttpError::from_response(std::string url, kelvo_http_kit::HttpResponse response) {
  std::optional<RetryAfterValue> retry_after = parse_retry_after(response.headers());
  RedactedHeaders headers = redact_sensitive_headers(response.headers());
  std::string body;
  try {
    // Passes a limit of 1 MiB (1 << 20 bytes), as the body serves only to explain the error.
    body = co_await response.read_all(1u << 20);
  } catch (const kelvo_http_kit::HttpError&) {
    // A failed read must not hide the status already received, so the message falls back to the
    // standard phrase.
    body.clear();
  }
  body = kelvo_base::from_utf8_lossy(body);
  std::optional<DecodedProviderError> details = decode_json_error(body);
  // A body that is no envelope but holds more than blanks becomes the message as it stands,
  // without a code. An empty one leaves details unset, and the status phrase is used.
  if (!details && !kelvo_base::trim(body).empty()) details = DecodedProviderError{body, std::nullopt};
  std::string message;
  if (details) {
    message = details->message;
  } else if (std::string_view reason = standard_reason(response.status()); !reason.empty()) {
    message = std::string(reason);
  } else {
    message = "HTTP error";
  }
  co_return RedactedHttpError(std::move(url), std::move(headers), std::move(message), std::move(retry_after),
                              std::move(details), response.status());
}

// Keeps the header for the error's reader; the wait before a retry is worked out separately in
// attempt_once. "120" and "+120" give 120 seconds, while a date or "-5" is kept as text.
std::optional<RetryAfterValue> parse_retry_after(const HttpHeaders& headers) {
  std::optional<std::string_view> value = headers.get("retry-after");
  if (!value || !kelvo_http_kit::is_visible_header_text(*value)) return std::nullopt;
  std::string_view trimmed = kelvo_base::trim(*value);
  // std::from_chars accepts no leading plus sign, so it is taken off first.
  std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for 64 bits fails here and is kept as text below, not wrapped or cut.
    if (ec == std::errc() && end == digits.data() + digits.size()) return RetryAfterValue::of_seconds(n);
  }
  return RetryAfterValue::of_text(std::string(trimmed));
}

// Tries the shapes in order: {"error":"x"}, then {"error":{"message":"x"}}, then {"message":"x"}.
// The code comes from the same level as the message, so an outer code is ignored when "error" is
// an object.
std::optional<DecodedProviderError> decode_json_error(std::string_view body) {
  std::optional<ErrorEnvelope> envelope = read_envelope(body);
  if (!envelope) return std::nullopt;
  if (envelope->error && envelope->error->is_string()) {
    return DecodedProviderError{envelope->error->get_string(), envelope->code};
  }
  if (envelope->error && envelope->error->is_object()) {
    const Json& error = *envelope->error;
    std::optional<std::string> message = string_member(error, "message");
    if (!message) message = string_member(error, "error");
    // An error object without a usable text still counts as decoded, so the fixed phrase wins over
    // an outer "message".
    return DecodedProviderError{message.value_or("provider returned an error"), string_member(error, "code")};
  }
  // Reached when "error" is absent, null or of another type, such as a number or an array.
  if (envelope->message) return DecodedProviderError{*envelope->message, envelope->code};
  return std::nullopt;
}

// Compares whole names without regard to ASCII case, so "Authorization" matches.
bool is_sensitive_header(std::string_view name) noexcept {
  for (std::string_view sensitive : {"authorization", "cookie", "set-cookie", "api-key", "x-api-key"}) {
    if (kelvo_base::equals_ignore_ascii_case(name, sensitive)) return true;
  }
  return false;
}

// Gives one entry per header in the same order, so repeated names stay visible. The name is tested
// before the value, and a sensitive header reads "[redacted]" whatever bytes it holds.
RedactedHeaders redact_sensitive_headers(const HttpHeaders& headers) {
  RedactedHeaders out;
  out.reserve(headers.size());
  for (const kelvo_http_kit::HttpHeader& header : headers) {
    std::string value;
    if (is_sensitive_header(header.name)) {
      value = "[redacted]";
    } else if (kelvo_http_kit::is_visible_header_text(header.value)) {
      value = header.value;
    } else {
      value = "[non-utf8]";
    }
    out.emplace_back(header.name, std::move(value));
  }
  return out;
}

void check_header_value(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 128 up would be negative and fail the "below 32" test; the
    // cast lets them pass. Tab is the one control character allowed.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) {
      throw kelvo_http_kit::HttpError(kelvo_http_kit::HttpErrorKind::InvalidRequest, "failed to parse header value");
    }
  }
}

WebSearchHttpClient::WebSearchHttpClient(HttpRequestConfig config, Options options)
    : config_(std::move(config)), client_(std::move(options.client)), sleeper_(std::move(options.sleeper)) {
  // Checks config_, as config has already been moved from. A bad user agent thus fails at
  // construction, not at the first request.
  check_header_value(config_.user_agent);
  // An empty client or sleeper in the options selects the default; passing one's own replaces the
  // network or the waiting.
  if (!client_) client_ = kelvo_http_kit::shared_http_client();
  if (!sleeper_) sleeper_ = [](std::chrono::steady_clock::duration d) { return kelvo_base::sleep(d); };
}

namespace {

// One exchange: the status and either the parsed body (2xx) or the error.
struct Attempt {
  // Exactly one of body and error is set in what attempt_once returns, and the caller relies on it
  // when it dereferences error.
  std::optional<Json> body;
  std::optional<RedactedHttpError> error;
  // Set only for a response outside 2xx that asks for a wait; zero means a retry may follow at
  // once.
  std::chrono::steady_clock::duration delay{0};
};

Task<Attempt> attempt_once(std::shared_ptr<kelvo_http_kit::HttpClient> client, kelvo_http_kit::HttpRequest request,
                           HttpHeaders provider_headers) {
  // Copied before the request is moved into send, because the error paths still need it.
  std::string url = request.url;
  kelvo_http_kit::HttpResponse response;
  try {
    auto sending = client->send(std::move(request));
    response = co_await std::move(sending);
  } catch (const kelvo_http_kit::HttpError& error) {
    // Reports the caller's own headers, not those of the request, so nothing that auth.apply added
    // reaches the error.
    co_return Attempt{std::nullopt, RedactedHttpError::transport(url, provider_headers, error.what())};
  }
  if (response.is_success()) {
    std::string text;
    try {
      auto reading = response.read_all();
      text = co_await std::move(reading);
    } catch (const kelvo_http_kit::HttpError& error) {
      co_return Attempt{std::nullopt, RedactedHttpError::transport(url, provider_headers, error.what())};
    }
    try {
      co_return Attempt{kelvo_base::parse_json(text), std::nullopt};
    } catch (const kelvo_base::JsonError&) {
      // An unparsable 2xx body becomes an error without a status, so the request is not sent a
      // second time.
      co_return Attempt{std::nullopt, RedactedHttpError::transport(
                                          url, provider_headers,
                                          "error decoding response body for url (" + url + ")")};
    }
  }
  std::chrono::steady_clock::duration delay{0};
  // Must come before the response is moved into from_response below.
  if (auto retry_after = kelvo_http_kit::RetryAfter::from_headers(response.headers())) {
    delay = std::min<std::chrono::steady_clock::duration>(retry_after->delay, kMaxRetryDelay);
  }
  auto building = RedactedHttpError::from_response(url, std::move(response));
  RedactedHttpError error = co_await std::move(building);
  co_return Attempt{std::nullopt, std::move(error), delay};
}

}  // namespace

Task<Json> WebSearchHttpClient::post_json_with_auth(std::string url, HttpHeaders headers, Json body,
                                                   kelvo_http_kit::HttpAuth auth) const {
  // Copies: the coroutine outlives nothing it points into.
  std::shared_ptr<kelvo_http_kit::HttpClient> client = client_;
  // Copied into the coroutine like the client, so a wait does not depend on this object still
  // being there.
  Sleeper sleeper = sleeper_;
  const std::chrono::seconds timeout = config_.timeout;
  const std::uint8_t max_retries = config_.max_retries;
  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("user-agent", config_.user_agent);
  for (const kelvo_http_kit::HttpHeader& header : headers) request.headers.add(header.name, header.value, header.sensitive);
  request.headers.set("content-type", "application/json");
  request.body = kelvo_base::to_json_string(body);
  // Applied last, when the URL, headers and body are all in place.
  auth.apply(request);

  std::uint8_t retries = 0;
  for (;;) {
    Attempt attempt;
    try {
      // Passes copies of request and headers, since a later attempt needs them intact.
      auto once = attempt_once(client, request, headers);
      // The limit covers one attempt, from sending to the end of its body, and starts afresh for
      // the next. The wait between attempts is not counted.
      auto bounded = kelvo_base::timeout(timeout, std::move(once));
      attempt = co_await std::move(bounded);
    } catch (const kelvo_base::TimeoutError&) {
      throw RedactedHttpError::transport(url, headers,
                                         "error sending request for url (" + url + "): operation timed out");
    }
    if (attempt.body) co_return std::move(*attempt.body);
    RedactedHttpError& error = *attempt.error;
    // With max_retries at 1, a first 503 is tried again and a second one is thrown. Other
    // statuses, such as 404, are thrown straight away.
    if (error.status() && retryable(*error.status()) && retries < max_retries) {
      ++retries;
      if (attempt.delay > std::chrono::steady_clock::duration::zero()) {
        auto waiting = sleeper(attempt.delay);
        co_await std::move(waiting);
      }
      continue;
    }
    throw std::move(error);
  }
}

}  // namespace kelvo_web_search::http
