/*
 * Replaces secrets in a JSON value in place and collects the place of each replacement.
 * redact_value first runs the built-in credential and text pass, then the caller's rules in their
 * given order, and the steps share one path list that is sorted and stripped of repeats at the
 * end. Both key passes walk the value through key_pass and differ in how a key is matched and
 * whether strings are scanned. Later steps see what earlier ones left, so a pointer into an object
 * already replaced by the marker finds nothing.
 */
#include "kelvo_api_transcript/redaction.hpp"

#include <algorithm>

#include "kelvo_api/reliability.hpp"

namespace kelvo_api_transcript {

namespace {

// Compared against the end of a normalised key. The last four are names
// that carry credentials without saying "token" or "secret".
constexpr std::string_view kSensitiveNames[] = {
    "authorization", "apikey",   "accesstoken",  "refreshtoken",   "idtoken",     "token",
    "secret",        "password", "geminiapikey", "xaiapikey",      "supergrokapikey", "openaikey",
    "anthropicapikey", "cookie", "privatekey",   "codeverifier",   "credentials",
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Turns each run of white space into one space and drops it at both ends, so "a  b\n c" gives "a b
// c". A leading run never sets `pending`, and a trailing one is never written out.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (const char c : text) {
    if (is_ascii_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Escapes a key for use as one JSON Pointer token: "a/b~c" becomes "a~1b~0c". Working character by
// character keeps the "~" of an escape from being escaped again.
std::string escape_key(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Walks depth first, building the path on the way down. A member whose key matches is handed to
// redact_leaf whole and not entered, so an object under "credentials" yields one path and none for
// its members.
template <class Matches>
void key_pass(kelvo_base::Json& value, const std::string& path, std::vector<std::string>& paths, Matches matches,
              bool scan_strings) {
  if (auto* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      key_pass((*array)[i], path + "/" + std::to_string(i), paths, matches, scan_strings);
    }
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      const std::string child = path + "/" + escape_key(member.first);
      if (matches(member.first)) {
        redact_leaf(member.second, child, paths);
      } else {
        key_pass(member.second, child, paths, matches, scan_strings);
      }
    }
  } else if (scan_strings) {
    if (std::string* text = value.if_string()) {
      std::string redacted = TranscriptRedactor::redact_text(*text);
      if (redacted != *text) {
        *text = std::move(redacted);
        paths.push_back(path);
      }
    }
  }
}

// Follows the pointer one token at a time. On failure it returns null and leaves `*out` untouched,
// so callers must test the result before using `*out`.
const kelvo_base::Json* lookup_pointer(kelvo_base::Json& value, std::string_view pointer, kelvo_base::Json** out) {
  kelvo_base::Json* current = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    std::string token;
    const std::string_view raw = pointer.substr(0, end);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Decoding in a single pass makes "~01" the text "~1" and not "/". A "~" followed by
      // anything but 0 or 1 is kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (auto* object = current->if_object()) {
      current = object->find(token);
      if (current == nullptr) return nullptr;
    } else if (auto* array = current->if_array()) {
      // An array index must be plain digits without a leading zero: "0" and "10" pass, "01" and
      // "-" do not. std::stoull alone would also take a sign or leading spaces.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return nullptr;
      }
      const std::size_t index = std::stoull(token);
      if (index >= array->size()) return nullptr;
      current = &(*array)[index];
    } else {
      return nullptr;
    }
  }
  *out = current;
  return current;
}

}  // namespace

std::string normalize_key(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// Matching the end lets prefixes vary: "next_page_token" becomes "nextpagetoken" and matches
// "token", while "max_tokens" and "tokenizer" do not.
bool is_sensitive_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  return std::any_of(std::begin(kSensitiveNames), std::end(kSensitiveNames),
                     [&](std::string_view name) { return normalized.ends_with(name); });
}

std::string TranscriptRedactor::redact_text(std::string_view text) {
  // The secret-like text redactor also collapses white space; keep a text
  // that holds nothing secret exactly as it was.
  std::string redacted = kelvo_api::reliability::redact_secret_like_text(text);
  if (redacted == collapse_whitespace(text)) return std::string(text);
  return redacted;
}

// A null stays null and adds no path, so a transcript still shows that no credential was set.
void redact_leaf(kelvo_base::Json& value, const std::string& path, std::vector<std::string>& paths) {
  if (value.is_null()) return;
  value = kelvo_base::Json(std::string(kRedactionMarker));
  paths.push_back(path);
}

void redact_sensitive_keys(kelvo_base::Json& value, const std::string& path, std::vector<std::string>& paths) {
  key_pass(value, path, paths, [](std::string_view key) { return is_sensitive_key(key); }, true);
}

// Compares whole normalised names, unlike is_sensitive_key: "bytesBase64" matches "bytes_base64"
// but not "bytesBase64Url".
void redact_named_key(kelvo_base::Json& value, std::string_view name, const std::string& path,
                      std::vector<std::string>& paths) {
  const std::string wanted = normalize_key(name);
  key_pass(value, path, paths, [&](std::string_view key) { return normalize_key(key) == wanted; }, false);
}

std::vector<std::string> TranscriptRedactor::redact_value(kelvo_base::Json& value) const {
  std::vector<std::string> paths;
  redact_sensitive_keys(value, "$", paths);
  for (const TranscriptRedactionRule& r : rules_) {
    if (const auto* key = std::get_if<rule::Key>(&r)) {
      redact_named_key(value, key->name, "$", paths);
    } else {
      const std::string& pointer = std::get<rule::Pointer>(r).pointer;
      // The whole value is replaced here without redact_leaf, so even a null root becomes the
      // marker.
      if (pointer.empty()) {
        value = kelvo_base::Json(std::string(kRedactionMarker));
        paths.push_back("$");
        continue;
      }
      kelvo_base::Json* target = nullptr;
      if (lookup_pointer(value, pointer, &target) != nullptr) redact_leaf(*target, "$" + pointer, paths);
    }
  }
  // std::unique drops only neighbouring repeats, so the sort must come first. Repeats arise when
  // two steps hit the same place, such as a sensitive key that a pointer also names.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace kelvo_api_transcript
