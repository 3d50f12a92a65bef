#include "kelvo_api/provider_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ostream>
#include <utility>
#include <vector>

#include "kelvo_api/reliability.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::provider_error {
namespace {

using kelvo_base::Json;

struct KindInfo {
  std::string_view name;
  std::string_view cause;
};

constexpr std::array<KindInfo, 12> kKinds = {{
    {"Transport", "transport_error"},
    {"StreamInterrupted", "stream_interrupted"},
    {"RateLimited", "rate_limit"},
    {"ServerOverloaded", "server_overloaded"},
    {"ContextWindowExceeded", "context_window_exceeded"},
    {"UsageLimit", "usage_limit"},
    {"QuotaExceeded", "quota_exceeded"},
    {"Authentication", "authentication"},
    {"InvalidRequest", "invalid_request"},
    {"Protocol", "protocol_error"},
    {"ToolSearchExhausted", "tool_search_exhausted"},
    {"RequestTooLarge", "request_too_large"},
}};

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kBodyLimitBytes = 4096;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

template <std::size_t N>
bool equals_any(std::string_view value, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

std::string_view summary_for(std::uint16_t status) {
  switch (status) {
    case 400: return "invalid request, model, or provider configuration";
    case 401:
    case 403: return "authentication or permission failed";
    case 402: return "payment required or quota exhausted";
    case 404: return "endpoint or model not found";
    case 413: return "request payload too large";
    case 429: return "rate limited or quota exhausted";
    default: break;
  }
  if (status >= 500 && status <= 599) return "provider server error";
  return "provider returned a non-success response";
}

// The first of /error/code, /error/type and /code that exists decides: a
// string is the code, any other value means there is none.
std::optional<std::string> extract_provider_code(std::string_view body) {
  Json parsed;
  try {
    parsed = kelvo_base::parse_json(body);
  } catch (const kelvo_base::JsonError&) {
    return std::nullopt;
  }
  const Json* found = nullptr;
  if (const Json* error = parsed.find("error"); error != nullptr && error->is_object()) {
    found = error->find("code");
    if (found == nullptr) found = error->find("type");
  }
  if (found == nullptr) found = parsed.find("code");
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return *found->if_string();
}

bool is_context_window_exceeded(std::string_view lower_body, const std::optional<std::string>& code) {
  static constexpr std::array<std::string_view, 3> kCodes = {"prompt_too_long", "context_length_exceeded",
                                                             "exceed_context_size_error"};
  static constexpr std::array<std::string_view, 8> kPhrases = {
      "exceed_context_size_error", "context_length_exceeded", "maximum context length",
      "context length exceeded",   "context window exceeded", "prompt is too long",
      "input is too long",         "exceeds the context window"};
  if (code && equals_any(*code, kCodes)) return true;
  return contains_any(lower_body, kPhrases);
}

ProviderFailureKind kind_for(std::uint16_t status, std::string_view lower_body,
                             const std::optional<std::string>& code) {
  using K = ProviderFailureKind;
  switch (status) {
    case 400:
      if (is_context_window_exceeded(lower_body, code)) return K::ContextWindowExceeded;
      return is_quota_exceeded(lower_body, code) ? K::QuotaExceeded : K::InvalidRequest;
    case 401:
    case 403: return K::Authentication;
    case 402: return K::QuotaExceeded;
    case 413: return K::RequestTooLarge;
    case 429: return is_quota_exceeded(lower_body, code) ? K::QuotaExceeded : K::RateLimited;
    default: break;
  }
  if (status >= 500 && status <= 599) return K::ServerOverloaded;
  if (status >= 404 && status <= 499) {
    return is_quota_exceeded(lower_body, code) ? K::QuotaExceeded : K::InvalidRequest;
  }
  return K::Protocol;
}

// The forms in which a server may echo a secret besides the literal one: its
// base64 (standard and URL-safe, at each of the three alignments it can
// take inside a longer encoded text, as in a Basic credential) and its
// percent-encoding (upper- and lower-case hexadecimal). An aligned form
// leaves out the characters that bytes around the secret also decide.
std::vector<std::string> encoded_forms(const std::string& secret) {
  std::vector<std::string> forms;
  const auto add = [&](std::string form) {
    if (form.size() >= kMinScrubSecretChars && form != secret &&
        std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  for (std::size_t lead = 0; lead < 3; ++lead) {
    std::string encoded = kelvo_base::base64_encode(std::string(lead, '\0') + secret);
    // Whole groups of secret bytes only: a group shared with a byte before
    // or after the secret is left out.
    const std::size_t first = lead == 0 ? 0 : 4;
    const std::size_t bytes = lead + secret.size();
    const std::size_t whole = bytes / 3 * 4;
    if (whole <= first) continue;
    std::string middle = encoded.substr(first, whole - first);
    if (lead != 0 && middle.size() < 2 * kMinScrubSecretChars) continue;
    // Where the secret ends the encoded text, its last, partial group too.
    std::string to_end = encoded.substr(first);
    while (!to_end.empty() && to_end.back() == '=') to_end.pop_back();
    for (std::string form : {std::move(middle), std::move(to_end)}) {
      std::string url = form;
      for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
      add(std::move(form));
      add(std::move(url));
    }
  }
  for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
    std::string encoded;
    for (const unsigned char c : secret) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        encoded += static_cast<char>(c);
      } else {
        encoded += '%';
        encoded += hex[c >> 4];
        encoded += hex[c & 0xF];
      }
    }
    add(std::move(encoded));
  }
  return forms;
}

// Hides every byte that belongs to an occurrence of a secret. Occurrences of
// different secrets that overlap (one secret inside another, or two sharing
// some bytes) become one marker, so no part of either survives; searching
// the original text also keeps a short secret from matching inside a marker.
// Each secret's own occurrences are found left to right without overlap.
std::string replace_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end)
  const auto find_all = [&](const std::string& pattern) {
    for (std::size_t hit = text.find(pattern); hit != std::string_view::npos;
         hit = text.find(pattern, hit + pattern.size())) {
      ranges.emplace_back(hit, hit + pattern.size());
    }
  };
  for (const std::string& secret : secrets) {
    if (!is_scrub_pattern(secret)) continue;
    find_all(secret);
    for (const std::string& form : encoded_forms(secret)) find_all(form);
  }
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    std::size_t begin = ranges[i].first;
    std::size_t end = ranges[i].second;
    // Touching but not overlapping occurrences stay separate markers.
    for (++i; i < ranges.size() && ranges[i].first < end; ++i) end = std::max(end, ranges[i].second);
    out.append(text.substr(from, begin - from));
    out += kRedacted;
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// A code as recorded: secret-looking words replaced, and otherwise exactly
// as received (the redaction would also collapse its white space).
std::string recorded_code(const std::string& code) {
  std::string redacted = reliability::redact_secret_like_text(code);
  return redacted.find("[redacted]") == std::string::npos ? code : redacted;
}

void debug_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    out += "Some(" + kelvo_base::debug_quote(*value) + ")";
  } else {
    out += "None";
  }
}

}  // namespace

bool is_scrub_pattern(std::string_view secret) noexcept {
  std::size_t characters = 0;
  for (unsigned char byte : secret) {
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return characters >= kMinScrubSecretChars;
}

std::string_view cause_text(ProviderFailureKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].cause; }

std::string_view variant_name(ProviderFailureKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].name; }

bool is_retryable(ProviderFailureKind kind) noexcept {
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(ProviderFailureKind::ServerOverloaded);
}

ProviderFailure ProviderFailure::make(ProviderFailureKind kind, std::string message) {
  ProviderFailure failure;
  failure.kind = kind;
  failure.message = std::move(message);
  return failure;
}

Json ProviderFailure::metadata() const { return metadata(RetryClock::now()); }

Json ProviderFailure::metadata(RetryClock::time_point now) const {
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json retry_after;
  if (retry_not_before) {
    std::uint64_t ms = 0;
    if (*retry_not_before > now) {
      // Whole milliseconds, rounded down; a positive signed count always
      // fits the unsigned result.
      ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*retry_not_before - now).count());
    }
    retry_after = Json(ms);
  }
  return Json{
      {"kind", "provider_failure"},
      {"cause", cause_text(kind)},
      // Recorded with the thread: a code quoted from a provider's own error
      // event has not been through the transport's scrub.
      {"providerCode", provider_code ? Json(recorded_code(*provider_code)) : Json()},
      {"status", status ? Json(*status) : Json()},
      {"requestId", optional_text(request_id)},
      {"responseId", optional_text(response_id)},
      {"retryable", is_retryable()},
      {"retryBudgetExhausted", retry_budget_exhausted},
      {"retryAfterMs", std::move(retry_after)},
  };
}

std::string ProviderFailure::debug_string() const {
  std::string out = "ProviderFailure { kind: ";
  out += variant_name(kind);
  out += ", message: " + kelvo_base::debug_quote(message);
  out += ", provider_code: ";
  debug_optional_text(out, provider_code);
  out += ", status: ";
  out += status ? "Some(" + std::to_string(*status) + ")" : "None";
  out += ", request_id: ";
  debug_optional_text(out, request_id);
  out += ", response_id: ";
  debug_optional_text(out, response_id);
  out += ", retry_not_before: ";
  if (retry_not_before) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(retry_not_before->time_since_epoch());
    out += "Some(Instant { nanos: " + std::to_string(ns.count()) + " })";
  } else {
    out += "None";
  }
  out += ", retry_budget_exhausted: ";
  out += retry_budget_exhausted ? "true" : "false";
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const ProviderFailure& failure) { return out << failure.debug_string(); }

ProviderFailureError::ProviderFailureError(ProviderFailure failure)
    : kelvo_base::Error(failure.message), failure_(std::make_shared<const ProviderFailure>(std::move(failure))) {}

const ProviderFailure* find_provider_failure(const std::exception& error) noexcept {
  if (const auto* carried = dynamic_cast<const ProviderFailureError*>(&error)) return &carried->failure();
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return find_provider_failure(nested->nested_ptr());
  }
  return nullptr;
}

const ProviderFailure* find_provider_failure(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The rethrown object is the one `error` holds, so the pointer stays
    // valid while `error` does.
    return find_provider_failure(e);
  } catch (...) {
    // not a std::exception, so no provider failure inside
    return nullptr;
  }
}

ProviderFailure classify_http_failure(std::string_view provider_label, std::string_view api_label,
                                      std::uint16_t status, std::string_view body,
                                      std::span<const std::string> secrets) {
  // The message ends up in events and logs that must stay valid UTF-8.
  std::string text = kelvo_base::is_valid_utf8(body) ? std::string(body) : kelvo_base::from_utf8_lossy(body);

  std::string scrubbed = scrub_secrets(text, secrets, kBodyLimitBytes);
  if (scrubbed.empty()) scrubbed = "(empty response body)";

  std::string message;
  message.reserve(provider_label.size() + api_label.size() + scrubbed.size() + 96);
  message.append(provider_label).append(" ").append(api_label).append(" error ");
  message += std::to_string(status);
  message.append(": ").append(summary_for(status));
  message.append("\n\n--- response body ---\n").append(scrubbed);

  const std::string lower = kelvo_base::to_ascii_lower(text);
  std::optional<std::string> code = extract_provider_code(text);

  ProviderFailure failure = ProviderFailure::make(kind_for(status, lower, code), std::move(message));
  // The code is compared as received but recorded scrubbed: it is quoted from
  // the body like the message.
  if (code) code = replace_secrets(*code, secrets);
  failure.provider_code = std::move(code);
  failure.status = status;
  return failure;
}

std::string scrub_secrets(std::string_view text, std::span<const std::string> secrets, std::size_t limit_bytes) {
  const std::string_view trimmed = kelvo_base::trim(text);
  std::string replaced = replace_secrets(trimmed, secrets);
  if (replaced.size() <= limit_bytes) return replaced;
  replaced.resize(kelvo_base::floor_char_boundary(replaced, limit_bytes));
  replaced += "\u2026(truncated, ";
  replaced += std::to_string(trimmed.size());
  replaced += " bytes total)";
  return replaced;
}

bool is_quota_exceeded(std::string_view lower_body, const std::optional<std::string>& provider_code) {
  static constexpr std::array<std::string_view, 3> kCodes = {"insufficient_quota", "billing_hard_limit_reached",
                                                             "quota_exceeded"};
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "insufficient_quota",         "quota_exceeded",          "exceeded your current quota",
      "billing_hard_limit",         "credit balance is too low", "insufficient credits"};
  if (provider_code && equals_any(*provider_code, kCodes)) return true;
  return contains_any(lower_body, kPhrases);
}

}  // namespace kelvo_api::provider_error
