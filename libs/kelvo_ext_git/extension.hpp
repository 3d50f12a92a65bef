// The git extension: the "git" version-control provider and the
// "git-worktree" fork provider.
#pragma once

#include <filesystem>

#include "kelvo_api/extension.hpp"

namespace kelvo_ext_git {

class GitExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  GitExtension() = default;
  // `state_file`: where the provider keeps each work tree's top and base for
  // the next process (in the data folder); empty: in this process only.
  explicit GitExtension(std::filesystem::path state_file) : state_file_(std::move(state_file)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::filesystem::path state_file_;
};

}  // namespace kelvo_ext_git
