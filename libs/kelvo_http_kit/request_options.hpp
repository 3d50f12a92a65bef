// What a provider request carries besides its body: its authentication, its
// options with the secrets to keep out of failure texts, and what the
// response headers say about retrying and about the request's id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/reliability.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_http_kit {

// How one request is authenticated.
struct HttpAuth {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Bearer {
    std::string token;
    friend bool operator==(const Bearer&, const Bearer&) = default;
  };
  struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
  };
  struct Query {
    std::string name;
    std::string value;
    friend bool operator==(const Query&, const Query&) = default;
  };
  std::variant<None, Bearer, Header, Query> value;

  static HttpAuth none() { return {}; }
  static HttpAuth bearer(std::string token) { return {Bearer{std::move(token)}}; }
  static HttpAuth header(std::string name, std::string value) { return {Header{std::move(name), std::move(value)}}; }
  static HttpAuth query(std::string name, std::string value) { return {Query{std::move(name), std::move(value)}}; }

  // Bearer: "authorization: Bearer <token>" (sensitive); Header: that header
  // appended; Query: name=value appended to the URL's query, form-encoded.
  void apply(HttpRequest& request) const;
  // The secret this authentication carries (empty for None).
  std::string_view secret() const noexcept;

  friend bool operator==(const HttpAuth&, const HttpAuth&) = default;
};

// The options of one provider request. Owns copies, so that it can travel
// into coroutines.
struct HttpRequestOptions {
  std::string provider;   // label in failure texts
  std::string operation;  // e.g. "Chat Completions"
  std::vector<std::pair<std::string, std::string>> headers;  // after the authentication, in order
  std::vector<std::string> secrets;                          // besides the authentication's own
  std::optional<kelvo_api::reliability::ReliabilityRequestPolicy> reliability;
  HttpAuth auth;
  std::optional<std::chrono::nanoseconds> response_headers_timeout;

  // The authentication's secret when not empty, then every extra secret in
  // order (empty ones included).
  std::vector<std::string> collect_secrets() const;
};

// What a "retry-after" header says.
struct RetryAfter {
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::chrono::seconds delay{0};

  // The first "retry-after" header, when it is visible text and parses.
  static std::optional<RetryAfter> from_headers(const HttpHeaders& headers);
  // Delta seconds (digits only) or an HTTP date (parse_http_date); anything
  // else gives none.
  static std::optional<RetryAfter> parse(std::string_view text);
  // The same with explicit clock readings (tests).
  static std::optional<RetryAfter> parse_at(std::string_view text, std::chrono::system_clock::time_point wall,
                                            std::chrono::steady_clock::time_point monotonic);
};

// What a failure that did not wait out a Retry-After adds to its message, so
// that the reader learns how long the provider asked for: "; the provider
// asked to wait 24 hours (Retry-After: 86400 s) before trying again".
std::string retry_after_refused_note(std::chrono::seconds delay);

// An HTTP/1.1 date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"; the weekday is not checked, the zone's case is ignored),
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50
// years past `wall`'s year is taken from the century before) and asctime
// ("Sun Nov  6 08:49:37 1994"). Dates before 1970, out-of-range fields
// (seconds up to 60 are accepted) and any other text give none.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text,
                                                                      std::chrono::system_clock::time_point wall);

// Proleptic Gregorian days since 1970-01-01, none before it. A day past the
// month's end rolls over into the next month.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// The first non-empty of "x-request-id", "request-id", "openai-request-id",
// "anthropic-request-id" and "x-amzn-requestid", trimmed.
std::optional<std::string> extract_request_id(const HttpHeaders& headers);

// Whether every byte is visible ASCII or a tab.
bool is_visible_header_text(std::string_view value) noexcept;

// A time-out that the environment variable `variable` sets as a decimal
// number of milliseconds (an optional leading "+", then digits only) above 0
// and small enough for a nanosecond duration; `fallback` when it is unset or
// anything else.
std::chrono::milliseconds timeout_from_env(const char* variable, std::chrono::milliseconds fallback);

// RFC 3986 percent-encoding: unreserved characters (letters, digits, "-",
// ".", "_", "~") and those in `keep` stay, every other byte becomes "%XX"
// (upper-case hex), so ":" is "%3A" and "/" is "%2F" unless kept.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace kelvo_http_kit
