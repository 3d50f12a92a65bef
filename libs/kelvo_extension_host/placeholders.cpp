#include "kelvo_extension_host/placeholders.hpp"

#include <utility>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/registry.hpp"

namespace kelvo_extension_host::placeholders {

namespace ext = kelvo_api::extension;

ext::ExtensionManifest PlaceholderExtension::manifest() const {
  return ext::ExtensionManifest::builder(id_, name_, "0.1.0").description(description_).build();
}

void PlaceholderExtension::install(ext::ExtensionRegistryBuilder&) const {}

CuaExtension::CuaExtension(kelvo_config::CuaConfig config)
    : PlaceholderExtension("kelvo-ext-cua", "Computer Use", "Computer-use tools"), config_(std::move(config)) {}

void CuaExtension::install(ext::ExtensionRegistryBuilder&) const { config_.validate(); }

namespace {

class AbstainingRouter final : public kelvo_api::inference_routing::InferenceRouter {
 public:
  std::string id() const override { return "local"; }
  std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor> routing_options() const override {
    return {};
  }
  kelvo_base::Task<kelvo_api::inference_routing::InferenceRoutingDecision> route(
      kelvo_api::inference_routing::InferenceRoutingContext) const override {
    co_return kelvo_api::inference_routing::InferenceRoutingDecision::abstain("local", "local routing policy not built");
  }
};

}  // namespace

ext::ExtensionManifest LocalInferenceRouterExtension::manifest() const {
  ext::ExtensionManifest manifest = PlaceholderExtension::manifest();
  manifest.provides.push_back({ext::ServiceKind::InferenceRouter, "local"});
  return manifest;
}

void LocalInferenceRouterExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.inference_router(std::make_shared<AbstainingRouter>());
}

}  // namespace kelvo_extension_host::placeholders
