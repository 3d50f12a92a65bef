// An in-memory ThreadStore for tests: the behaviour callers see from the
// built-in JSONL store (id checks, archive rules, newest-first listing with
// offset cursors, history pages with opaque cursors), without files.
//
//   auto factory = std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>();
//   std::shared_ptr<kelvo_api::thread::ThreadStore> store = factory->create();
//
// Stores made by one factory share their threads, as stores over one folder
// do. Every operation runs to its end without suspending, under one lock. An
// archived thread is left out of the list and refuses appends, but still
// loads, takes metadata updates and is removed only by delete_thread.
//
// Where it is simpler than the JSONL store: a thread that has only logs (no
// metadata was ever stored) is not listed and loads as nothing, where the
// JSONL store would infer its metadata; a history page counts whole turns
// (`limit` turns, at most 200; the first turn always fits the byte budget),
// where the JSONL store counts items.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/thread_store.hpp"

namespace kelvo_api::thread_store_testing {

inline constexpr const char* kInMemoryThreadStoreId = "in-memory-thread-store";

// Not final: a test derives from it to add one ability (an item log of its
// own, say) and keeps every other method as it is.
class InMemoryThreadStore : public thread::ThreadStore {
 public:
  struct State;

  // A store of its own, with no other store sharing its threads.
  explicit InMemoryThreadStore(std::filesystem::path local_root = {});
  InMemoryThreadStore(std::shared_ptr<State> state, std::filesystem::path local_root);
  ~InMemoryThreadStore() override;

  std::string id() const override;
  std::filesystem::path local_thread_root() const override;
  std::optional<artifacts::ContextArtifactStore> context_artifact_store() const override;

  kelvo_base::Task<thread::ThreadMetadata> create_thread(thread::ThreadMetadata metadata) override;
  kelvo_base::Task<thread::ThreadMetadata> update_thread_metadata(thread::ThreadMetadata metadata) override;
  kelvo_base::Task<std::vector<thread::ThreadMetadata>> list_threads() override;
  kelvo_base::Task<thread::ThreadListPage> list_threads_page(thread::ThreadListQuery query) override;
  kelvo_base::Task<std::optional<thread::ThreadMetadata>> load_thread_metadata(std::string thread_id) override;
  kelvo_base::Task<std::optional<thread::ThreadSnapshot>> load_thread(std::string thread_id) override;
  kelvo_base::Task<std::optional<thread::history::ThreadHistoryPage>> read_history_page(
      std::string thread_id, thread::ThreadHistoryPageRequest request) override;
  kelvo_base::Task<std::vector<extension_state::ExtensionStateRecord>> load_extension_states(
      std::string thread_id) override;
  kelvo_base::Task<void> validate_thread_mutation(std::string thread_id, bool require_not_archived) override;
  kelvo_base::Task<bool> archive_thread(std::string thread_id) override;
  kelvo_base::Task<bool> delete_thread(std::string thread_id) override;
  kelvo_base::Task<void> append_event(std::string thread_id, events::EventEnvelope envelope) override;
  kelvo_base::Task<void> append_item_event(std::string thread_id, thread::ThreadItemEvent event) override;
  kelvo_base::Task<void> append_extension_state(std::string thread_id,
                                                extension_state::ExtensionStateRecord record) override;

 private:
  std::shared_ptr<State> state_;
  std::filesystem::path local_root_;
};

class InMemoryThreadStoreFactory final : public thread::ThreadStoreFactory {
 public:
  explicit InMemoryThreadStoreFactory(std::filesystem::path local_root = {});

  std::string id() const override;
  std::shared_ptr<thread::ThreadStore> create() const override;

 private:
  std::shared_ptr<InMemoryThreadStore::State> state_;
  std::filesystem::path local_root_;
};

}  // namespace kelvo_api::thread_store_testing
