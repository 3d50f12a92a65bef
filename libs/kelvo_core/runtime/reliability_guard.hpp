// The reliability guard: per-turn failure counters checked against the
// settings' limits, the partial result of an unfinished turn, and the ways a
// turn is failed for a reached limit or an expired deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/reliability.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime {
class TurnEvents;
}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime::turn_engine {

struct ReliabilityLimitHit {
  std::string message;
  std::uint32_t current = 0;
  std::uint32_t limit = 0;
  kelvo_api::reliability::ReliabilityLimitKind limit_kind{};
  kelvo_api::reliability::ReliabilityErrorClass error_class{};
  kelvo_api::reliability::ReliabilityLimitDecision decision{};
  friend bool operator==(const ReliabilityLimitHit&, const ReliabilityLimitHit&) = default;
};

std::optional<ReliabilityLimitHit> record_model_call(TurnReliabilityState& state, const RuntimeReliabilityConfig& config,
                                                     bool interactive);
std::optional<ReliabilityLimitHit> record_tool_results(TurnReliabilityState& state,
                                                       const RuntimeReliabilityConfig& config,
                                                       const std::vector<kelvo_api::transcript::ToolResultRecord>& results,
                                                       bool interactive);

// A turn ends once this many tool calls in a row were the same call (tool,
// arguments) with the same result: the model learns nothing new from them.
inline constexpr std::uint32_t kRepeatedCallLimit = 6;

// The digest that tells one call and its result from another (a tool's
// name, its argument text, its result text and error flag).
std::uint64_t tool_call_digest(std::string_view name, std::string_view arguments);
std::uint64_t tool_result_digest(std::uint64_t call, const kelvo_api::transcript::ToolResultRecord& result);

// Counts, in the order of `results`, the calls in a row that repeat the one
// before with the same result. `calls[i]` is the digest of the call of
// `results[i]`, none for a call that polls by nature (input to a running
// session, waiting for an agent), which never counts and starts the run
// afresh. The message that ends the turn once the limit is reached.
std::optional<std::string> record_repeated_calls(TurnReliabilityState& state,
                                                 const std::vector<std::optional<std::uint64_t>>& calls,
                                                 const std::vector<kelvo_api::transcript::ToolResultRecord>& results);

// "partial turn state: N transcript items, A assistant messages, R tool results".
std::string turn_partial_result(const TranscriptItems& transcript);

// None without a deadline; 0 once passed; else whole seconds, at least 1.
std::optional<std::uint64_t> deadline_remaining_seconds(const std::optional<kelvo_base::DateTime>& deadline,
                                                        kelvo_base::DateTime now);

kelvo_base::Task<void> fail_turn_due_to_deadline(SamplingHost& host, std::string thread_id, std::string turn_id,
                                                 TranscriptItems transcript, kelvo_base::DateTime deadline);
kelvo_base::Task<void> fail_turn_due_to_reliability_limit(SamplingHost& host, std::string thread_id,
                                                          std::string turn_id, std::string provider, std::string model,
                                                          ReliabilityLimitHit hit, TranscriptItems transcript);
// Persists the eval finalization prompt, appends it and emits the partial
// result; the caller sets `finalization_started`.
kelvo_base::Task<void> start_deadline_finalization(SamplingHost& host, TurnState& turn, std::uint64_t remaining);

// The latest successful "task_ledger.update" result, when it still has
// pending or in-progress lines: the completion prompt quoting it (at most
// 1500 characters of it). None otherwise.
std::optional<std::string> task_ledger_completion_prompt(const TranscriptItems& transcript);
std::string task_ledger_deadline_completion_prompt(std::uint64_t remaining, std::uint64_t reserve,
                                                   std::string_view ledger_prompt);
std::string task_ledger_scoreable_checkpoint_prompt(std::uint64_t remaining, std::string_view ledger_prompt);

// When a waiting round gives up. `finalization` is false only for the
// scoreable checkpoint cut, 180 seconds before the deadline.
struct InferenceTimeout {
  std::chrono::system_clock::time_point at;
  bool finalization = true;
};
std::optional<InferenceTimeout> inference_timeout(const TurnState& turn);

// A round waited until its time-out: true when the turn ended (deadline
// failure), false when a prompt was added and the round is resampled.
kelvo_base::Task<bool> handle_inference_timeout(SamplingHost& host, TurnState& turn, bool finalization);
// The same through the runtime's own turn host.
kelvo_base::Task<bool> handle_inference_timeout(std::shared_ptr<Runtime> runtime, TurnState& turn, bool finalization);

// "reliability.limit" for a hit.
kelvo_base::Task<void> emit_reliability_limit(TurnEvents& events, const std::string& thread_id, const std::string& turn_id,
                                              const std::string& provider, const std::string& model,
                                              const ReliabilityLimitHit& hit);

}  // namespace kelvo_core::runtime::turn_engine
