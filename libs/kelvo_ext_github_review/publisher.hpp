// The review publisher "github": finds the repository and the pull request,
// lists its changed files, builds the review payload and submits it as one
// pull-request review, or returns it unsent in a dry run.
#pragma once

#include <memory>
#include <string>

#include "kelvo_api/review_publish.hpp"
#include "kelvo_ext_github_review/backend.hpp"
#include "kelvo_ext_github_review/config.hpp"

namespace kelvo_ext_github_review {

// Holds only read-only settings, so publishes may run at once; each makes
// its own backend and drops it at the end.
//
// A publish request does not say which folder the review ran in, so the
// publisher works in the workspace the registry was built for.
class GithubReviewPublisher final : public kelvo_api::review::ReviewPublisher {
 public:
  GithubReviewPublisher(GithubReviewConfig config, std::string workspace)
      : config_(std::move(config)), workspace_(std::move(workspace)) {}

  kelvo_api::review::ReviewPublisherDescriptor descriptor() const override;
  kelvo_base::Task<bool> is_available() override;
  kelvo_base::Task<kelvo_api::review::ReviewPublishResult> publish(
      kelvo_api::review::ReviewPublishRequest request) override;

  const GithubReviewConfig& config() const noexcept { return config_; }
  const std::string& workspace() const noexcept { return workspace_; }

 private:
  kelvo_base::Task<kelvo_api::review::ReviewPublishResult> publish_checked(
      kelvo_api::review::ReviewPublishRequest request);

  GithubReviewConfig config_;
  std::string workspace_;
};

}  // namespace kelvo_ext_github_review
