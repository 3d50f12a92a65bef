#include "kelvo_ext_github_review/config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_github_review {

using kelvo_base::Error;
using kelvo_base::Json;

namespace {

constexpr std::array<std::string_view, 7> kKeys = {"mode",   "event",        "min_priority",   "token_env",
                                                   "gh_bin", "api_base_url", "timeout_seconds"};

[[noreturn]] void table_error(const std::string& message) { throw Error("[review.publishers.github]: " + message); }

std::optional<std::string> read_text(const kelvo_base::JsonObject& table, std::string_view key) {
  const Json* value = table.find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    table_error("invalid type: " + value->describe() + ", expected a string for key `" + std::string(key) + "`");
  }
  return value->get_string();
}

std::optional<std::uint64_t> read_u64(const kelvo_base::JsonObject& table, std::string_view key) {
  const Json* value = table.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int()) {
    table_error("invalid value: " + value->describe() + ", expected u64 for key `" + std::string(key) + "`");
  }
  if (!value->is_uint()) {
    table_error("invalid type: " + value->describe() + ", expected u64 for key `" + std::string(key) + "`");
  }
  return value->get_uint();
}

std::string expected_keys() {
  std::string text;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i > 0) text += i + 1 == kKeys.size() ? ", or " : ", ";
    text += "`" + std::string(kKeys[i]) + "`";
  }
  return text;
}

// The value in double quotes, as the settings errors show it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void keep_if_set(std::string& field, const std::optional<std::string>& value) {
  if (!value) return;
  std::string_view text = kelvo_base::trim(*value);
  if (!text.empty()) field = std::string(text);
}

}  // namespace

std::optional<GithubReviewMode> parse_github_review_mode(std::string_view text) {
  std::string folded = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (folded == "auto") return GithubReviewMode::Auto;
  if (folded == "cli" || folded == "gh") return GithubReviewMode::Cli;
  if (folded == "http" || folded == "api") return GithubReviewMode::Http;
  return std::nullopt;
}

std::optional<GithubReviewEvent> parse_github_review_event(std::string_view text) {
  std::string folded = kelvo_base::to_ascii_upper(kelvo_base::trim(text));
  std::replace(folded.begin(), folded.end(), '-', '_');
  if (folded == "COMMENT") return GithubReviewEvent::Comment;
  if (folded == "REQUEST_CHANGES") return GithubReviewEvent::RequestChanges;
  if (folded == "APPROVE") return GithubReviewEvent::Approve;
  return std::nullopt;
}

std::string_view github_review_event_name(GithubReviewEvent event) noexcept {
  switch (event) {
    case GithubReviewEvent::Comment:
      return "COMMENT";
    case GithubReviewEvent::RequestChanges:
      return "REQUEST_CHANGES";
    case GithubReviewEvent::Approve:
      return "APPROVE";
  }
  return "COMMENT";
}

GithubReviewConfig GithubReviewConfig::from_table(const Json& table) {
  const kelvo_base::JsonObject* object = table.if_object();
  if (object == nullptr) table_error("invalid type: " + table.describe() + ", expected struct GithubReviewConfigToml");
  for (const auto& [key, value] : *object) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      table_error("unknown field `" + key + "`, expected one of " + expected_keys());
    }
  }
  GithubReviewConfigToml raw;
  raw.mode = read_text(*object, "mode");
  raw.event = read_text(*object, "event");
  raw.min_priority = read_text(*object, "min_priority");
  raw.token_env = read_text(*object, "token_env");
  raw.gh_bin = read_text(*object, "gh_bin");
  raw.api_base_url = read_text(*object, "api_base_url");
  raw.timeout_seconds = read_u64(*object, "timeout_seconds");
  return from_raw(raw);
}

GithubReviewConfig GithubReviewConfig::from_raw(const GithubReviewConfigToml& raw) {
  GithubReviewConfig config;
  if (raw.mode) {
    std::optional<GithubReviewMode> mode = parse_github_review_mode(*raw.mode);
    if (!mode) {
      throw Error("[review.publishers.github].mode = " + quoted(*raw.mode) + "; expected auto, cli or http");
    }
    config.mode = *mode;
  }
  if (raw.event) {
    std::optional<GithubReviewEvent> event = parse_github_review_event(*raw.event);
    if (!event) {
      throw Error("[review.publishers.github].event = " + quoted(*raw.event) +
                  "; expected COMMENT, REQUEST_CHANGES or APPROVE");
    }
    config.event = *event;
  }
  if (raw.min_priority) {
    std::optional<kelvo_api::review::ReviewPriority> priority =
        kelvo_api::review::parse_review_priority(*raw.min_priority);
    if (!priority) {
      throw Error("[review.publishers.github].min_priority = " + quoted(*raw.min_priority) +
                  "; expected p0, p1, p2 or p3");
    }
    config.min_priority = *priority;
  }
  keep_if_set(config.token_env, raw.token_env);
  keep_if_set(config.gh_bin, raw.gh_bin);
  keep_if_set(config.api_base_url, raw.api_base_url);
  if (raw.timeout_seconds && *raw.timeout_seconds != 0) config.timeout_seconds = *raw.timeout_seconds;
  return config;
}

std::optional<std::string> GithubReviewConfig::token() const {
  const char* value = std::getenv(token_env.c_str());
  if (value == nullptr || !kelvo_base::is_valid_utf8(value)) return std::nullopt;
  std::string_view text = kelvo_base::trim(value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace kelvo_ext_github_review
