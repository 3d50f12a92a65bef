// The HTTP layer of web search: one JSON POST per search with a single retry
// on rate limits and server errors, and errors that keep credentials out of
// their texts (request headers are never printed, sensitive response headers
// are stored as "[redacted]").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/request_options.hpp"
#include "kelvo_web_search/records.hpp"

namespace kelvo_web_search::http {

struct HttpRequestConfig {
  std::string user_agent;
  std::chrono::seconds timeout{20};  // the whole request, headers and body
  std::uint8_t max_retries = 1;

  static HttpRequestConfig from_provider(const SearchProviderConfig& provider);
};

// What a "retry-after" header said: a number of seconds, or other text (an
// HTTP date, say) kept trimmed.
struct RetryAfterValue {
  enum class Kind : std::uint8_t { Seconds, Text };
  Kind kind = Kind::Seconds;
  std::uint64_t seconds = 0;
  std::string text;

  static RetryAfterValue of_seconds(std::uint64_t n) { return {Kind::Seconds, n, {}}; }
  static RetryAfterValue of_text(std::string t) { return {Kind::Text, 0, std::move(t)}; }
  friend bool operator==(const RetryAfterValue&, const RetryAfterValue&) = default;
};

struct DecodedProviderError {
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const DecodedProviderError&, const DecodedProviderError&) = default;
};

using RedactedHeaders = std::vector<std::pair<std::string, std::string>>;

// The only error a request gives. what() is its display text: "web search
// HTTP error <status>: <message>" or "web search HTTP transport error:
// <message>".
class RedactedHttpError : public kelvo_base::Error {
 public:
  RedactedHttpError(std::string url, RedactedHeaders headers, std::string message,
                    std::optional<RetryAfterValue> retry_after, std::optional<DecodedProviderError> details,
                    std::optional<std::uint16_t> status);

  // A request that got no usable answer (connection, TLS, time-out, body).
  static RedactedHttpError transport(std::string url, const kelvo_http_kit::HttpHeaders& request_headers,
                                     std::string client_error);
  // A non-success response; reads its body.
  static kelvo_base::Task<RedactedHttpError> from_response(std::string url, kelvo_http_kit::HttpResponse response);

  const std::string& url() const noexcept { return url_; }
  const RedactedHeaders& headers() const noexcept { return headers_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<RetryAfterValue>& retry_after() const noexcept { return retry_after_; }
  const std::optional<DecodedProviderError>& details() const noexcept { return details_; }
  std::optional<std::uint16_t> status() const noexcept { return status_; }

 private:
  std::string url_;
  RedactedHeaders headers_;
  std::string message_;
  std::optional<RetryAfterValue> retry_after_;
  std::optional<DecodedProviderError> details_;
  std::optional<std::uint16_t> status_;
};

std::optional<RetryAfterValue> parse_retry_after(const kelvo_http_kit::HttpHeaders& headers);
std::optional<DecodedProviderError> decode_json_error(std::string_view body);
bool is_sensitive_header(std::string_view name) noexcept;
RedactedHeaders redact_sensitive_headers(const kelvo_http_kit::HttpHeaders& headers);
// Throws kelvo_http_kit::HttpError InvalidRequest "failed to parse header
// value" for a value with a control byte other than tab.
void check_header_value(std::string_view value);

class WebSearchHttpClient {
 public:
  // How the client waits before its retry; tests replace it.
  using Sleeper = std::function<kelvo_base::Task<void>(std::chrono::steady_clock::duration)>;
  struct Options {
    std::shared_ptr<kelvo_http_kit::HttpClient> client;  // default: the process-wide shared client
    Sleeper sleeper;                                     // default: kelvo_base::sleep
  };

  // Throws kelvo_http_kit::HttpError when the user agent is not a valid
  // header value.
  explicit WebSearchHttpClient(HttpRequestConfig config, Options options = {});

  const HttpRequestConfig& config() const noexcept { return config_; }

  // POSTs `body` with the user agent, the provider's headers and the
  // authentication; gives the parsed JSON body of a 2xx answer. Throws
  // RedactedHttpError. A 429 or 5xx is retried once, after the answer's
  // Retry-After (at most 2 s).
  kelvo_base::Task<kelvo_base::Json> post_json_with_auth(std::string url, kelvo_http_kit::HttpHeaders headers,
                                                         kelvo_base::Json body, kelvo_http_kit::HttpAuth auth) const;

 private:
  HttpRequestConfig config_;
  std::shared_ptr<kelvo_http_kit::HttpClient> client_;
  Sleeper sleeper_;
};

}  // namespace kelvo_web_search::http
