// How the agent-backend bridge reconciles what a backend calls its models
// with what clients ask for: a provider id and a model id, or a model
// reference "backend/provider/model". Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/backend.hpp"

namespace kelvo_app_server::agent_backend {

struct ProviderModel {
  std::string provider;
  std::string model;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

// The provider and model id of a name the backend reports. Never fails.
ProviderModel split_backend_model(std::string_view backend_id, std::string_view reference,
                                  const std::vector<kelvo_api::backend::BackendModel>& models);

struct RequestedSelection {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  friend bool operator==(const RequestedSelection&, const RequestedSelection&) = default;
};

// What a client's backend, provider and model mean for this bridge's
// backend. Throws kelvo_base::Error for a choice that names another
// built-in backend or contradicts itself.
RequestedSelection parse_backend_selection(std::string_view backend_id, const std::optional<std::string>& backend,
                                           const std::optional<std::string>& provider,
                                           const std::optional<std::string>& model);

// The model name the backend takes: "provider/model" for Pi, else the model.
std::string wire_model(std::string_view backend_id, std::string_view provider, std::string_view model);

// How a provider is named to users; the normalised id when it is not known.
std::string provider_display_name(std::string_view provider);

}  // namespace kelvo_app_server::agent_backend
