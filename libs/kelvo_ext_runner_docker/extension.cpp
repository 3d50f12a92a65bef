#include "kelvo_ext_runner_docker/extension.hpp"

#include "kelvo_api/registry.hpp"

namespace kelvo_ext_runner_docker {

namespace ext = kelvo_api::extension;

ext::ExtensionManifest DockerRunnerExtension::manifest() const {
  ext::ExtensionManifest manifest =
      ext::ExtensionManifest::builder("kelvo-ext-runner-docker", "Docker Runner", "0.1.0")
          .description("Runs remote-runner sessions in local Docker containers.")
          .provides(ext::ProvidedService{ext::ServiceKind::RemoteRunnerProvider, "docker"})
          .build();
  manifest.required_capabilities.push_back({"fs.readwrite.workspace", std::nullopt});
  manifest.required_capabilities.push_back({"process.spawn.docker", std::nullopt});
  return manifest;
}

void DockerRunnerExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.remote_runner_provider(std::make_shared<DockerRunnerProvider>(program_));
}

}  // namespace kelvo_ext_runner_docker
