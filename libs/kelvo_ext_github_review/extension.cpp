#include "kelvo_ext_github_review/extension.hpp"

#include "kelvo_api/registry.hpp"
#include "kelvo_ext_github_review/publisher.hpp"

namespace kelvo_ext_github_review {

namespace ext = kelvo_api::extension;

ext::ExtensionManifest GithubReviewExtension::manifest() const {
  ext::ExtensionManifest manifest =
      ext::ExtensionManifest::builder("kelvo-ext-github-review", "GitHub Review Publisher", "0.1.0")
          .description("Publishes review findings as GitHub pull-request review comments.")
          .provides(ext::ProvidedService{ext::ServiceKind::ReviewPublisher, "github"})
          .build();
  // The network capability names GitHub's API host even when api_base_url
  // points elsewhere; the secret follows the configured variable.
  manifest.required_capabilities.push_back({"process.exec.gh", std::nullopt});
  manifest.required_capabilities.push_back({"network." + std::string(kGithubApiHost), std::nullopt});
  manifest.required_capabilities.push_back({"secret.read." + config_.token_env, std::nullopt});
  return manifest;
}

void GithubReviewExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.review_publisher(std::make_shared<GithubReviewPublisher>(config_, workspace_));
}

}  // namespace kelvo_ext_github_review
