// Records through which clients watch automatic model routing of a thread:
// one routing decision, "inference/routing/status" and
// "inference/routing/metrics". The selections, decisions, outcomes and cost
// deltas inside are the inference contracts' records with their own keys.
// Amounts of money are US dollars; a value that is not finite is written as
// null by the JSON writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/core_events_inference.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_protocol {

// A readable summary of a turn's retrieval.
struct RetrievalDebugSummary {
  std::string text;
  std::vector<std::string> notes;
  // The initial false serves C++ construction and is not a reading default, since the field below
  // is registered without with_default().
  bool truncated = false;
  friend bool operator==(const RetrievalDebugSummary&, const RetrievalDebugSummary&) = default;
};
// The tag is unnamed and unused in the body; its type alone selects this overload, so each record
// here has its own json_record taking its own tag. A member added to a struct stays out of the
// JSON until it gets a field() entry as well.
constexpr auto json_record(kelvo_base::JsonTag<RetrievalDebugSummary>) {
  using kelvo_base::field;
  using S = RetrievalDebugSummary;
  return kelvo_base::record<S>("RetrievalDebugSummary", field("text", &S::text), field("notes", &S::notes),
                               field("truncated", &S::truncated));
}

// The protocol form of one routing decision (camelCase, unlike the stored
// event of the same name).
struct InferenceRoutingDecisionEvent {
  // Member order matters here: the two converters below fill the record by position. Swapping two
  // members of the same type, such as the ids or the selections, would still compile and silently
  // exchange their values.
  std::string thread_id;
  std::string turn_id;
  std::uint32_t round_index = 0;
  // The default and the selected choice are kept side by side, so a client can compare them
  // without a second request.
  kelvo_api::model_ref::ModelSelection default_selection;
  kelvo_api::model_ref::ModelSelection selected_selection;
  kelvo_api::inference_routing::InferenceRoutingDecision decision;
  kelvo_base::DateTime timestamp;  // RFC 3339 in UTC
  friend bool operator==(const InferenceRoutingDecisionEvent&, const InferenceRoutingDecisionEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingDecisionEvent>) {
  using kelvo_base::field;
  using E = InferenceRoutingDecisionEvent;
  return kelvo_base::record<E>("InferenceRoutingDecisionEvent", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("roundIndex", &E::round_index),
                               field("defaultSelection", &E::default_selection),
                               field("selectedSelection", &E::selected_selection), field("decision", &E::decision),
                               field("timestamp", &E::timestamp));
}

// Field for field from the runtime's event record (whose stored keys are snake_case).
inline InferenceRoutingDecisionEvent to_protocol_routing_decision(
    const kelvo_api::events::core_events::InferenceRoutingDecisionEvent& e) {
  // Copies by position, so the source order must follow the struct's declaration. A member added
  // at the end of the protocol struct but not here would still compile and be left at its initial
  // value. The braces also reject a narrowing conversion, for instance if the source's round index
  // became wider than 32 bits.
  return {e.thread_id, e.turn_id, e.round_index, e.default_selection, e.selected_selection, e.decision, e.timestamp};
}
// The inverse of the converter above; change both together, or a decision loses data on the way
// there and back. Both types share one name, so the runtime's is fully qualified while the plain
// name means the protocol's.
inline kelvo_api::events::core_events::InferenceRoutingDecisionEvent from_protocol_routing_decision(
    const InferenceRoutingDecisionEvent& e) {
  return {e.thread_id, e.turn_id, e.round_index, e.default_selection, e.selected_selection, e.decision, e.timestamp};
}

// A snapshot of a thread's routing state. The optional members leave their keys out when unset:
// with just thread_id filled in, the JSON holds threadId, active false, decisionCount 0 and a
// summary with empty text and notes, and no other key.
struct InferenceRoutingStatusResult {
  std::string thread_id;
  std::optional<std::string> turn_id;
  bool active = false;
  std::uint64_t decision_count = 0;
  std::optional<std::string> router_id;
  std::optional<kelvo_api::inference_routing::InferenceRoutingOutcome> latest_outcome;
  std::optional<kelvo_api::model_ref::ModelSelection> default_selection;
  std::optional<kelvo_api::model_ref::ModelSelection> selected_selection;
  // Carries its own thread, turn and selections beside those above. Nothing here keeps the two
  // sets in step; the code that fills the record must.
  std::optional<InferenceRoutingDecisionEvent> latest_decision;
  RetrievalDebugSummary summary;
  friend bool operator==(const InferenceRoutingStatusResult&, const InferenceRoutingStatusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingStatusResult>) {
  using kelvo_base::field;
  using R = InferenceRoutingStatusResult;
  return kelvo_base::record<R>(
      "InferenceRoutingStatusResult", field("threadId", &R::thread_id), field("turnId", &R::turn_id).skip_if_absent(),
      field("active", &R::active), field("decisionCount", &R::decision_count),
      field("routerId", &R::router_id).skip_if_absent(), field("latestOutcome", &R::latest_outcome).skip_if_absent(),
      field("defaultSelection", &R::default_selection).skip_if_absent(),
      field("selectedSelection", &R::selected_selection).skip_if_absent(),
      field("latestDecision", &R::latest_decision).skip_if_absent(), field("summary", &R::summary));
}

// Plain stored amounts: nothing here computes the savings from the other two, so whoever fills the
// record sets all three consistently.
struct InferenceRoutingCostSummary {
  double selected_estimated_cost_usd = 0;
  double baseline_estimated_cost_usd = 0;
  double estimated_savings_usd = 0;
  // Unset and zero differ: unset drops the key, while 0 is written as a number.
  std::optional<double> classifier_overhead_usd;
  std::uint64_t incomplete_estimate_count = 0;
  std::uint64_t priced_decision_count = 0;
  // Compares doubles exactly, so tiny rounding differences make two summaries unequal, and a NaN
  // amount makes one unequal even to itself. The metrics result below inherits this through its
  // cost member.
  friend bool operator==(const InferenceRoutingCostSummary&, const InferenceRoutingCostSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingCostSummary>) {
  using kelvo_base::field;
  using S = InferenceRoutingCostSummary;
  return kelvo_base::record<S>("InferenceRoutingCostSummary",
                               field("selectedEstimatedCostUsd", &S::selected_estimated_cost_usd),
                               field("baselineEstimatedCostUsd", &S::baseline_estimated_cost_usd),
                               field("estimatedSavingsUsd", &S::estimated_savings_usd),
                               field("classifierOverheadUsd", &S::classifier_overhead_usd).skip_if_absent(),
                               field("incompleteEstimateCount", &S::incomplete_estimate_count),
                               field("pricedDecisionCount", &S::priced_decision_count));
}

// Counters plus one flag for the turn as a whole. Zero counts and a false flag are still written,
// so a client sees explicit zeros and not missing keys.
struct InferenceRoutingRegretSummary {
  std::uint64_t retry_count = 0;
  std::uint64_t failure_count = 0;
  bool turn_failed = false;
  std::uint64_t escalation_count = 0;
  std::uint64_t fallback_count = 0;
  friend bool operator==(const InferenceRoutingRegretSummary&, const InferenceRoutingRegretSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingRegretSummary>) {
  using kelvo_base::field;
  using S = InferenceRoutingRegretSummary;
  return kelvo_base::record<S>("InferenceRoutingRegretSummary", field("retryCount", &S::retry_count),
                               field("failureCount", &S::failure_count), field("turnFailed", &S::turn_failed),
                               field("escalationCount", &S::escalation_count),
                               field("fallbackCount", &S::fallback_count));
}

// Unlike the status result, this one describes a single turn, so turn_id is a plain string and its
// key is written even when the string is empty.
struct InferenceRoutingMetricsResult {
  std::string thread_id;
  std::string turn_id;
  std::vector<InferenceRoutingDecisionEvent> decisions;
  // Held apart from decisions and not derived from its size; code that changes the list must set
  // this too.
  std::uint64_t decision_count = 0;
  // An outcome that was never inserted has no entry, which operator== treats as different from an
  // entry of 0. Looking a name up with operator[] inserts such a zero, so use find() for reading.
  std::map<std::string, std::uint64_t> outcome_counts;  // by outcome name, in byte order
  InferenceRoutingCostSummary cost;
  InferenceRoutingRegretSummary regret;
  std::vector<kelvo_api::inference_routing::InferenceRoutingCostDelta> cost_deltas;
  RetrievalDebugSummary summary;
  friend bool operator==(const InferenceRoutingMetricsResult&, const InferenceRoutingMetricsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingMetricsResult>) {
  using kelvo_base::field;
  using R = InferenceRoutingMetricsResult;
  // Empty lists are treated differently: without cost deltas the costDeltas key is left out, while
  // decisions and outcomeCounts keep their keys when empty. A client must therefore take a missing
  // costDeltas as no deltas.
  return kelvo_base::record<R>("InferenceRoutingMetricsResult", field("threadId", &R::thread_id),
                               field("turnId", &R::turn_id), field("decisions", &R::decisions),
                               field("decisionCount", &R::decision_count), field("outcomeCounts", &R::outcome_counts),
                               field("cost", &R::cost), field("regret", &R::regret),
                               field("costDeltas", &R::cost_deltas).skip_if_empty(), field("summary", &R::summary));
}

}  // namespace kelvo_protocol
