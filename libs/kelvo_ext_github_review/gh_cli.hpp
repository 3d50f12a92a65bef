// The transport through the user's `gh` program, which brings its own
// sign-in: each operation starts gh once (never through a shell) and reads
// its standard output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_ext_github_review/backend.hpp"
#include "kelvo_ext_github_review/config.hpp"

namespace kelvo_ext_github_review {

class GhCliBackend final : public GithubBackend {
 public:
  explicit GhCliBackend(const GithubReviewConfig& config) : gh_bin_(config.gh_bin) {}

  // A path (more than one component) must be an existing regular file; a
  // bare name must be an executable in a folder of PATH.
  static bool is_installed(const GithubReviewConfig& config);

  // gh's standard output (invalid UTF-8 replaced, not trimmed). Throws
  // ReviewPublishError: not configured when gh cannot start, remote
  // rejected "gh <args> failed: <stderr>" when it fails.
  kelvo_base::Task<std::string> run(std::vector<std::string> args, std::optional<std::string> folder,
                                    std::optional<std::string> input);

  kelvo_base::Task<ResolvedPullRequest> resolve_pull_request(std::string workspace,
                                                             std::optional<PullRequestRef> ref) override;
  kelvo_base::Task<std::vector<PullRequestFile>> list_files(ResolvedPullRequest pull_request) override;
  kelvo_base::Task<SubmittedReview> submit_review(ResolvedPullRequest pull_request, kelvo_base::Json payload) override;

 private:
  std::string gh_bin_;
};

// gh's error output for a message: trimmed, "no error output" when empty,
// cut to 600 bytes on a character boundary and "…" when longer.
std::string truncate_stderr(std::string_view bytes);

}  // namespace kelvo_ext_github_review
