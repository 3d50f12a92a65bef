/*
 * Finds embedding models and providers by linear scan with exact id comparison.
 */
#include "kelvo_api/embeddings.hpp"

#include <algorithm>

namespace kelvo_api::embeddings {

bool EmbeddingProviderDescriptor::has_model(std::string_view model_id) const noexcept {
  return std::any_of(models.begin(), models.end(),
                     [&](const EmbeddingModelDescriptor& m) { return m.id == model_id; });
}

std::shared_ptr<EmbeddingProvider> find_embedding_provider(
    std::span<const std::shared_ptr<EmbeddingProvider>> providers, std::string_view id) {
  for (const std::shared_ptr<EmbeddingProvider>& provider : providers) {
    // Null entries are skipped before the call. Each provider tried builds a fresh descriptor, a
    // temporary that lives until the comparison ends.
    if (provider && provider->descriptor().id == id) return provider;
  }
  return nullptr;
}

}  // namespace kelvo_api::embeddings
