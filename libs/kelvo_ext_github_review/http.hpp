// The GitHub REST API transport of the review publisher: a bearer token
// from the configured environment variable, four kinds of request, and the
// open pull request of the workspace's branch found through git when the
// user names none. The token is sent in a header marked sensitive and never
// appears in a message.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo_ext_github_review/backend.hpp"
#include "kelvo_ext_github_review/config.hpp"

namespace kelvo_http_kit {
class HttpClient;
class HttpResponse;
}  // namespace kelvo_http_kit

namespace kelvo_ext_github_review {

class HttpBackend final : public GithubBackend {
 public:
  // Throws ReviewPublishError (not configured) when the token is unset or
  // unusable.
  static std::shared_ptr<HttpBackend> create(const GithubReviewConfig& config);
  static bool is_configured(const GithubReviewConfig& config);

  // The decoded JSON answer of GET base_url/path.
  kelvo_base::Task<kelvo_base::Json> get(std::string path);
  // Owner, repository and number of the open pull request of the branch.
  kelvo_base::Task<PullRequestRef> discover_pull_request(std::string workspace);

  kelvo_base::Task<ResolvedPullRequest> resolve_pull_request(std::string workspace,
                                                             std::optional<PullRequestRef> ref) override;
  kelvo_base::Task<std::vector<PullRequestFile>> list_files(ResolvedPullRequest pull_request) override;
  kelvo_base::Task<SubmittedReview> submit_review(ResolvedPullRequest pull_request, kelvo_base::Json payload) override;

  const std::string& base_url() const noexcept { return base_url_; }

  HttpBackend(std::string base_url, std::string authorization, std::chrono::seconds timeout,
              std::shared_ptr<kelvo_http_kit::HttpClient> client);

 private:
  kelvo_base::Task<kelvo_base::Json> send(std::string method, std::string path, std::optional<std::string> body);

  std::string base_url_;
  std::string authorization_;  // "Bearer <token>"
  std::chrono::seconds timeout_;
  std::shared_ptr<kelvo_http_kit::HttpClient> client_;
};

// One line describing a GitHub error body: its "message" and the messages
// (or compact JSON) of its "errors", joined by "; "; a body that is not JSON
// trimmed, or "no response body".
std::string describe_error(std::string_view text);

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(std::uint16_t status, std::string_view server_reason);

}  // namespace kelvo_ext_github_review
