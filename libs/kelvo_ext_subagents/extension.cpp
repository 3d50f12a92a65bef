/*
 * Describes the sub-agent extension to its host and registers what it provides. The ids in the
 * manifest come from the dispatcher and the tool configuration that install later hands over, so
 * the two stay in step.
 */
#include "kelvo_ext_subagents/extension.hpp"

#include "kelvo_api/registry.hpp"

namespace kelvo_ext_subagents {

using kelvo_api::extension::ExtensionManifest;
using kelvo_api::extension::ProvidedService;
using kelvo_api::extension::ServiceKind;

ExtensionManifest SubagentsExtension::manifest() const {
  ExtensionManifest manifest = ExtensionManifest::builder("kelvo-ext-subagents", "In-process subagents", "0.1.0")
                                   .description("In-process subagent dispatcher and disk agent loader")
                                   .provides(ProvidedService{ServiceKind::SubagentDispatcher, dispatcher_->id()})
                                   .provides(ProvidedService{ServiceKind::ToolProvider, config_.id})
                                   .build();
  manifest.required_capabilities.push_back({"process.spawn.kelvo", std::nullopt});
  return manifest;
}

void SubagentsExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.subagent_dispatcher(dispatcher_);
  // The contributor gets the same dispatcher as the line above, so children started through the
  // task tool share its slot counts.
  builder.tool_contributor(std::make_shared<tool::TaskToolContributor>(config_, dispatcher_));
}

}  // namespace kelvo_ext_subagents
