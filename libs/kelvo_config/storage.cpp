#include "kelvo_config/storage.hpp"

namespace kelvo_config {

std::string default_session_store() { return "jsonl"; }
SessionsConfig SessionsConfig::default_record() { return SessionsConfig{}; }

MemoriesConfig MemoriesConfig::default_record() {
  MemoriesConfig out;
  out.embedding_provider = "openai";
  out.embedding_model = "text-embedding-3-large";
  return out;
}

std::string default_workspace_labels() { return "full_path"; }
AnalyticsConfig AnalyticsConfig::default_record() { return AnalyticsConfig{}; }

}  // namespace kelvo_config
