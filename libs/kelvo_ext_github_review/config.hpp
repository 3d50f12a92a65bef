// Settings of the GitHub review publisher, read from the table
// [review.publishers.github] of config.toml:
//
//   [review.publishers.github]
//   mode = "http"            # auto (default), cli / gh, http / api
//   event = "request-changes"
//   min_priority = "p1"
//   token_env = "MY_TOKEN"   # GITHUB_TOKEN by default
//
// The token itself never lives in the settings: it is read from the named
// environment variable when it is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/review.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_github_review {

inline constexpr std::string_view kGithubApiBaseUrl = "https://api.github.com";
inline constexpr std::string_view kGithubApiHost = "api.github.com";
inline constexpr std::string_view kGithubWebHost = "github.com";

// Which transport publishes: gh when installed else the REST API (auto),
// always gh (cli), always the REST API (http).
enum class GithubReviewMode : std::uint8_t { Auto, Cli, Http };

// Trimmed, ASCII case ignored: "auto"; "cli" or "gh"; "http" or "api".
std::optional<GithubReviewMode> parse_github_review_mode(std::string_view text);

// The kind of pull-request review, written to GitHub as its upper-case name.
enum class GithubReviewEvent : std::uint8_t { Comment, RequestChanges, Approve };

// Trimmed, ASCII case ignored, "-" read as "_": "COMMENT",
// "REQUEST_CHANGES" or "APPROVE".
std::optional<GithubReviewEvent> parse_github_review_event(std::string_view text);
std::string_view github_review_event_name(GithubReviewEvent event) noexcept;

// The table as written; every key optional.
struct GithubReviewConfigToml {
  std::optional<std::string> mode;
  std::optional<std::string> event;
  std::optional<std::string> min_priority;
  std::optional<std::string> token_env;
  std::optional<std::string> gh_bin;
  std::optional<std::string> api_base_url;
  std::optional<std::uint64_t> timeout_seconds;
};

struct GithubReviewConfig {
  std::string token_env = "GITHUB_TOKEN";
  std::string gh_bin = "gh";  // a bare name looked up on PATH, or a path
  std::string api_base_url = std::string(kGithubApiBaseUrl);
  std::uint64_t timeout_seconds = 20;  // per REST request
  GithubReviewMode mode = GithubReviewMode::Auto;
  GithubReviewEvent event = GithubReviewEvent::Comment;
  // Findings less severe than this are not published.
  kelvo_api::review::ReviewPriority min_priority = kelvo_api::review::ReviewPriority::P3;

  static GithubReviewConfig defaults() { return {}; }

  // The table's value as the configuration reader hands it over. Throws
  // kelvo_base::Error: "[review.publishers.github]: " and the reader's
  // message for a value that is not a table, a key outside the list or a
  // value of the wrong type; then the errors of from_raw.
  static GithubReviewConfig from_table(const kelvo_base::Json& table);
  // Throws kelvo_base::Error naming the first bad key and its value.
  static GithubReviewConfig from_raw(const GithubReviewConfigToml& raw);

  // The trimmed value of the token_env variable; none when it is unset,
  // not UTF-8 or blank.
  std::optional<std::string> token() const;

  friend bool operator==(const GithubReviewConfig&, const GithubReviewConfig&) = default;
};

}  // namespace kelvo_ext_github_review
