// Model profiles: the start-up checks of how the runtime drives each model.
//
// So far only the check of the inference-router setting against the
// registry, which the runtime's construction runs; resolving and validating
// configured profiles follows.
#pragma once

#include "kelvo_core/runtime/types.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension

namespace kelvo_core::runtime::model_profiles {

// Refuses settings that enable automatic routing without a router id, or
// through a router that no extension registered. Throws kelvo_base::Error:
// "inference_router.enabled requires inference_router.router",
// "inference router \"x\" is not registered; available routers: a, b", or,
// with no router registered at all, "inference router \"x\" is not
// registered". Disabled routing passes whatever the id.
void validate_runtime_inference_router_config(const kelvo_api::extension::ExtensionRegistry& registry,
                                              const RuntimeConfig& config);

}  // namespace kelvo_core::runtime::model_profiles
