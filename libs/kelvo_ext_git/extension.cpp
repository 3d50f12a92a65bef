/*
 * Declares two git services in a manifest and, on install, hands the registry builder one newly
 * made provider for each.
 */
#include "kelvo_ext_git/extension.hpp"

#include <memory>

#include "kelvo_api/registry.hpp"
#include "kelvo_ext_git/fork_provider.hpp"
#include "kelvo_ext_git/provider.hpp"

namespace kelvo_ext_git {

kelvo_api::extension::ExtensionManifest GitExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  // The two provides() entries mirror the two registrations in install(), so a change to one
  // belongs in the other too.
  return ExtensionManifest::builder("kelvo-ext-git", "Git VCS Provider", "0.1.0")
      .description("Provides git-backed version-control workflows.")
      .provides(ProvidedService{ServiceKind::VersionControlProvider, "git"})
      .provides(ProvidedService{ServiceKind::ForkProvider, "git-worktree"})
      .build();
}

void GitExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  git::GitRunOptions options;
  // Copied, not moved, so a repeated install() still has the path.
  options.state_file = state_file_;
  builder.version_control_provider(std::make_shared<GitProvider>(std::move(options)));
  builder.fork_provider(std::make_shared<GitWorktreeForkProvider>());
}

}  // namespace kelvo_ext_git
