// Shared pieces of the thread, event and hook tests: a thread store that can
// be told to fail, an event sink that records what it gets, and a runtime
// built around them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"

namespace kelvo_core::testing {

// The in-memory store, with appends or metadata creation refused on demand.
class FlakyThreadStore final : public kelvo_api::thread::ThreadStore {
 public:
  FlakyThreadStore() : inner_(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStore>()) {}

  std::atomic<bool> fail_appends{false};
  std::atomic<bool> fail_create{false};
  std::atomic<int> appends{0};
  std::atomic<int> extension_state_reads{0};

  std::string id() const override { return inner_->id(); }
  std::filesystem::path local_thread_root() const override { return inner_->local_thread_root(); }
  std::optional<kelvo_api::artifacts::ContextArtifactStore> context_artifact_store() const override {
    return inner_->context_artifact_store();
  }
  kelvo_base::Task<kelvo_api::thread::ThreadMetadata> create_thread(kelvo_api::thread::ThreadMetadata m) override {
    if (fail_create) throw kelvo_base::Error("store is read-only");
    return inner_->create_thread(std::move(m));
  }
  kelvo_base::Task<kelvo_api::thread::ThreadMetadata> update_thread_metadata(
      kelvo_api::thread::ThreadMetadata m) override {
    return inner_->update_thread_metadata(std::move(m));
  }
  // Changes and stores the metadata before a read-modify-write of it reaches
  // the store, as another process's write while this one waits for the lock.
  std::function<void(kelvo_api::thread::ThreadMetadata&)> before_modify;
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadMetadata>> modify_thread_metadata(
      std::string id, std::function<void(kelvo_api::thread::ThreadMetadata&)> change) override {
    if (before_modify) {
      auto load = inner_->load_thread_metadata(id);
      if (std::optional<kelvo_api::thread::ThreadMetadata> stored = co_await std::move(load)) {
        before_modify(*stored);
        auto update = inner_->update_thread_metadata(std::move(*stored));
        co_await std::move(update);
      }
    }
    auto modify = inner_->modify_thread_metadata(std::move(id), std::move(change));
    co_return co_await std::move(modify);
  }
  kelvo_base::Task<std::vector<kelvo_api::thread::ThreadMetadata>> list_threads() override {
    return inner_->list_threads();
  }
  kelvo_base::Task<kelvo_api::thread::ThreadListPage> list_threads_page(kelvo_api::thread::ThreadListQuery q) override {
    return inner_->list_threads_page(std::move(q));
  }
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadMetadata>> load_thread_metadata(std::string id) override {
    return inner_->load_thread_metadata(std::move(id));
  }
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread(std::string id) override {
    return inner_->load_thread(std::move(id));
  }
  // With reread_turns, the turns come whole (the one being prepared among
  // them, as the JSONL store's kept fold hands them out) and each user
  // message's text in a buffer of its own, as a store that reads its log
  // back holds it; reread_texts, the buffers handed out so.
  std::atomic<bool> reread_turns{false};
  kelvo_base::Task<std::optional<kelvo_api::thread::SharedTurns>> load_shared_turns_except(
      std::string id, std::string except_turn_id) override {
    if (!reread_turns) {
      auto plain = inner_->load_shared_turns_except(std::move(id), std::move(except_turn_id));
      co_return co_await std::move(plain);
    }
    auto load = inner_->load_thread(std::move(id));
    std::optional<kelvo_api::thread::ThreadSnapshot> snapshot = co_await std::move(load);
    if (!snapshot) co_return std::nullopt;
    for (auto& turn : snapshot->turns) {
      for (auto& item : turn.items) {
        auto* message = std::get_if<kelvo_api::transcript::UserMessage>(&item);
        if (message == nullptr) continue;
        message->text = kelvo_base::SharedText(std::string(message->text.str()));
        std::lock_guard lock(writes_mutex_);
        reread_texts_.push_back(message->text.shared());
      }
    }
    kelvo_api::thread::SharedTurns shared;
    shared.turns = std::make_shared<const std::vector<kelvo_api::thread::TurnRecord>>(std::move(snapshot->turns));
    shared.except_turn_id = std::move(except_turn_id);
    co_return shared;
  }
  std::vector<std::shared_ptr<const std::string>> reread_texts() const {
    std::lock_guard lock(writes_mutex_);
    return reread_texts_;
  }
  kelvo_base::Task<std::optional<kelvo_api::thread::history::ThreadHistoryPage>> read_history_page(
      std::string id, kelvo_api::thread::ThreadHistoryPageRequest r) override {
    return inner_->read_history_page(std::move(id), std::move(r));
  }
  kelvo_base::Task<std::vector<kelvo_api::extension_state::ExtensionStateRecord>> load_extension_states(
      std::string id) override {
    ++extension_state_reads;
    return inner_->load_extension_states(std::move(id));
  }
  kelvo_base::Task<void> validate_thread_mutation(std::string id, bool not_archived) override {
    return inner_->validate_thread_mutation(std::move(id), not_archived);
  }
  kelvo_base::Task<bool> archive_thread(std::string id) override { return inner_->archive_thread(std::move(id)); }
  kelvo_base::Task<bool> delete_thread(std::string id) override { return inner_->delete_thread(std::move(id)); }
  kelvo_base::Task<void> append_event(std::string id, kelvo_api::events::EventEnvelope envelope) override {
    if (fail_appends) throw kelvo_base::Error("disk full");
    ++appends;
    note_write(envelope.kind);
    return inner_->append_event(std::move(id), std::move(envelope));
  }
  kelvo_base::Task<void> append_item_event(std::string id, kelvo_api::thread::ThreadItemEvent event) override {
    return inner_->append_item_event(std::move(id), std::move(event));
  }
  // With defer_appends: the events a store may hold back (all but a
  // transcript item and a turn's end) are taken, never stored, and failed
  // by fail_deferred (with fail_deferred_writes, by write_deferred_events).
  bool defer_event(const std::string& id, const kelvo_api::events::EventEnvelope& envelope,
                   const std::shared_ptr<const kelvo_api::thread::AppendFailureHandler>& on_failure) override {
    using kelvo_api::events::EventKind;
    const EventKind kind = envelope.event.variant();
    if (!defer_appends || kind == EventKind::TranscriptItemAppended || kind == EventKind::TurnCompleted ||
        kind == EventKind::TurnFailed || kind == EventKind::TurnInterrupted) {
      return false;
    }
    std::lock_guard lock(deferred_mutex_);
    deferred_.push_back(Deferred{id, envelope.turn_id, on_failure});
    return true;
  }
  void write_deferred_events() noexcept override {
    ++deferred_writes;
    if (fail_deferred_writes) fail_deferred("disk full");
  }
  // Tells each event taken so far that its write failed.
  void fail_deferred(const std::string& failure) {
    std::vector<Deferred> taken;
    {
      std::lock_guard lock(deferred_mutex_);
      taken.swap(deferred_);
    }
    for (const Deferred& event : taken) (*event.on_failure)(event.thread_id, event.turn_id, failure);
  }
  std::atomic<bool> defer_appends{false};
  std::atomic<bool> fail_deferred_writes{false};
  std::atomic<int> deferred_writes{0};
  kelvo_base::Task<void> append_extension_state(std::string id,
                                                kelvo_api::extension_state::ExtensionStateRecord record) override {
    note_write("extension state");
    return inner_->append_extension_state(std::move(id), std::move(record));
  }
  // A record written in two steps is written at once; with hold_syncs its
  // sync (only that of thread hold_syncs_of, when set), once awaited, says
  // so on sync_awaited and ends only at release_syncs (failing with "disk
  // lost" under fail_syncs).
  kelvo_base::Task<kelvo_base::Task<void>> append_extension_state_then_sync(
      std::string id, kelvo_api::extension_state::ExtensionStateRecord record) override {
    note_write("extension state, sync later");
    const bool held = hold_syncs && (hold_syncs_of.empty() || hold_syncs_of == id);
    auto append = inner_->append_extension_state(std::move(id), std::move(record));
    co_await std::move(append);
    co_return [](FlakyThreadStore* store, bool held) -> kelvo_base::Task<void> {
      if (!held) co_return;
      auto released = store->syncs_released.notified();
      store->sync_awaited.notify_one();
      co_await std::move(released);
      if (store->fail_syncs) throw kelvo_base::Error("disk lost");
    }(this, held);
  }
  std::atomic<bool> hold_syncs{false};
  std::string hold_syncs_of;  // set before the runtime runs
  std::atomic<bool> fail_syncs{false};
  kelvo_base::Notify sync_awaited;
  kelvo_base::Notify syncs_released;
  // What was written, in order: "extension state" (with ", sync later") and
  // event kinds.
  std::vector<std::string> writes() const {
    std::lock_guard lock(writes_mutex_);
    return writes_;
  }

 private:
  struct Deferred {
    std::string thread_id;
    std::optional<std::string> turn_id;
    std::shared_ptr<const kelvo_api::thread::AppendFailureHandler> on_failure;
  };
  void note_write(std::string what) {
    std::lock_guard lock(writes_mutex_);
    writes_.push_back(std::move(what));
  }
  std::shared_ptr<kelvo_api::thread_store_testing::InMemoryThreadStore> inner_;
  mutable std::mutex writes_mutex_;
  std::vector<std::string> writes_;
  std::vector<std::shared_ptr<const std::string>> reread_texts_;  // under writes_mutex_
  std::mutex deferred_mutex_;
  std::vector<Deferred> deferred_;
};

class FixedStoreFactory final : public kelvo_api::thread::ThreadStoreFactory {
 public:
  explicit FixedStoreFactory(std::shared_ptr<kelvo_api::thread::ThreadStore> store) : store_(std::move(store)) {}
  std::string id() const override { return "fixed-store"; }
  std::shared_ptr<kelvo_api::thread::ThreadStore> create() const override { return store_; }

 private:
  std::shared_ptr<kelvo_api::thread::ThreadStore> store_;
};

// Records the kinds it handled; fails for envelopes of `failing_kind`.
class RecordingSink final : public kelvo_api::extension::EventSink {
 public:
  explicit RecordingSink(std::string id, std::string failing_kind = {}, std::string error = {})
      : id_(std::move(id)), failing_kind_(std::move(failing_kind)), error_(std::move(error)) {}
  std::string id() const override { return id_; }
  kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) override {
    {
      std::lock_guard lock(mutex_);
      kinds_.push_back(envelope->kind);
    }
    if (envelope->kind == failing_kind_) throw kelvo_base::Error(error_);
    co_return;
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  std::string id_;
  std::string failing_kind_;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<std::string> kinds_;
};

struct RuntimeParts {
  std::shared_ptr<FlakyThreadStore> store;  // null: no thread store
  std::vector<std::shared_ptr<kelvo_api::extension::EventSink>> sinks;
  runtime::RuntimeConfig config;
};

inline std::shared_ptr<runtime::Runtime> make_threads_runtime(
    RuntimeParts parts, std::vector<std::shared_ptr<kelvo_api::tools::ToolContributor>> tools = {}) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<FakeEngine>());
  if (parts.store) builder.thread_store_factory(std::make_shared<FixedStoreFactory>(parts.store));
  for (auto& sink : parts.sinks) builder.event_sink(std::move(sink));
  for (auto& contributor : tools) builder.tool_contributor(std::move(contributor));
  return runtime::Runtime::create(std::move(builder).build(), std::move(parts.config));
}

// Drains what a receiver holds now, as kinds.
inline std::vector<std::string> received_kinds(kelvo_api::events::EventReceiver& rx) {
  std::vector<std::string> kinds;
  for (;;) {
    auto got = rx.try_recv();
    if (!got.has_value()) break;
    kinds.push_back(got.value().kind);
  }
  return kinds;
}

}  // namespace kelvo_core::testing
