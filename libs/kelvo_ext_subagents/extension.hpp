// The extension through which in-process sub-agents enter the registry: the
// dispatcher as a sub-agent dispatcher and the task tool contributor.
#pragma once

#include <memory>

#include "kelvo_api/extension.hpp"
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "kelvo_ext_subagents/tool.hpp"

namespace kelvo_ext_subagents {

class SubagentsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  SubagentsExtension(tool::TaskToolConfig config, std::shared_ptr<dispatcher::InProcessDispatcher> dispatcher)
      : config_(std::move(config)), dispatcher_(std::move(dispatcher)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  tool::TaskToolConfig config_;
  std::shared_ptr<dispatcher::InProcessDispatcher> dispatcher_;
};

}  // namespace kelvo_ext_subagents
