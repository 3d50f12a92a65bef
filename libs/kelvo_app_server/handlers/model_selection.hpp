// Helpers shared by the model, provider, thread and turn handlers: reading a
// client's backend, provider and model (any of which may be a full model
// reference), the profile label of a settings copy, and the switch summary.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/errors.hpp"

namespace kelvo_core::runtime {
struct RuntimeConfig;
}

namespace kelvo_app_server {

struct NativeProviderModel {
  std::string provider;
  std::optional<std::string> model;
};

// Refuses any backend but "kelvo" and a provider or model that disagrees
// with a model reference given in the other; -32602 "Invalid params: ...".
std::variant<NativeProviderModel, JsonRpcError> resolve_native_backend_provider_model(
    const std::optional<std::string>& backend, const std::string& provider, const std::optional<std::string>& model);

// The label of the settings' model profile: the configured profile of
// kelvo/<provider>/<model>, else the built-in one, else the model id.
std::string active_model_profile_label(const kelvo_core::runtime::RuntimeConfig& config);

// "Model switch summary: previous profile kelvo/a/b. Current profile
// kelvo/c/d." when provider or model changed; none otherwise.
std::optional<std::string> model_switch_summary(const std::optional<ProtocolThreadModelSelection>& previous,
                                                const ProtocolThreadModelSelection& current);

// Writes backend "kelvo", the provider and model and the effort into
// config.toml off the runtime's threads; -32000 with the writer's message.
kelvo_base::Task<std::optional<JsonRpcError>> save_default_model_choice(ProtocolThreadModelSelection selection);

}  // namespace kelvo_app_server
