// The write path: runtime events become session, turn, tool-call and token
// rows. The extension "kelvo-usage-analytics" registers the event sink
// "usage-analytics", which hands each event to AnalyticsIngestor on a thread
// of its own (SQLite never runs on a runtime worker); the backfill replays
// stored events through the same ingestor.
#pragma once

#include <cstdint>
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

class UsageAnalyticsSink final : public kelvo_api::extension::EventSink {
 public:
  // Starts the sink's writer thread "kelvo-analytics".
  explicit UsageAnalyticsSink(std::shared_ptr<AnalyticsStore> store);
  // Writes what is queued, then stops the thread.
  ~UsageAnalyticsSink() override;

  std::string id() const override { return std::string(kUsageAnalyticsSinkId); }
  // Completes when the event's rows are written (or failed) on the writer
  // thread; its failure is the ingestor's error.
  kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) override;

  struct Writer;

 private:
  std::shared_ptr<AnalyticsStore> store_;
  std::shared_ptr<Writer> writer_;
};

class UsageAnalyticsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit UsageAnalyticsExtension(std::shared_ptr<AnalyticsStore> store) : store_(std::move(store)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  const std::shared_ptr<AnalyticsStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<AnalyticsStore> store_;
};

}  // namespace kelvo_usage_analytics
