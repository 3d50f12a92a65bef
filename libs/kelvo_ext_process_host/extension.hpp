// ProcessHostExtension: one configured process extension as an extension of
// the registry. Its manifest is derived from the process extension's own;
// installing it registers one proxy per declared service, all sharing one
// ProcessHost, so a started child serves every one of them.
//
//   auto loaded = load_process_extension(entry, config_dir);
//   builder.install(std::make_shared<ProcessHostExtension>(std::move(loaded)));
#pragma once

#include <memory>

#include "kelvo_api/extension.hpp"
#include "kelvo_ext_process_host/host.hpp"

namespace kelvo_ext_process_host {

class ProcessHostExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit ProcessHostExtension(LoadedProcessExtension loaded);

  // Id, name, API version, description and services as declared; a version
  // that is not a full semantic version reads as 0.0.0.
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Starts no child itself; a declared sub-agent dispatcher or task executor
  // fetches its self-description in the background, which does.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  const std::shared_ptr<ProcessHost>& host() const noexcept { return host_; }

 private:
  std::shared_ptr<ProcessHost> host_;
};

}  // namespace kelvo_ext_process_host
