#include "kelvo_api/processes.hpp"

#include <array>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::processes {

namespace {

// Substrings of the lower-cased argument that mark it as carrying a secret.
// "key=" and "key:" catch NAME_KEY=value and header forms the longer words
// miss ("--key=...", "X-Auth-Key: ...").
constexpr std::array<std::string_view, 14> kSecretWords = {
    "token",      "secret",        "password", "passwd",     "passphrase", "apikey", "api_key",
    "api-key",    "authorization", "bearer",   "credential", "cookie",     "key=",   "key:"};

bool has_secret_word(std::string_view lower) {
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The user part of a URL ("scheme://user[:password]@host..."), as a range of
// the argument; none when the argument holds no such part.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<Range> url_user_part(std::string_view argument) {
  std::size_t scheme_end = argument.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::size_t begin = scheme_end + 3;
  std::size_t authority_end = argument.find_first_of("/?#", begin);
  if (authority_end == std::string_view::npos) authority_end = argument.size();
  std::string_view authority = argument.substr(begin, authority_end - begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return Range{begin, begin + at};
}

// A name a shell or a program would put before "=": the only text of a
// secret-like argument that is safe to keep. Anything else ("Authorization:
// Basic dXNlcjpwYXNz==") may hold the secret itself before its first "=".
bool is_plain_name(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) return true;
    i += c.length;
  }
  return false;
}

// The argument with its secret hidden, or none when it holds none.
std::optional<std::string> redact_secret(std::string_view argument) {
  const bool word = has_secret_word(kelvo_base::to_ascii_lower(argument));
  const std::optional<Range> user = word ? std::nullopt : url_user_part(argument);
  if (!word && !user) return std::nullopt;
  if (std::size_t eq = argument.find('='); eq != std::string_view::npos && is_plain_name(argument.substr(0, eq))) {
    return std::string(argument.substr(0, eq)) + "=" + std::string(kRedacted);
  }
  if (word) return std::string(kRedacted);
  return std::string(argument.substr(0, user->begin)) + std::string(kRedacted) +
         std::string(argument.substr(user->end));
}

// A flag or header name whose value is the next argument: "--password",
// "X-Api-Key:", "Bearer".
bool takes_secret_value(std::string_view argument) {
  if (argument.empty() || argument.find('=') != std::string_view::npos) return false;
  const std::string lower = kelvo_base::to_ascii_lower(argument);
  if (!has_secret_word(lower)) return false;
  return argument.front() == '-' || argument.back() == ':' || lower == "bearer";
}

}  // namespace

bool is_live(const ProcessState& state) noexcept {
  return std::holds_alternative<Starting>(state) || std::holds_alternative<Running>(state) ||
         std::holds_alternative<Stopping>(state);
}

bool is_secret_like(std::string_view argument) {
  return has_secret_word(kelvo_base::to_ascii_lower(argument)) || url_user_part(argument).has_value();
}

std::string redact_command_part(std::string_view argument) {
  if (std::optional<std::string> redacted = redact_secret(argument)) return *std::move(redacted);
  if (has_whitespace(argument)) return kelvo_base::debug_quote(argument);
  return std::string(argument);
}

std::vector<std::string> redact_command(std::span<const std::string> command) {
  std::vector<std::string> out;
  out.reserve(command.size());
  bool hide_next = false;
  for (const std::string& argument : command) {
    if (hide_next && !(argument.size() > 0 && argument.front() == '-')) {
      hide_next = false;
      out.emplace_back(kRedacted);
      continue;
    }
    hide_next = takes_secret_value(argument);
    std::optional<std::string> redacted = redact_secret(argument);
    out.push_back(redacted ? *std::move(redacted) : argument);
  }
  return out;
}

std::string command_summary(std::span<const std::string> command) {
  std::string out;
  bool first = true;
  for (const std::string& argument : redact_command(command)) {
    if (!first) out += ' ';
    first = false;
    out += redact_command_part(argument);
  }
  return out;
}

}  // namespace kelvo_api::processes
