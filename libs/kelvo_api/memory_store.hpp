// The memory store service: an extension that keeps memories registers a
// MemoryStoreFactory in the extension registry; the app server uses the
// first factory's shared store. No store ships with the system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/memory.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::memory {

// A memory store. Implementations are shared between callers and must be
// safe to call from any thread. Every operation may fail with a
// kelvo_base::Error, which the app server reports as an internal error.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // The store's id (the app server never calls it).
  virtual std::string id() const = 0;
  // Stores a memory and yields the id it is stored under.
  virtual kelvo_base::Task<std::string> save(MemoryRecord record) = 0;
  // The memory with this id, or nothing.
  virtual kelvo_base::Task<std::optional<MemoryRecord>> get(std::string id) = 0;
  // The hits of a search, best first.
  virtual kelvo_base::Task<std::vector<MemorySearchResult>> query(MemoryQuery query) = 0;
  // Deletes the memory with this id.
  virtual kelvo_base::Task<void> delete_memory(std::string id) = 0;
  // At most `limit` memories of a scope, or of every scope when none is given.
  virtual kelvo_base::Task<std::vector<MemoryRecord>> list(std::optional<MemoryScope> scope, std::uint64_t limit) = 0;
};

// One registration of a memory store in the extension registry.
class MemoryStoreFactory {
 public:
  virtual ~MemoryStoreFactory() = default;

  // The registration's id, by which the registry identifies it.
  virtual std::string id() const = 0;
  // The shared store; never fails.
  virtual std::shared_ptr<MemoryStore> store() const = 0;
};

// The name that the app server's side uses for the same registration.
using MemoryStoreProvider = MemoryStoreFactory;

}  // namespace kelvo_api::memory
