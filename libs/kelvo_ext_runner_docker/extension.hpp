// The extension that installs the "docker" remote-runner provider.
#pragma once

#include "kelvo_api/extension.hpp"
#include "kelvo_ext_runner_docker/provider.hpp"

namespace kelvo_ext_runner_docker {

class DockerRunnerExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit DockerRunnerExtension(DockerProgram program = {}) : program_(std::move(program)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  DockerProgram program_;
};

}  // namespace kelvo_ext_runner_docker
