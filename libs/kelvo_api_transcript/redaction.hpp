// Redaction of recorded JSON values: before a request, response,
// notification or event envelope goes into a transcript, every value under a
// key that looks like a credential, and every value the caller names by key
// or JSON Pointer, becomes the text "<redacted>"; string values that carry a
// secret-looking word (a bearer token, "api_key=...") have that word
// replaced. Members are never removed and keys never change.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_api_transcript {

inline constexpr std::string_view kRedactionMarker = "<redacted>";

namespace rule {
// Every member whose normalised key equals the normalised name, at any depth.
struct Key {
  std::string name;
};
// The value an RFC 6901 pointer selects; "" selects the whole value.
struct Pointer {
  std::string pointer;
};
}  // namespace rule
using TranscriptRedactionRule = std::variant<rule::Key, rule::Pointer>;

class TranscriptRedactor {
 public:
  TranscriptRedactor() = default;
  explicit TranscriptRedactor(std::vector<TranscriptRedactionRule> rules) : rules_(std::move(rules)) {}

  // Redacts in place; the places redacted ("$/params/apiKey"), sorted by
  // bytes without repeats.
  std::vector<std::string> redact_value(kelvo_base::Json& value) const;

  // A recorded text (for example pasted input) with its secret-looking words
  // replaced; the text unchanged when it has none.
  static std::string redact_text(std::string_view text);

 private:
  std::vector<TranscriptRedactionRule> rules_;
};

// ASCII letters and digits only, lower-cased: "X-Api-Key" -> "xapikey".
std::string normalize_key(std::string_view key);
// Whether the normalised key ends with a credential name.
bool is_sensitive_key(std::string_view key);

void redact_sensitive_keys(kelvo_base::Json& value, const std::string& path, std::vector<std::string>& paths);
void redact_named_key(kelvo_base::Json& value, std::string_view name, const std::string& path,
                      std::vector<std::string>& paths);
void redact_leaf(kelvo_base::Json& value, const std::string& path, std::vector<std::string>& paths);

}  // namespace kelvo_api_transcript
