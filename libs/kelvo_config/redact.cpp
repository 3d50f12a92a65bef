// The printed form of configuration records: the written TOML with every
// secret replaced, so that no log line or error report shows a key.
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/toml_record.hpp"
#include "kelvo_config/toml_text.hpp"

namespace kelvo_config::detail {
namespace {

using kelvo_base::Json;

constexpr std::string_view kRedacted = "<redacted>";

// The words of a key: split at "_", "-", "." and lower-to-upper case steps,
// lower-cased. "apiKey" and "api_key" both give {"api", "key"}.
std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words(1);
  char previous = '\0';
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!words.back().empty()) words.emplace_back();
    } else {
      if (c >= 'A' && c <= 'Z' && previous >= 'a' && previous <= 'z' && !words.back().empty()) words.emplace_back();
      words.back().push_back(kelvo_base::ascii_lower(c));
    }
    previous = c;
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

// Keys whose values are credentials. A key ending in "env" names the
// variable that holds one ("api_key_env"), which is safe to show.
bool is_secret_key(std::string_view key) {
  const std::vector<std::string> words = key_words(key);
  if (words.empty() || words.back() == "env") return false;
  static constexpr std::string_view kSecretWords[] = {
      "key",    "apikey",      "token",       "secret", "password",      "passwd",    "passphrase",
      "credential", "credentials", "auth",  "authorization", "cookie", "privatekey", "dsn"};
  for (const std::string& word : words) {
    for (std::string_view secret : kSecretWords) {
      if (word == secret) return true;
    }
  }
  // Database connection URLs carry the password in their user part.
  return words.size() >= 2 && words[words.size() - 2] == "database" && words.back() == "url";
}

// "scheme://user:password@host/..." with the user part replaced.
std::string without_url_credentials(const std::string& text) {
  std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const std::size_t start = scheme + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority =
      std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return text;
  return text.substr(0, start) + std::string(kRedacted) + text.substr(start + at);
}

void redact(Json& value) {
  if (std::string* text = value.if_string()) {
    *text = without_url_credentials(*text);
  } else if (kelvo_base::JsonArray* items = value.if_array()) {
    for (Json& item : *items) redact(item);
  } else if (kelvo_base::JsonObject* table = value.if_object()) {
    for (auto& [key, member] : *table) {
      if (!member.is_null() && is_secret_key(key)) {
        member = Json(std::string(kRedacted));
      } else {
        redact(member);
      }
    }
  }
}

}  // namespace

std::string redacted_toml_text(kelvo_base::JsonObject table) {
  Json root(std::move(table));
  redact(root);
  try {
    return emit_toml_document(root.get_object());
  } catch (const kelvo_base::Error& e) {
    return std::string("<configuration that cannot be printed: ") + e.what() + ">";
  }
}

}  // namespace kelvo_config::detail

namespace kelvo_config::detail {

kelvo_base::JsonObject write_table(const void* owner, const WriteField* fields, std::size_t count) {
  kelvo_base::JsonObject out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) fields[i](owner, out);
  return out;
}

}  // namespace kelvo_config::detail
