// The automatic model choices a client may select: the options of the
// configured inference router whose baseline this server can serve.
#include <algorithm>

#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_core/runtime/inference_routing.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

// Gathers the candidate models once, then walks the registered inference routers and keeps the
// options that carry the requested router id, are marked available and have a baseline those
// candidates can serve. With routing disabled or no router id given, the list is empty and the
// registry is never read.
kelvo_base::Task<std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor>>
AppServer::selectable_routing_options(bool enabled, std::optional<std::string> router_id) const {
  std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor> kept;
  if (!enabled || !router_id) co_return kept;
  const auto& registry = runtime_->registry();
  auto collecting = kelvo_core::inference_routing::collect_inference_routing_candidates(registry);
  const auto candidates = co_await std::move(collecting);
  for (const auto& router : registry.services().inference_routers) {
    for (auto& option : router->routing_options()) {
      if (option.router_id != *router_id || !option.available) continue;
      const kelvo_api::model_ref::ModelRef baseline{option.baseline.backend, option.baseline.provider,
                                                    option.baseline.model};
      // A reason coming back means the baseline cannot be selected, so the option is dropped.
      if (kelvo_core::inference_routing::inference_routing_selection_unavailable_reason(candidates, baseline, false)) {
        continue;
      }
      kept.push_back(std::move(option));
    }
  }
  // Equal labels fall back to the id, so routers' registration order matters only for options that
  // share both.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.id < b.id;
  });
  co_return kept;
}

}  // namespace kelvo_app_server
