// The transport interface of the GitHub review publisher and the records its
// two transports (the REST API and the gh program) share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_ext_github_review {

using kelvo_api::review::ReviewPublishError;

// A pull request named by the user: "acme/widgets#42", "acme/widgets/42",
// "acme/widgets/pull/42/files" or its web address.
struct PullRequestRef {
  std::string owner;         // never empty
  std::string repo;          // never empty; keeps any further "/"
  std::uint64_t number = 0;  // never 0

  static std::optional<PullRequestRef> parse(std::string_view text);

  friend bool operator==(const PullRequestRef&, const PullRequestRef&) = default;
};

struct ResolvedPullRequest {
  std::string owner;
  std::string repo;
  std::uint64_t number = 0;
  std::string head_sha;  // the review's commit_id
  std::optional<std::string> url;
  friend bool operator==(const ResolvedPullRequest&, const ResolvedPullRequest&) = default;
};

// GitHub's answer to a submitted review; other keys are ignored.
struct SubmittedReview {
  std::optional<std::string> html_url;
  friend bool operator==(const SubmittedReview&, const SubmittedReview&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubmittedReview>) {
  return kelvo_base::record<SubmittedReview>("SubmittedReview",
                                             kelvo_base::field("html_url", &SubmittedReview::html_url).with_default());
}

// One changed file of a pull request, as GitHub lists it.
struct PullRequestFile {
  std::string filename;               // "/"-separated, relative to the repository root
  std::optional<std::string> patch;   // none for binary files and very large diffs
  std::optional<std::string> status;  // "added", "modified", "removed", ...
  friend bool operator==(const PullRequestFile&, const PullRequestFile&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PullRequestFile>) {
  using kelvo_base::field;
  return kelvo_base::record<PullRequestFile>("PullRequestFile", field("filename", &PullRequestFile::filename),
                                             field("patch", &PullRequestFile::patch).with_default(),
                                             field("status", &PullRequestFile::status).with_default());
}

// How the publisher reaches GitHub. One backend serves one publish; its
// operations throw ReviewPublishError only.
class GithubBackend {
 public:
  virtual ~GithubBackend() = default;

  // The pull request `ref` names, or without one the open pull request of
  // the workspace's current branch.
  virtual kelvo_base::Task<ResolvedPullRequest> resolve_pull_request(std::string workspace,
                                                                     std::optional<PullRequestRef> ref) = 0;
  // Its changed files in GitHub's order.
  virtual kelvo_base::Task<std::vector<PullRequestFile>> list_files(ResolvedPullRequest pull_request) = 0;
  virtual kelvo_base::Task<SubmittedReview> submit_review(ResolvedPullRequest pull_request,
                                                          kelvo_base::Json payload) = 0;
};

// The files of one or more JSON arrays written one after another (the pages
// that `gh api --paginate` prints). Throws ReviewPublishError (remote
// rejected) "could not read the pull request file list: ..." and returns
// nothing of the earlier pages then.
std::vector<PullRequestFile> parse_file_pages(std::string_view text);

// The files of one page; the same error.
std::vector<PullRequestFile> read_file_page(const kelvo_base::Json& page);

// `text` with every byte outside A-Z a-z 0-9 - . _ ~ and `keep` written as
// %XX, for values placed into request paths and queries.
std::string percent_encode(std::string_view text, std::string_view keep = "");

}  // namespace kelvo_ext_github_review
