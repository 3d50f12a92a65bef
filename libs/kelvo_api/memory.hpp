// Memories: short durable notes that the agent or the user saves for later
// turns, each in a scope, with free metadata and usage counts. The app
// server's memory methods, the command line and the memory events speak in
// these records. Records use camelCase keys; the event payloads at the end
// use snake_case keys. No key of a record is ever left out: an absent value
// is written as null.
//
// The store interfaces are in kelvo_api/memory_store.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::memory {

// Whom a memory belongs to: "Global" as a bare text, the others as
// {"User": "<id>"} and so on.
namespace memory_scope {
struct Global {
  friend bool operator==(const Global&, const Global&) = default;
};
struct User {
  std::string id;
  friend bool operator==(const User&, const User&) = default;
};
struct Workspace {
  std::string id;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
struct Project {
  std::string id;
  friend bool operator==(const Project&, const Project&) = default;
};
struct Thread {
  std::string id;
  friend bool operator==(const Thread&, const Thread&) = default;
};
// The content of each is the bare id text.
kelvo_base::Json json_write(const User& scope);
kelvo_base::Json json_write(const Workspace& scope);
kelvo_base::Json json_write(const Project& scope);
kelvo_base::Json json_write(const Thread& scope);
User json_read(kelvo_base::JsonTag<User>, const kelvo_base::Json& json);
Workspace json_read(kelvo_base::JsonTag<Workspace>, const kelvo_base::Json& json);
Project json_read(kelvo_base::JsonTag<Project>, const kelvo_base::Json& json);
Thread json_read(kelvo_base::JsonTag<Thread>, const kelvo_base::Json& json);
}  // namespace memory_scope

using MemoryScope = std::variant<memory_scope::Global, memory_scope::User, memory_scope::Workspace,
                                 memory_scope::Project, memory_scope::Thread>;

namespace memory_scope {
constexpr auto json_variant(kelvo_base::JsonTag<MemoryScope>) {
  return kelvo_base::externally_tagged<MemoryScope>("MemoryScope",
                                                    {"Global", "User", "Workspace", "Project", "Thread"});
}
}  // namespace memory_scope

// The scope as one word: "global", or "user:", "workspace:", "project:" or
// "thread:" followed by the id unchanged. Equal scopes, and only they, share
// a stable id.
std::string stable_id(const MemoryScope& scope);

// How a memory has been used.
struct MemoryUsageMetadata {
  std::uint64_t use_count = 0;
  std::optional<kelvo_base::DateTime> last_used_at;  // null: never used
  friend bool operator==(const MemoryUsageMetadata&, const MemoryUsageMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryUsageMetadata>) {
  using kelvo_base::field;
  using U = MemoryUsageMetadata;
  return kelvo_base::record<U>("MemoryUsageMetadata", field("useCount", &U::use_count),
                               field("lastUsedAt", &U::last_used_at));
}

// One memory. A record not yet stored has no id and no content hash.
struct MemoryRecord {
  std::optional<std::string> id;
  MemoryScope scope;
  std::string text;
  std::optional<std::string> content_hash;
  kelvo_base::Json metadata;  // null when the saver attached none
  std::optional<MemoryUsageMetadata> usage;
  bool deleted = false;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryRecord>) {
  using kelvo_base::field;
  using R = MemoryRecord;
  return kelvo_base::record<R>("MemoryRecord", field("id", &R::id), field("scope", &R::scope), field("text", &R::text),
                               field("contentHash", &R::content_hash), field("metadata", &R::metadata),
                               field("usage", &R::usage), field("deleted", &R::deleted).with_default(),
                               field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
}

// A memory cited for a turn or an answer.
struct MemoryCitation {
  std::string memory_id;
  std::string scope_id;
  std::string snippet;
  std::uint32_t score_millis = 0;  // relevance in thousandths
  friend bool operator==(const MemoryCitation&, const MemoryCitation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryCitation>) {
  using kelvo_base::field;
  using C = MemoryCitation;
  return kelvo_base::record<C>("MemoryCitation", field("memoryId", &C::memory_id), field("scopeId", &C::scope_id),
                               field("snippet", &C::snippet), field("scoreMillis", &C::score_millis));
}

// One hit of a memory search.
struct MemorySearchResult {
  MemoryRecord record;
  float score = 0;
  std::optional<MemoryCitation> citation;
  friend bool operator==(const MemorySearchResult&, const MemorySearchResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemorySearchResult>) {
  using kelvo_base::field;
  using S = MemorySearchResult;
  return kelvo_base::record<S>("MemorySearchResult", field("record", &S::record), field("score", &S::score),
                               field("citation", &S::citation));
}

// The embedding provider and model that memories are embedded with.
struct MemoryProviderSelection {
  std::string provider_id;
  std::string model;
  friend bool operator==(const MemoryProviderSelection&, const MemoryProviderSelection&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryProviderSelection>) {
  using kelvo_base::field;
  using P = MemoryProviderSelection;
  return kelvo_base::record<P>("MemoryProviderSelection", field("providerId", &P::provider_id),
                               field("model", &P::model));
}

// What a search hands to the store. No JSON form.
struct MemoryQuery {
  std::optional<MemoryScope> scope;
  std::string text;
  MemoryProviderSelection provider;
  std::uint64_t limit = 10;
  bool include_global = false;  // also search global memories
  friend bool operator==(const MemoryQuery&, const MemoryQuery&) = default;
};

// A memory to be saved. No JSON form.
struct MemorySaveRequest {
  MemoryScope scope;
  std::string text;
  kelvo_base::Json metadata;
  friend bool operator==(const MemorySaveRequest&, const MemorySaveRequest&) = default;
};

// A change to a stored memory: only the values given change. No JSON form.
struct MemoryUpdateRequest {
  std::string id;
  std::optional<std::string> text;
  std::optional<kelvo_base::Json> metadata;
  friend bool operator==(const MemoryUpdateRequest&, const MemoryUpdateRequest&) = default;
};

// A scope as a store lists it. No JSON form.
struct MemoryScopeDescriptor {
  MemoryScope scope;
  std::string display_name;
  std::uint64_t memory_count = 0;
  friend bool operator==(const MemoryScopeDescriptor&, const MemoryScopeDescriptor&) = default;
};

// A claim on a background memory job (such as re-embedding a scope) that
// lapses unless renewed before `expires_at`. No JSON form.
struct MemoryJobLease {
  std::string job_id;
  std::string holder;
  kelvo_base::DateTime expires_at;
  friend bool operator==(const MemoryJobLease&, const MemoryJobLease&) = default;
};

// ---------------------------------------------------------------------------
// Event payloads, snake_case, each ending with its time.

// "memory/saved"
struct MemorySaved {
  MemoryRecord memory;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemorySaved&, const MemorySaved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemorySaved>) {
  using kelvo_base::field;
  return kelvo_base::record<MemorySaved>("MemorySaved", field("memory", &MemorySaved::memory),
                                         field("timestamp", &MemorySaved::timestamp));
}

// "memory/updated"
struct MemoryUpdated {
  MemoryRecord memory;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryUpdated&, const MemoryUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryUpdated>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryUpdated>("MemoryUpdated", field("memory", &MemoryUpdated::memory),
                                           field("timestamp", &MemoryUpdated::timestamp));
}

// "memory/deleted"
struct MemoryDeleted {
  std::string memory_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryDeleted&, const MemoryDeleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryDeleted>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryDeleted>("MemoryDeleted", field("memory_id", &MemoryDeleted::memory_id),
                                           field("timestamp", &MemoryDeleted::timestamp));
}

// "memory/queried"
struct MemoryQueried {
  std::optional<MemoryScope> scope;  // written null when none
  std::string query;
  std::uint64_t result_count = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryQueried&, const MemoryQueried&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryQueried>) {
  using kelvo_base::field;
  using Q = MemoryQueried;
  return kelvo_base::record<Q>("MemoryQueried", field("scope", &Q::scope), field("query", &Q::query),
                               field("result_count", &Q::result_count), field("timestamp", &Q::timestamp));
}

// "memory/recallReady": the memories cited for a turn.
struct MemoryRecallReady {
  std::string thread_id;
  std::string turn_id;
  std::vector<MemoryCitation> citations;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryRecallReady&, const MemoryRecallReady&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryRecallReady>) {
  using kelvo_base::field;
  using R = MemoryRecallReady;
  return kelvo_base::record<R>("MemoryRecallReady", field("thread_id", &R::thread_id), field("turn_id", &R::turn_id),
                               field("citations", &R::citations), field("timestamp", &R::timestamp));
}

// "memory/reembedQueued"
struct MemoryReembedQueued {
  std::optional<MemoryScope> scope;  // written null when none
  MemoryProviderSelection provider;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryReembedQueued&, const MemoryReembedQueued&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryReembedQueued>) {
  using kelvo_base::field;
  using Q = MemoryReembedQueued;
  return kelvo_base::record<Q>("MemoryReembedQueued", field("scope", &Q::scope), field("provider", &Q::provider),
                               field("timestamp", &Q::timestamp));
}

// "memory/providerChanged"
struct MemoryProviderChanged {
  MemoryProviderSelection provider;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryProviderChanged&, const MemoryProviderChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryProviderChanged>) {
  using kelvo_base::field;
  using C = MemoryProviderChanged;
  return kelvo_base::record<C>("MemoryProviderChanged", field("provider", &C::provider),
                               field("timestamp", &C::timestamp));
}

// "memory/observationRecorded"
struct MemoryObservationRecorded {
  std::string thread_id;
  std::string turn_id;
  std::string memory_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MemoryObservationRecorded&, const MemoryObservationRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryObservationRecorded>) {
  using kelvo_base::field;
  using O = MemoryObservationRecorded;
  return kelvo_base::record<O>("MemoryObservationRecorded", field("thread_id", &O::thread_id),
                               field("turn_id", &O::turn_id), field("memory_id", &O::memory_id),
                               field("timestamp", &O::timestamp));
}

}  // namespace kelvo_api::memory
