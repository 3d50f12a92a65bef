/*
 * Adapts the routing policy to the extension interface: installing the extension registers a
 * router, and that router hands each round's context to the free function route together with its
 * own settings.
 */
#include "kelvo_ext_inference_router/router.hpp"

#include "kelvo_api/registry.hpp"
#include "kelvo_ext_inference_router/policy.hpp"

namespace kelvo_ext_inference_router {

namespace ext = kelvo_api::extension;
namespace routing = kelvo_api::inference_routing;

std::vector<routing::InferenceRoutingOptionDescriptor> LocalInferenceRouter::routing_options() const {
  return config_.routing_options("local");
}

kelvo_base::Task<routing::InferenceRoutingDecision> LocalInferenceRouter::route(routing::InferenceRoutingContext context) const {
  // The qualified name is needed, since a plain route would find this member first. The config is
  // copied because later rounds use it again.
  co_return kelvo_ext_inference_router::route(config_, std::move(context));
}

ext::ExtensionManifest LocalInferenceRouterExtension::manifest() const {
  return ext::ExtensionManifest::builder("kelvo-ext-inference-router", "Local Inference Router", "0.1.0")
      .description("Local policy router for adaptive model selection")
      .provides(ext::ProvidedService{ext::ServiceKind::InferenceRouter, "local"})
      .build();
}

void LocalInferenceRouterExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  // Each install builds a new router with its own copy of the config.
  builder.inference_router(std::make_shared<LocalInferenceRouter>(config_));
}

}  // namespace kelvo_ext_inference_router
