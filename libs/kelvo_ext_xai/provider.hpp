// The SuperGrok engine ("supergrok"): xAI's Grok models through a SuperGrok
// subscription instead of an API key. Every turn asks the sign-in for a
// fresh access token and hands the turn to a Responses engine built with it,
// so a refresh or a sign-out applies at the next turn.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_supergrok_auth/supergrok_auth.hpp"

namespace kelvo_ext_xai {

inline constexpr std::string_view kXaiApiHost = "api.x.ai";
inline constexpr std::string_view kXaiBaseUrl = "https://api.x.ai/v1";

// Production uses the defaults; tests point them at loopback fakes.
struct SuperGrokEngineOptions {
  kelvo_supergrok_auth::AuthOptions auth;
  std::string base_url{kXaiBaseUrl};
};

class SuperGrokEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit SuperGrokEngine(SuperGrokEngineOptions options = {});

  std::string id() const override { return "supergrok"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  bool tool_result_image_input(std::string_view model_id) const override;
  // Throws "supergrok auth is missing; run `<login command>`" without a
  // sign-in (nothing is sent), or the refresh's error.
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override;

 private:
  SuperGrokEngineOptions options_;
};

}  // namespace kelvo_ext_xai
