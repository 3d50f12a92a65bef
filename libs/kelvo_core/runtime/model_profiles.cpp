#include "kelvo_core/runtime/model_profiles.hpp"

#include <string>
#include <vector>

#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::runtime::model_profiles {

void validate_runtime_inference_router_config(const kelvo_api::extension::ExtensionRegistry& registry,
                                              const RuntimeConfig& config) {
  const RuntimeInferenceRouterConfig& setting = config.inference_router;
  if (!setting.enabled) return;
  if (!setting.router) throw kelvo_base::Error("inference_router.enabled requires inference_router.router");
  if (registry.inference_router(*setting.router) != nullptr) return;
  std::vector<std::string> ids;
  for (const auto& router : registry.services().inference_routers) ids.push_back(router->id());
  std::string message = "inference router " + kelvo_base::debug_quote(*setting.router) + " is not registered";
  if (!ids.empty()) message += "; available routers: " + kelvo_base::join(ids, ", ");
  throw kelvo_base::Error(std::move(message));
}

}  // namespace kelvo_core::runtime::model_profiles
