// The extension that installs the review publisher "github".
#pragma once

#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_ext_github_review/config.hpp"

namespace kelvo_ext_github_review {

class GithubReviewExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  // `workspace`: the folder whose repository reviews are published for.
  GithubReviewExtension(GithubReviewConfig config, std::string workspace)
      : config_(std::move(config)), workspace_(std::move(workspace)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  GithubReviewConfig config_;
  std::string workspace_;
};

}  // namespace kelvo_ext_github_review
