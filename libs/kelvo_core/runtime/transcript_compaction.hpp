// Transcript compaction, the one path every compaction takes (a turn's, the
// idle timer's and a client's "thread/compact"), over the few services it
// reaches outside itself: the compaction host. It decides with the thread's
// limits whether to compact, prunes old tool outputs, lets the provider
// compact natively where it can, and otherwise replaces everything before
// the last user message with one summary item.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/turn_types.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_api::artifacts {
class ContextArtifactAccess;
}  // namespace kelvo_api::artifacts
namespace kelvo_core::goals {
struct TurnUsageAccounting;
}  // namespace kelvo_core::goals

namespace kelvo_core::runtime {

class Runtime;
class TurnRegistry;

namespace transcript_compaction {

// What a compaction reaches: the settings, the engines and tools (for its
// requests), the thread's item store and events, its turns' maps (the last
// request, an inherited context, a running turn's new input), the thread's
// stored choices, the usage accounting and the compaction memory.
class CompactionHost : public TurnItemStore, public TurnEvents, public tool_advertisement::ToolCatalog {
 public:
  virtual RuntimeConfig config() const = 0;
  virtual bool withholds_tool_result_images(std::string_view engine, std::string_view model) const = 0;
  virtual TurnRegistry& turn_registry() = 0;
  virtual kelvo_base::Task<ThreadTurnOverrides> thread_turn_overrides(std::string thread_id) = 0;
  virtual kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode_for_thread(
      std::string thread_id) = 0;
  // Null until the runtime has one.
  virtual std::shared_ptr<goals::RuntimeGoalController> goal_controller() const = 0;
  // Where a pre-compaction transcript is written as a context artifact.
  virtual std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> context_artifact_access() = 0;
  virtual std::shared_ptr<const compaction::CompactionClock> compaction_clock() const = 0;
  // A committed compaction's new estimate (the thread is not compacted
  // again until it has grown past it).
  virtual void record_compaction_hysteresis(const std::string& thread_id, std::uint32_t tokens) = 0;

  // --- Usage: a running turn's accounting (null when the turn is not
  // running), its charge to the goals, and usage no turn accounts for,
  // charged to the thread and its goals (team ancestors too).
  virtual std::shared_ptr<goals::TurnUsageAccounting> turn_usage_accounting(std::string_view turn_id) const = 0;
  virtual kelvo_base::Task<void> sync_turn_goal_usage(std::string thread_id, std::string turn_id) = 0;
  virtual kelvo_base::Task<void> record_usage_outside_turn(std::string thread_id, std::string turn_id,
                                                           kelvo_api::inference_events::TokenUsage usage) = 0;
};

// The runtime's compaction host; it refers to the runtime, which must
// outlive it.
class RuntimeCompactionHost final : public CompactionHost {
 public:
  explicit RuntimeCompactionHost(Runtime& runtime) noexcept : runtime_(runtime) {}

  kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                           kelvo_api::transcript::TranscriptItem item) override;
  kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) override;
  const kelvo_api::tools::ToolRegistry& tool_registry() const override;
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine_for(std::string_view provider) const override;
  RuntimeConfig config() const override;
  bool withholds_tool_result_images(std::string_view engine, std::string_view model) const override;
  TurnRegistry& turn_registry() override;
  kelvo_base::Task<ThreadTurnOverrides> thread_turn_overrides(std::string thread_id) override;
  kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode_for_thread(
      std::string thread_id) override;
  std::shared_ptr<goals::RuntimeGoalController> goal_controller() const override;
  std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> context_artifact_access() override;
  std::shared_ptr<const compaction::CompactionClock> compaction_clock() const override;
  void record_compaction_hysteresis(const std::string& thread_id, std::uint32_t tokens) override;
  std::shared_ptr<goals::TurnUsageAccounting> turn_usage_accounting(std::string_view turn_id) const override;
  kelvo_base::Task<void> sync_turn_goal_usage(std::string thread_id, std::string turn_id) override;
  kelvo_base::Task<void> record_usage_outside_turn(std::string thread_id, std::string turn_id,
                                                   kelvo_api::inference_events::TokenUsage usage) override;

 private:
  Runtime& runtime_;
};

// Compacts a thread's transcript when its limits ask for it, reporting
// every outcome as a "context.compaction_*" event; returns the transcript
// to use from now on (the input when nothing was compacted). `threshold`
// overrides the model's limit. `tally`, when it holds one, is the price of
// `transcript`; it is kept only when the transcript is handed back as it
// came (emptied otherwise). The host must outlive the task.
kelvo_base::Task<std::vector<kelvo_api::transcript::TranscriptItem>> compact_transcript_with_threshold(
    CompactionHost& host, std::string thread_id, std::string turn_id,
    std::vector<kelvo_api::transcript::TranscriptItem> transcript, compaction::CompactionOptions options,
    std::optional<std::uint32_t> threshold, std::string provider_id, std::string model_id,
    std::optional<TranscriptTally>* tally = nullptr);

// One provider-native compaction, with retries; gives way to new input
// queued for the running turn `turn_id`.
kelvo_base::Task<compaction::ProviderCompactionOutcome> compact_with_provider(
    CompactionHost& host, std::string provider_id, std::string model_id,
    std::vector<kelvo_api::transcript::TranscriptItem> transcript, std::string thread_id, std::string turn_id,
    compaction::CompactionOptions options);

// The summary of an idle thread, asked of the model on the thread's own
// cached request before the cache expires at `deadline`.
kelvo_base::Task<std::string> summarize_cached_transcript(CompactionHost& host, std::string thread_id,
                                                          std::string turn_id, std::string provider_id,
                                                          std::string model_id,
                                                          std::vector<kelvo_api::transcript::TranscriptItem> working,
                                                          std::chrono::steady_clock::time_point deadline);

// The request the thread would send next, without a new prompt: a copy of
// its last request, else one assembled from its stored settings.
kelvo_base::Task<kelvo_api::inference_request::AgentInferenceRequest> compaction_request_template(
    CompactionHost& host, std::string thread_id, std::string turn_id, std::string provider_id, std::string model_id);

}  // namespace transcript_compaction

}  // namespace kelvo_core::runtime
