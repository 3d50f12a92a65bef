// The JSONL thread store: every thread a folder of plain JSON and JSONL files
// under one thread root, with a thread index for listing and a SQLite history
// index per thread for paging.
//
//   root/thread-index.json, thread-index.lock, thread-index.dirty
//   root/<thread id>/metadata.json, events.jsonl, item_events.jsonl,
//                    extension_state.jsonl, history.sqlite, goal.json
//   root/../archived_threads/<thread id>/   archived threads
//
// Packaged as the extension "kelvo-ext-jsonl-thread-store", which registers a
// factory ("jsonl-thread-store") in the extension registry; callers that have
// a data folder at hand can also build a store directly:
//
//   auto store = kelvo_ext_jsonl_thread_store::make_thread_store(data_dir / "threads");
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_shown_source.hpp"
#include "kelvo_api/thread_store.hpp"

namespace kelvo_ext_jsonl_thread_store {

namespace store {
class EventQueue;
}

inline constexpr std::string_view kStoreId = "jsonl-thread-store";
inline constexpr std::string_view kExtensionId = "kelvo-ext-jsonl-thread-store";

// The folder "threads" of a data folder: the root the store uses unless the
// configuration names another one.
std::filesystem::path default_thread_root(const std::filesystem::path& data_dir);

class JsonlThreadStore final : public kelvo_api::thread::ThreadStore,
                               public kelvo_api::thread::ThreadItemLogSource,
                               public kelvo_api::thread::ThreadShownSource {
 public:
  // Touches no file: the root is created by the first write.
  explicit JsonlThreadStore(std::filesystem::path root);
  // Writes the deferred events still queued.
  ~JsonlThreadStore() override;
  JsonlThreadStore(const JsonlThreadStore&) = delete;
  JsonlThreadStore& operator=(const JsonlThreadStore&) = delete;

  std::string id() const override;
  std::filesystem::path local_thread_root() const override;
  std::optional<kelvo_api::artifacts::ContextArtifactStore> context_artifact_store() const override;

  kelvo_base::Task<kelvo_api::thread::ThreadMetadata> create_thread(kelvo_api::thread::ThreadMetadata metadata) override;
  kelvo_base::Task<kelvo_api::thread::ThreadMetadata> update_thread_metadata(
      kelvo_api::thread::ThreadMetadata metadata) override;
  kelvo_base::Task<std::vector<kelvo_api::thread::ThreadMetadata>> list_threads() override;
  kelvo_base::Task<kelvo_api::thread::ThreadListPage> list_threads_page(
      kelvo_api::thread::ThreadListQuery query) override;
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadMetadata>> load_thread_metadata(
      std::string thread_id) override;
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread(std::string thread_id) override;
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread_shown(std::string thread_id) override;
  // The event log alone, through its kept records: only the kept ones are
  // copied.
  kelvo_base::Task<std::optional<std::vector<kelvo_api::events::EventEnvelope>>> load_events_where(
      std::string thread_id, std::function<bool(const kelvo_api::events::EventEnvelope&)> keep) override;
  kelvo_base::Task<std::optional<std::vector<kelvo_api::thread::TurnRecord>>> load_turns_except(
      std::string thread_id, std::string except_turn_id) override;
  kelvo_base::Task<std::optional<kelvo_api::thread::SharedTurns>> load_shared_turns_except(
      std::string thread_id, std::string except_turn_id) override;
  kelvo_base::Task<std::optional<kelvo_api::thread::SharedTurns>> load_kept_turns(std::string thread_id,
                                                                                 KeptTurnsWork then) override;
  // The turns' counts come from the kept turn fold: no envelope it passes
  // over is parsed or kept.
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadItemLog>> load_item_log(std::string thread_id) override;
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadItemLog>> load_item_log_with(std::string thread_id,
                                                                                       MarksReady ready) override;
  void read_item_log_ahead(std::string thread_id, LogPart part) override;
  bool item_log_read_ahead(const std::string& thread_id) const override;
  kelvo_base::Task<std::optional<kelvo_api::thread::history::ThreadHistoryPage>> read_history_page(
      std::string thread_id, kelvo_api::thread::ThreadHistoryPageRequest request) override;
  kelvo_base::Task<std::vector<kelvo_api::extension_state::ExtensionStateRecord>> load_extension_states(
      std::string thread_id) override;
  std::optional<std::string> extension_states_stamp(const std::string& thread_id) override;
  kelvo_base::Task<void> validate_thread_mutation(std::string thread_id, bool require_not_archived) override;
  kelvo_base::Task<bool> archive_thread(std::string thread_id) override;
  kelvo_base::Task<bool> delete_thread(std::string thread_id) override;
  kelvo_base::Task<void> append_event(std::string thread_id, kelvo_api::events::EventEnvelope envelope) override;
  kelvo_base::Task<void> append_item_event(std::string thread_id, kelvo_api::thread::ThreadItemEvent event) override;
  // Under the log's lock, an event numbered at or below the log's last one
  // (another process appended meanwhile) takes the number after it.
  kelvo_base::Task<std::uint64_t> append_numbered_item_event(std::string thread_id,
                                                             kelvo_api::thread::ThreadItemEvent event) override;
  // One write of the log for all of them, under one turn of its lock.
  kelvo_base::Task<std::vector<std::uint64_t>> append_numbered_item_events(
      std::string thread_id, std::vector<kelvo_api::thread::ThreadItemEvent> events) override;
  kelvo_base::Task<void> append_extension_state(std::string thread_id,
                                                kelvo_api::extension_state::ExtensionStateRecord record) override;
  kelvo_base::Task<kelvo_base::Task<void>> append_extension_state_then_sync(
      std::string thread_id, kelvo_api::extension_state::ExtensionStateRecord record) override;

  // On a runtime worker, takes every event but a turn's end and a
  // transcript item that rewrites the metadata now (a message): its record
  // waits in memory until the worker's loop is idle (then all the records
  // queued meanwhile go in one write per log), or until 64 records or
  // 256 KiB wait for the thread, or until another operation of this store
  // that reads or changes the thread's log or metadata, which first writes
  // what waits (item-event appends and a metadata read this process already
  // holds do not).
  bool defer_event(const std::string& thread_id, const kelvo_api::events::EventEnvelope& envelope,
                   const std::shared_ptr<const kelvo_api::thread::AppendFailureHandler>& on_failure) override;
  void write_deferred_events() noexcept override;

  // Reads the thread's metadata and writes back what `change` makes of it,
  // as one index transaction, so that concurrent changes (from this process
  // or another) are never lost. Nothing when the thread has no metadata.
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadMetadata>> modify_thread_metadata(
      std::string thread_id, std::function<void(kelvo_api::thread::ThreadMetadata&)> change) override;

  // The messages logged after the metadata file's updated_at (see
  // store::messages_logged_after), added to its count in one index
  // transaction, unless this process still holds counts of the thread to
  // write or one of their turns is live.
  kelvo_base::Task<void> count_messages_missed_by_metadata(std::string thread_id,
                                                           std::function<bool(std::string_view)> turn_live) override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<store::EventQueue> queue_;
  // Item log reads begun ahead of their load, by thread id.
  struct ItemLogsAhead;
  std::shared_ptr<ItemLogsAhead> ahead_;
};

class JsonlThreadStoreFactory final : public kelvo_api::thread::ThreadStoreFactory {
 public:
  explicit JsonlThreadStoreFactory(std::filesystem::path root) : root_(std::move(root)) {}
  std::string id() const override;
  std::shared_ptr<kelvo_api::thread::ThreadStore> create() const override;

 private:
  std::filesystem::path root_;
};

class JsonlThreadStoreExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit JsonlThreadStoreExtension(std::filesystem::path root) : root_(std::move(root)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Registers the factory; touches no file.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::filesystem::path root_;
};

// A store on `root` (for example default_thread_root(data_dir)).
std::shared_ptr<JsonlThreadStore> make_thread_store(std::filesystem::path root);

}  // namespace kelvo_ext_jsonl_thread_store
