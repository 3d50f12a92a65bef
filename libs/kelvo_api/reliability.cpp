#include "kelvo_api/reliability.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_base/text.hpp"

namespace kelvo_api::reliability {
namespace {

using kelvo_base::Json;

// The policy as it appears on the wire: a missing key is told apart from a
// present one so that each gets its own default (see json_read).
struct PolicyWire {
  std::optional<std::uint32_t> provider_retry_max_attempts;
  std::optional<std::uint64_t> provider_retry_initial_backoff_ms;
  std::optional<std::uint32_t> provider_retry_backoff_factor;
  std::optional<bool> retry_empty_provider_body;
  std::optional<std::vector<std::uint16_t>> provider_retry_status_codes;
};
constexpr auto json_record(kelvo_base::JsonTag<PolicyWire>) {
  using kelvo_base::field;
  using T = PolicyWire;
  return kelvo_base::record<T>(
      "ReliabilityRequestPolicy",
      field("providerRetryMaxAttempts", &T::provider_retry_max_attempts).skip_if_absent(),
      field("providerRetryInitialBackoffMs", &T::provider_retry_initial_backoff_ms).skip_if_absent(),
      field("providerRetryBackoffFactor", &T::provider_retry_backoff_factor).skip_if_absent(),
      field("retryEmptyProviderBody", &T::retry_empty_provider_body).skip_if_absent(),
      field("providerRetryStatusCodes", &T::provider_retry_status_codes).skip_if_absent());
}

constexpr std::string_view kMarker = "[redacted]";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

enum class WordTest { Keep, Redact, RedactWithNext };

WordTest test_word(std::string_view word) {
  const std::string lower = kelvo_base::to_ascii_lower(word);
  // The bearer scheme and the Authorization header are followed by the
  // credential itself, which looks like any other word.
  if (starts_with(lower, "bearer") || starts_with(lower, "authorization:")) return WordTest::RedactWithNext;
  if (starts_with(lower, "sk-") || contains(lower, "api_key=") || contains(lower, "apikey=") ||
      contains(lower, "token=")) {
    return WordTest::Redact;
  }
  return WordTest::Keep;
}

// The header name alone; "Authorization:Basic" already holds its scheme.
bool is_bare_authorization_header(std::string_view word) {
  return kelvo_base::equals_ignore_ascii_case(word, "authorization:");
}

// An authentication scheme name ("Basic", "token", "Digest"): an HTTP token
// made of letters, digits, "-" and "_", starting with a letter. A credential
// of that shape is taken for a scheme too, which only costs one more word.
bool looks_like_scheme(std::string_view word) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (word.empty() || word.size() > 32 || !is_alpha(word.front())) return false;
  return std::all_of(word.begin(), word.end(),
                     [&](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; });
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
    const bool space = c.valid && kelvo_base::is_whitespace(c.value);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += c.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace

ReliabilityDetails ReliabilityDetails::make_redacted(std::string text) {
  return ReliabilityDetails{redact_secret_like_text(text), true};
}

bool ReliabilityRequestPolicy::is_retry_status(std::uint16_t status) const noexcept {
  return std::find(provider_retry_status_codes.begin(), provider_retry_status_codes.end(), status) !=
         provider_retry_status_codes.end();
}

Json json_write(const ReliabilityRequestPolicy& policy) {
  PolicyWire wire{policy.provider_retry_max_attempts, policy.provider_retry_initial_backoff_ms,
                  policy.provider_retry_backoff_factor, policy.retry_empty_provider_body, std::nullopt};
  if (!policy.provider_retry_status_codes.empty()) {
    wire.provider_retry_status_codes = policy.provider_retry_status_codes;
  }
  return kelvo_base::to_json(wire);
}

ReliabilityRequestPolicy json_read(kelvo_base::JsonTag<ReliabilityRequestPolicy>, const Json& json) {
  const PolicyWire wire = kelvo_base::from_json<PolicyWire>(json);
  const ReliabilityRequestPolicy defaults;
  ReliabilityRequestPolicy policy;
  policy.provider_retry_max_attempts = wire.provider_retry_max_attempts.value_or(defaults.provider_retry_max_attempts);
  policy.provider_retry_initial_backoff_ms =
      wire.provider_retry_initial_backoff_ms.value_or(defaults.provider_retry_initial_backoff_ms);
  policy.provider_retry_backoff_factor =
      wire.provider_retry_backoff_factor.value_or(defaults.provider_retry_backoff_factor);
  policy.retry_empty_provider_body = wire.retry_empty_provider_body.value_or(defaults.retry_empty_provider_body);
  // The writer leaves the list out only when it is empty.
  policy.provider_retry_status_codes = wire.provider_retry_status_codes.value_or(std::vector<std::uint16_t>{});
  return policy;
}

std::string json_expecting(kelvo_base::JsonTag<ReliabilityRequestPolicy>) {
  return kelvo_base::json_expecting<PolicyWire>();
}

std::uint64_t provider_retry_delay_ms(const ReliabilityRequestPolicy& policy, std::uint32_t attempt) noexcept {
  const std::uint64_t initial = policy.provider_retry_initial_backoff_ms;
  if (attempt <= 1) return initial;
  const std::uint64_t factor = std::max<std::uint32_t>(policy.provider_retry_backoff_factor, 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t power = 1;
  // Stops early once the power saturates (at most 64 rounds for a factor of
  // 2 or more) or cannot grow (a factor of 1).
  for (std::uint32_t i = 1; i < attempt && power != kMax && factor != 1; ++i) {
    power = kelvo_base::saturating_mul(power, factor);
  }
  return kelvo_base::saturating_mul(initial, power);
}

std::string provider_retry_status_cause(std::uint16_t status) { return "status_" + std::to_string(status); }

Json provider_retry_metadata(std::uint32_t attempt, std::string_view cause, const ReliabilityRequestPolicy& policy) {
  return Json{
      {"kind", "reliability_retry_attempt"},
      {"errorClass", "provider_error"},
      {"decision", "retry"},
      {"attempt", attempt},
      {"delayMs", provider_retry_delay_ms(policy, attempt)},
      {"cause", cause},
  };
}

std::string redact_secret_like_text(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  std::string out;
  out.reserve(text.size());
  bool redact_next = false;
  bool after_header = false;  // the previous word was a bare Authorization header name
  for (std::string_view word : words) {
    if (!out.empty()) out += ' ';
    const WordTest test = test_word(word);
    const bool carried = redact_next;
    redact_next = test == WordTest::RedactWithNext;
    // "Authorization: Basic <credential>": the scheme word is followed by the
    // credential, so that word goes too.
    if (carried && after_header && !redact_next && looks_like_scheme(word)) redact_next = true;
    after_header = redact_next && is_bare_authorization_header(word);
    if (carried || test != WordTest::Keep) {
      out += kMarker;
    } else {
      out += word;
    }
  }
  return out;
}

}  // namespace kelvo_api::reliability
