// The mock provider: a deterministic engine ("mock") that needs no network,
// key or model. Every round answers "hello from kelvo", except one scripted
// exchange that asks the user a question through request_user_input so the
// runtime's user-input path can be exercised end to end. It is the engine an
// empty configuration resolves to, so `kelvo exec` answers offline.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"

namespace kelvo_extension_host::mock_provider {

// The marker that starts the scripted question (case-sensitive substring of
// any user message).
inline constexpr std::string_view kUserInputMarker = "FAKE_REQUEST_USER_INPUT";

// KELVO_MOCK_RESPONSE_DELAY_MS read strictly: digits only (one leading "+"
// allowed) that fit 64 bits; anything else is no delay.
std::optional<std::chrono::milliseconds> parse_response_delay(std::optional<std::string_view> value);

// Stateless; safe to use from any number of rounds at once.
class FakeInferenceEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  std::string id() const override;
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  // Waits KELVO_MOCK_RESPONSE_DELAY_MS first when it is set to a valid count.
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_engine::AgentInferenceRequest request) const override;
};

// The events of one round, a function of the request alone.
std::vector<kelvo_api::inference_engine::InferenceEvent> mock_events(
    const kelvo_api::inference_engine::AgentInferenceRequest& request);

// "kelvo-ext-mock-provider": registers one FakeInferenceEngine.
class FakeProviderExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_extension_host::mock_provider
