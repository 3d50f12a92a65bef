// Which providers a run has and which provider and model it starts on:
// stock providers with credentials, custom providers from config.toml, the
// configured pair, the automatic baseline and the repair of a default
// provider that would not be registered. Pure decisions; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_cli/bootstrap/provider_keys.hpp"
#include "kelvo_extension_host/config.hpp"

namespace kelvo::bootstrap {

using kelvo_extension_host::config::CustomInferenceProviderConfig;
using kelvo_extension_host::config::InferenceProviderSelection;

struct ProviderModel {
  std::string provider;
  std::optional<std::string> model;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

struct ProviderRepair {
  std::string provider;
  std::string model;
  bool save = false;  // only ever a hint: the run never rewrites config.toml for it
  friend bool operator==(const ProviderRepair&, const ProviderRepair&) = default;
};

std::vector<InferenceProviderSelection> stock_inference_providers(
    const ProviderKeys& keys, const kelvo_config::EnvLookup& env = kelvo_config::process_env());
bool is_builtin_provider_id(std::string_view id);
// In table order of the file (the map's key order).
std::vector<CustomInferenceProviderConfig> custom_inference_providers(
    const kelvo_config::Config& config, const kelvo_config::EnvLookup& env = kelvo_config::process_env());
ProviderModel resolve_provider_model(const std::optional<std::string>& provider, const std::optional<std::string>& model);
std::pair<std::string, std::string> select_initial_auto_baseline(
    const ProviderKeys& keys, const std::vector<CustomInferenceProviderConfig>& custom,
    const kelvo_config::EnvLookup& env = kelvo_config::process_env());
std::optional<ProviderRepair> repair_unregistered_default_provider(
    std::string_view provider, const ProviderKeys& keys, const std::vector<CustomInferenceProviderConfig>& custom,
    const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The error for a model the user named whose provider has no credentials:
// the provider and what to set. The run never swaps such a model for another
// provider's.
std::string missing_provider_credentials(std::string_view provider);
// As above, naming the provider tables that config.toml has (and the one
// the name most likely meant) when the provider is not configured.
std::string missing_provider_credentials(std::string_view provider, const std::vector<std::string>& configured);
// The warning line for a run that fell back to the offline mock while the
// automatic pick (`baseline`) would have found a built-in provider with
// credentials; nothing when it would not have.
std::optional<std::string> mock_answers_warning(const std::pair<std::string, std::string>& baseline);

}  // namespace kelvo::bootstrap
