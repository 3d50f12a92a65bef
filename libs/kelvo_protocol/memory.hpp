// Results of the memory methods. No key is ever left out: a memory the
// store does not return is written as null, an empty list as [].
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/embeddings.hpp"
#include "kelvo_api/memory.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Pairs plain structs for the answers about saved memories, memory searches and embedding
// providers with json_record descriptions that kelvo_base turns into JSON. The kelvo_api types are
// embedded whole, so a change to the JSON of MemoryRecord or MemorySearchResult shows in more than
// one answer. Lists keep the order in which they were filled, since nothing here sorts or filters.
// Member and key are tied only in json_record, so a member can be renamed in C++ while its key
// stays as clients know it.
struct MemoryListResult {
  std::vector<kelvo_api::memory::MemoryRecord> memories;
  friend bool operator==(const MemoryListResult&, const MemoryListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryListResult>) {
  return kelvo_base::record<MemoryListResult>("MemoryListResult",
                                              kelvo_base::field("memories", &MemoryListResult::memories));
}

struct MemoryReadResult {
  // Empty when the store returns no such memory, which makes "not found" a successful answer,
  // {"memory":null}, and not an error.
  std::optional<kelvo_api::memory::MemoryRecord> memory;
  friend bool operator==(const MemoryReadResult&, const MemoryReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryReadResult>) {
  return kelvo_base::record<MemoryReadResult>("MemoryReadResult",
                                              kelvo_base::field("memory", &MemoryReadResult::memory).required_key());
}

// Answer of "memory/save" and "memory/update".
struct MemorySaveResult {
  // Both methods answer with the id alone, so the record itself does not tell a new memory from an
  // updated one.
  std::string memory_id;
  friend bool operator==(const MemorySaveResult&, const MemorySaveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemorySaveResult>) {
  return kelvo_base::record<MemorySaveResult>("MemorySaveResult",
                                              kelvo_base::field("memoryId", &MemorySaveResult::memory_id));
}

// The store's answer, unchanged: false is a successful answer too.
struct MemoryDeleteResult {
  bool deleted = false;
  friend bool operator==(const MemoryDeleteResult&, const MemoryDeleteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryDeleteResult>) {
  return kelvo_base::record<MemoryDeleteResult>("MemoryDeleteResult",
                                                kelvo_base::field("deleted", &MemoryDeleteResult::deleted));
}

struct MemoryQueryResult {
  std::vector<kelvo_api::memory::MemorySearchResult> results;
  // Vectors compare element by element, so the same hits in another order make an unequal result.
  friend bool operator==(const MemoryQueryResult&, const MemoryQueryResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryQueryResult>) {
  return kelvo_base::record<MemoryQueryResult>("MemoryQueryResult",
                                               kelvo_base::field("results", &MemoryQueryResult::results));
}

struct MemoryProviderListResult {
  // Nothing in the record ties this list to `selected`; keeping the two consistent is up to the
  // code that fills them.
  std::vector<kelvo_api::embeddings::EmbeddingProviderDescriptor> providers;
  kelvo_api::memory::MemoryProviderSelection selected;  // the provider and model in use
  friend bool operator==(const MemoryProviderListResult&, const MemoryProviderListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryProviderListResult>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryProviderListResult>("MemoryProviderListResult",
                                                      field("providers", &MemoryProviderListResult::providers),
                                                      field("selected", &MemoryProviderListResult::selected));
}

struct MemoryRecallPreviewResult {
  std::vector<kelvo_api::memory::MemoryCitation> citations;
  // Has the same element type and key as in MemoryQueryResult, so a client can read both alike.
  // The citations are a list of their own, and the record does not promise that equal indexes
  // belong together.
  std::vector<kelvo_api::memory::MemorySearchResult> results;
  friend bool operator==(const MemoryRecallPreviewResult&, const MemoryRecallPreviewResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryRecallPreviewResult>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryRecallPreviewResult>("MemoryRecallPreviewResult",
                                                       field("citations", &MemoryRecallPreviewResult::citations),
                                                       field("results", &MemoryRecallPreviewResult::results));
}

}  // namespace kelvo_protocol
