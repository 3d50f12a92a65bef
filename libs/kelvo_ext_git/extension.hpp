// The git extension: the "git" version-control provider and the
// "git-worktree" fork provider.
#pragma once

#include "kelvo_api/extension.hpp"

namespace kelvo_ext_git {

class GitExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_ext_git
