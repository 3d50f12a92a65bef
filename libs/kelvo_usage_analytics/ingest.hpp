// The write path: runtime events become session, turn, tool-call and token
// rows. The extension "kelvo-usage-analytics" registers the event sink
// "usage-analytics", which hands each event to AnalyticsIngestor on a thread
// of its own (SQLite never runs on a runtime worker); the backfill replays
// stored events through the same ingestor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/extension.hpp"
#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_api::events {
struct EventEnvelope;
}  // namespace kelvo_api::events
namespace kelvo_api::inference_events {
struct TokenUsage;
}  // namespace kelvo_api::inference_events

namespace kelvo_usage_analytics {

// A view over one store; keeps nothing between events.
class AnalyticsIngestor {
 public:
  explicit AnalyticsIngestor(AnalyticsStore& store) : store_(store) {}

  // Projects the eight kinds it reads (thread.created, turn.started,
  // inference.started, tool.call_started, tool.call_completed,
  // turn.completed, turn.failed, turn.interrupted); other kinds succeed
  // without writing. Only the payload is read. Throws kelvo_base::Error.
  void ingest_event(const kelvo_api::events::EventEnvelope& envelope);
  // A token row unless the usage is absent or reports no prompt, completion
  // or total tokens.
  void record_usage(const std::string& thread_id, const std::string& turn_id,
                    const std::optional<kelvo_api::inference_events::TokenUsage>& usage, std::int64_t at_ms);

 private:
  AnalyticsStore& store_;
};

inline constexpr std::string_view kUsageAnalyticsExtensionId = "kelvo-usage-analytics";
inline constexpr std::string_view kUsageAnalyticsSinkId = "usage-analytics";

// Opens the store (its retention pass included); null when it could not
// (having said why), which drops the events. StoreBusy (another process
// held the lock) keeps them: the sink opens again with its next batch, and
// while a flush waits.
using AnalyticsStoreOpener = std::function<std::shared_ptr<AnalyticsStore>()>;
// Says one line (ending in a newline) to the user: the rows a sink could
// not write before the process ended.
using AnalyticsWarn = std::function<void(const std::string&)>;

class UsageAnalyticsSink final : public kelvo_api::extension::EventSink {
 public:
  // The writer thread "kelvo-analytics" starts with the first event to write.
  explicit UsageAnalyticsSink(std::shared_ptr<AnalyticsStore> store, AnalyticsWarn warn = {});
  // The store is opened on the writer thread before its first batch, so the
  // database's open, migrations and pruning never hold up a start.
  explicit UsageAnalyticsSink(AnalyticsStoreOpener open, AnalyticsWarn warn = {});
  // Writes what is queued (at once when a flush gave it up), then stops the
  // thread, and says what was not written.
  ~UsageAnalyticsSink() override;

  // Starts the writer thread, and with it the store's open, before any
  // event: a run whose turn is sure to come opens the store while it loads
  // the thread, rather than from the turn's start on, which the turn's end
  // (waiting for its rows) would then wait for. Nothing once the thread ran.
  void open_ahead();

  std::string id() const override { return std::string(kUsageAnalyticsSinkId); }
  // Completes when the event's rows are written (or failed) on the writer
  // thread; its failure is the ingestor's error.
  kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) override;
  // The kinds the store reads: thread creation, turn starts and ends,
  // inference starts and tool calls.
  bool wants(kelvo_api::events::EventKind kind) const override;
  // Until all_written(), at most until `deadline`. Meanwhile a batch that
  // another process's lock kept out past the store's busy time-out is tried
  // again rather than dropped. Given up at the deadline, the batch being
  // written stops waiting for the lock, what is left is dropped at once
  // and `warn` says how many events were lost, those that another process's
  // lock made the writer drop earlier included.
  kelvo_base::Task<bool> flush(std::chrono::steady_clock::time_point deadline, AtDeadline at_deadline) override;
  void flushing_until(std::chrono::steady_clock::time_point deadline) override;
  // Nothing queued and no batch being written: every event handed over is
  // in the store, or its failure was told. The writer thread may still be
  // ending then, with nothing of its own left to write.
  bool all_written() const;

  struct Writer;

 private:
  std::shared_ptr<AnalyticsStore> store_;
  std::shared_ptr<Writer> writer_;
};

class UsageAnalyticsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit UsageAnalyticsExtension(std::shared_ptr<AnalyticsStore> store) : store_(std::move(store)) {}
  explicit UsageAnalyticsExtension(AnalyticsStoreOpener open, AnalyticsWarn warn = {})
      : open_(std::move(open)), warn_(std::move(warn)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  // Null for an extension that opens its store lazily.
  const std::shared_ptr<AnalyticsStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<AnalyticsStore> store_;
  AnalyticsStoreOpener open_;
  AnalyticsWarn warn_;
};

}  // namespace kelvo_usage_analytics
