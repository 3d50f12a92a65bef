// Embedding providers: the descriptors of a provider and its models, and the
// `EmbeddingProvider` service that extensions register.
//
// The app server lists the descriptors of the registered providers for the
// memory settings and selects one by its descriptor's id; the extension
// registry reports each provider under that id too.
//
// JSON: camelCase keys, always written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::embeddings {

// One embedding model.
struct EmbeddingModelDescriptor {
  std::string id;
  std::uint64_t dimensions = 0;  // length of the vectors the model produces
  bool is_default = false;       // the provider's default model ("default")
  friend bool operator==(const EmbeddingModelDescriptor&, const EmbeddingModelDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EmbeddingModelDescriptor>) {
  using kelvo_base::field;
  using T = EmbeddingModelDescriptor;
  return kelvo_base::record<T>("EmbeddingModelDescriptor", field("id", &T::id), field("dimensions", &T::dimensions),
                               field("default", &T::is_default).with_default());
}

// What an embedding provider tells about itself.
struct EmbeddingProviderDescriptor {
  std::string id;
  std::string name;  // display name
  std::string default_model;
  std::vector<EmbeddingModelDescriptor> models;

  // Whether `model_id` is one of the models (compared exactly).
  bool has_model(std::string_view model_id) const noexcept;

  friend bool operator==(const EmbeddingProviderDescriptor&, const EmbeddingProviderDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EmbeddingProviderDescriptor>) {
  using kelvo_base::field;
  using T = EmbeddingProviderDescriptor;
  return kelvo_base::record<T>("EmbeddingProviderDescriptor", field("id", &T::id), field("name", &T::name),
                               field("defaultModel", &T::default_model), field("models", &T::models));
}

// An embedding service registered by an extension. Shared by the registry
// and the app server and called from several threads at once: every
// operation must be thread-safe.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;

  // A new descriptor, as of now. Its id is the provider's id everywhere.
  virtual EmbeddingProviderDescriptor descriptor() const = 0;

  // One vector per input, in input order, each of the model's dimensions
  // long; `model` is one of the descriptor's model ids. Throws
  // kelvo_base::Error. Cancellable at its suspension points.
  virtual kelvo_base::Task<std::vector<std::vector<float>>> embed(std::string model,
                                                                  std::vector<std::string> inputs) const = 0;
};

// The first provider, in registration order, whose descriptor's id equals
// `id` exactly; null when none does.
std::shared_ptr<EmbeddingProvider> find_embedding_provider(
    std::span<const std::shared_ptr<EmbeddingProvider>> providers, std::string_view id);

}  // namespace kelvo_api::embeddings
