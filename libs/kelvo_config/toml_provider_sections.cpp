// TOML reader and writer of a third of the sections of config.toml (see
// detail/sections.def).
#include "kelvo_config/detail/toml_read.hpp"

namespace kelvo_config::detail {

template ProviderConfig read_record<ProviderConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ProviderConfig>(const ProviderConfig&);
template ModelConfig read_record<ModelConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ModelConfig>(const ModelConfig&);
template ModelHarnessProfileConfig read_record<ModelHarnessProfileConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ModelHarnessProfileConfig>(const ModelHarnessProfileConfig&);
template EmbeddingProviderConfig read_record<EmbeddingProviderConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<EmbeddingProviderConfig>(const EmbeddingProviderConfig&);
template InferenceRouterConfig read_record<InferenceRouterConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<InferenceRouterConfig>(const InferenceRouterConfig&);
template ToolSearchConfig read_record<ToolSearchConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<ToolSearchConfig>(const ToolSearchConfig&);
template WebSearchConfig read_record<WebSearchConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<WebSearchConfig>(const WebSearchConfig&);
template SearchIndexConfig read_record<SearchIndexConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<SearchIndexConfig>(const SearchIndexConfig&);
template SessionsConfig read_record<SessionsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<SessionsConfig>(const SessionsConfig&);
template MemoriesConfig read_record<MemoriesConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<MemoriesConfig>(const MemoriesConfig&);
template KnowledgeConfig read_record<KnowledgeConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<KnowledgeConfig>(const KnowledgeConfig&);
template AnalyticsConfig read_record<AnalyticsConfig>(const toml::node&, KeyPath&);
template kelvo_base::JsonObject write_record<AnalyticsConfig>(const AnalyticsConfig&);

}  // namespace kelvo_config::detail
