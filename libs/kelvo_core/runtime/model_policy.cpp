#include "kelvo_core/runtime/model_policy.hpp"

#include <string>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_core::runtime::model_policy {

void validate_reasoning_effort(std::string_view provider, std::string_view model, std::string_view effort) {
  if (effort == "none") return;
  const kelvo_api::catalog::ModelCatalogEntry* entry = kelvo_api::catalog::lookup_provider_model(provider, model);
  if (entry == nullptr) return;
  for (const auto& option : entry->reasoning_options) {
    if (option.effort == effort) return;
  }
  const auto ref = kelvo_api::model_ref::ModelRef::kelvo(kelvo_api::model_ref::normalize_provider_id(provider), model);
  throw kelvo_base::Error("model " + ref.to_string() + " does not support reasoning effort " + std::string(effort));
}

}  // namespace kelvo_core::runtime::model_policy
