// The local inference router ("local") and the extension that registers it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_ext_inference_router/config.hpp"

namespace kelvo_ext_inference_router {

class LocalInferenceRouter final : public kelvo_api::inference_routing::InferenceRouter {
 public:
  explicit LocalInferenceRouter(LocalInferenceRouterConfig config) : config_(std::move(config)) {}

  // The same string stands in the manifest's provided service and in the call to
  // config_.routing_options, so a change has to be made in all three places.
  std::string id() const override { return "local"; }
  std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor> routing_options() const override;
  // The context is taken by value, so it lives in the coroutine's frame and stays valid even if
  // the task is awaited after the caller's own object is gone.
  kelvo_base::Task<kelvo_api::inference_routing::InferenceRoutingDecision> route(
      kelvo_api::inference_routing::InferenceRoutingContext context) const override;

 private:
  // Set once by the constructor; the methods are const and only read or copy it.
  LocalInferenceRouterConfig config_;
};

class LocalInferenceRouterExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit LocalInferenceRouterExtension(LocalInferenceRouterConfig config) : config_(std::move(config)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  // Copied, not moved, into the router by install, so the extension keeps its settings afterwards.
  LocalInferenceRouterConfig config_;
};

}  // namespace kelvo_ext_inference_router
