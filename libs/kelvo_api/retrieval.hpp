// Retrieval routing: the router's plan for a turn (which kinds of retrieval
// to try, with which tool and query, and which to avoid), what each
// retrieval tool call of the turn measurably yielded, the payloads of the
// retrieval events, and the builders that the runtime uses to make those
// events from tool calls. Keys are camelCase.
//
// Every plan, outcome and event of one turn carries the same route id,
// "route:<thread id>:<turn id>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::retrieval {

// A kind of retrieval. Declaration order is the order of per-mode counts.
enum class RetrievalMode { ExactText, FileName, SemanticCode, Artifact, History, Discovery, Promotion, Web };
constexpr auto json_enum(kelvo_base::JsonTag<RetrievalMode>) {
  using M = RetrievalMode;
  return kelvo_base::enum_names<M>("RetrievalMode", {{M::ExactText, "exact_text"},
                                                     {M::FileName, "file_name"},
                                                     {M::SemanticCode, "semantic_code"},
                                                     {M::Artifact, "artifact"},
                                                     {M::History, "history"},
                                                     {M::Discovery, "discovery"},
                                                     {M::Promotion, "promotion"},
                                                     {M::Web, "web"}});
}
// "ExactText", "FileName", ...: how a rendered plan names the mode.
std::string_view display_name(RetrievalMode mode) noexcept;

// The kind of question a prompt asks, as the router reads it.
enum class RetrievalIntent {
  FindDefinition,
  TraceUsage,
  DebugFailure,
  InspectTool,
  RecoverHistory,
  BroadConcept,
  FileLookup,
  ArtifactInspection
};
constexpr auto json_enum(kelvo_base::JsonTag<RetrievalIntent>) {
  using I = RetrievalIntent;
  return kelvo_base::enum_names<I>("RetrievalIntent", {{I::FindDefinition, "find_definition"},
                                                       {I::TraceUsage, "trace_usage"},
                                                       {I::DebugFailure, "debug_failure"},
                                                       {I::InspectTool, "inspect_tool"},
                                                       {I::RecoverHistory, "recover_history"},
                                                       {I::BroadConcept, "broad_concept"},
                                                       {I::FileLookup, "file_lookup"},
                                                       {I::ArtifactInspection, "artifact_inspection"}});
}
std::string_view display_name(RetrievalIntent intent) noexcept;

enum class RetrievalConfidence { Low, Medium, High };
constexpr auto json_enum(kelvo_base::JsonTag<RetrievalConfidence>) {
  using C = RetrievalConfidence;
  return kelvo_base::enum_names<C>("RetrievalConfidence", {{C::Low, "low"}, {C::Medium, "medium"}, {C::High, "high"}});
}

// What one retrieval tool call yielded.
enum class RetrievalOutcomeKind {
  Useful,
  Irrelevant,
  StaleIndex,
  MissingIndex,
  AuthRequired,
  MissingPromotion,
  WrongToolFamily,
  WrongMcpServer,
  UnknownTool,
  Failed
};
constexpr auto json_enum(kelvo_base::JsonTag<RetrievalOutcomeKind>) {
  using O = RetrievalOutcomeKind;
  return kelvo_base::enum_names<O>("RetrievalOutcomeKind", {{O::Useful, "useful"},
                                                            {O::Irrelevant, "irrelevant"},
                                                            {O::StaleIndex, "stale_index"},
                                                            {O::MissingIndex, "missing_index"},
                                                            {O::AuthRequired, "auth_required"},
                                                            {O::MissingPromotion, "missing_promotion"},
                                                            {O::WrongToolFamily, "wrong_tool_family"},
                                                            {O::WrongMcpServer, "wrong_mcp_server"},
                                                            {O::UnknownTool, "unknown_tool"},
                                                            {O::Failed, "failed"}});
}
// "StaleIndex", ...; the metrics key outcomes by this name in ASCII lower
// case ("staleindex"), unlike the wire string "stale_index".
std::string_view display_name(RetrievalOutcomeKind outcome) noexcept;

// One recommended retrieval step.
struct RetrievalRecommendation {
  RetrievalMode mode = RetrievalMode::ExactText;
  std::string tool;
  std::string query;
  std::string reason;  // a phrase for the model
  RetrievalConfidence confidence = RetrievalConfidence::Medium;
  std::optional<std::string> item_id;  // the discovery item a step reads
  friend bool operator==(const RetrievalRecommendation&, const RetrievalRecommendation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRecommendation>) {
  using kelvo_base::field;
  using R = RetrievalRecommendation;
  return kelvo_base::record<R>("RetrievalRecommendation", field("mode", &R::mode), field("tool", &R::tool),
                               field("query", &R::query), field("reason", &R::reason),
                               field("confidence", &R::confidence),
                               field("itemId", &R::item_id).skip_if_absent().with_default());
}

// A kind of retrieval that a plan advises against.
struct RetrievalAvoidance {
  RetrievalMode mode = RetrievalMode::Web;
  std::string reason;
  friend bool operator==(const RetrievalAvoidance&, const RetrievalAvoidance&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalAvoidance>) {
  using kelvo_base::field;
  using A = RetrievalAvoidance;
  return kelvo_base::record<A>("RetrievalAvoidance", field("mode", &A::mode), field("reason", &A::reason));
}

// The router's plan for one turn. Both lists are written even when empty.
struct RetrievalRoutePlan {
  std::string route_id;
  std::string thread_id;
  std::string turn_id;
  RetrievalIntent intent = RetrievalIntent::BroadConcept;
  std::vector<RetrievalRecommendation> recommended;  // at most five, in order
  std::vector<RetrievalAvoidance> avoid;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalRoutePlan&, const RetrievalRoutePlan&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRoutePlan>) {
  using kelvo_base::field;
  using P = RetrievalRoutePlan;
  return kelvo_base::record<P>("RetrievalRoutePlan", field("routeId", &P::route_id), field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id), field("intent", &P::intent),
                               field("recommended", &P::recommended).with_default(),
                               field("avoid", &P::avoid).with_default(), field("timestamp", &P::timestamp));
}

// What one retrieval tool call of a turn yielded.
struct RetrievalMeasuredOutcome {
  std::string route_id;
  RetrievalMode mode = RetrievalMode::Discovery;  // an unregistered tool counts as discovery
  std::string tool;
  RetrievalOutcomeKind outcome = RetrievalOutcomeKind::Useful;
  // The mode credited with the result; none for a failed call or an unknown tool.
  std::optional<RetrievalMode> first_useful_path;
  bool discovery_before_tool_use = false;
  bool promotion_before_tool_use = false;
  std::uint64_t wrong_tool_family_attempts = 0;
  std::uint64_t result_count = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t bytes_returned = 0;
  std::uint32_t estimated_tokens_returned = 0;
  friend bool operator==(const RetrievalMeasuredOutcome&, const RetrievalMeasuredOutcome&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalMeasuredOutcome>) {
  using kelvo_base::field;
  using O = RetrievalMeasuredOutcome;
  return kelvo_base::record<O>(
      "RetrievalMeasuredOutcome", field("routeId", &O::route_id), field("mode", &O::mode), field("tool", &O::tool),
      field("outcome", &O::outcome), field("firstUsefulPath", &O::first_useful_path).skip_if_absent().with_default(),
      field("discoveryBeforeToolUse", &O::discovery_before_tool_use).with_default(),
      field("promotionBeforeToolUse", &O::promotion_before_tool_use).with_default(),
      field("wrongToolFamilyAttempts", &O::wrong_tool_family_attempts).with_default(),
      field("resultCount", &O::result_count).with_default(), field("latencyMs", &O::latency_ms).with_default(),
      field("bytesReturned", &O::bytes_returned).with_default(),
      field("estimatedTokensReturned", &O::estimated_tokens_returned).with_default());
}

// Counts per mode, written as an object keyed by the modes' wire strings in
// declaration order ({"exact_text":2,"web":1}).
struct RetrievalModeCounts {
  std::map<RetrievalMode, std::uint64_t> counts;
  friend bool operator==(const RetrievalModeCounts&, const RetrievalModeCounts&) = default;
};
kelvo_base::Json json_write(const RetrievalModeCounts& counts);
RetrievalModeCounts json_read(kelvo_base::JsonTag<RetrievalModeCounts>, const kelvo_base::Json& json);
std::string json_expecting(kelvo_base::JsonTag<RetrievalModeCounts>);

// ---------------------------------------------------------------------------
// Event payloads. Every key is written and required.

// "retrieval/routePlanned"; the plan's own timestamp dates it.
struct RetrievalRoutePlanned {
  RetrievalRoutePlan plan;
  friend bool operator==(const RetrievalRoutePlanned&, const RetrievalRoutePlanned&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRoutePlanned>) {
  return kelvo_base::record<RetrievalRoutePlanned>("RetrievalRoutePlanned",
                                                   kelvo_base::field("plan", &RetrievalRoutePlanned::plan));
}

// "retrieval/routeAccepted": the model called a tool that counts as a mode.
struct RetrievalRouteAccepted {
  std::string route_id;
  std::string thread_id;
  std::string turn_id;
  RetrievalMode mode = RetrievalMode::ExactText;
  std::string tool;
  std::string query;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalRouteAccepted&, const RetrievalRouteAccepted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRouteAccepted>) {
  using kelvo_base::field;
  using A = RetrievalRouteAccepted;
  return kelvo_base::record<A>("RetrievalRouteAccepted", field("routeId", &A::route_id),
                               field("threadId", &A::thread_id), field("turnId", &A::turn_id), field("mode", &A::mode),
                               field("tool", &A::tool), field("query", &A::query), field("timestamp", &A::timestamp));
}

// "retrieval/routeIgnored": the model called a tool that counts as none.
struct RetrievalRouteIgnored {
  std::string route_id;
  std::string thread_id;
  std::string turn_id;
  std::string chosen_tool;
  std::vector<RetrievalMode> recommended_modes;  // required, though the runtime writes it empty
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalRouteIgnored&, const RetrievalRouteIgnored&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRouteIgnored>) {
  using kelvo_base::field;
  using I = RetrievalRouteIgnored;
  return kelvo_base::record<I>("RetrievalRouteIgnored", field("routeId", &I::route_id),
                               field("threadId", &I::thread_id), field("turnId", &I::turn_id),
                               field("chosenTool", &I::chosen_tool), field("recommendedModes", &I::recommended_modes),
                               field("reason", &I::reason), field("timestamp", &I::timestamp));
}

// "retrieval/routeFailed": a tool call was refused before it ran.
struct RetrievalRouteFailed {
  std::string route_id;
  std::string thread_id;
  std::string turn_id;
  RetrievalMode mode = RetrievalMode::Discovery;
  std::string tool;
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalRouteFailed&, const RetrievalRouteFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRouteFailed>) {
  using kelvo_base::field;
  using F = RetrievalRouteFailed;
  return kelvo_base::record<F>("RetrievalRouteFailed", field("routeId", &F::route_id), field("threadId", &F::thread_id),
                               field("turnId", &F::turn_id), field("mode", &F::mode), field("tool", &F::tool),
                               field("reason", &F::reason), field("timestamp", &F::timestamp));
}

// "retrieval/resultUsed": what a retrieval call yielded.
struct RetrievalResultUsed {
  RetrievalMeasuredOutcome outcome;
  std::string thread_id;
  std::string turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalResultUsed&, const RetrievalResultUsed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalResultUsed>) {
  using kelvo_base::field;
  using U = RetrievalResultUsed;
  return kelvo_base::record<U>("RetrievalResultUsed", field("outcome", &U::outcome), field("threadId", &U::thread_id),
                               field("turnId", &U::turn_id), field("timestamp", &U::timestamp));
}

// "retrieval/discoveryItemPromoted"
struct RetrievalDiscoveryItemPromoted {
  std::string route_id;
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalDiscoveryItemPromoted&, const RetrievalDiscoveryItemPromoted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalDiscoveryItemPromoted>) {
  using kelvo_base::field;
  using P = RetrievalDiscoveryItemPromoted;
  return kelvo_base::record<P>("RetrievalDiscoveryItemPromoted", field("routeId", &P::route_id),
                               field("threadId", &P::thread_id), field("turnId", &P::turn_id),
                               field("itemId", &P::item_id), field("timestamp", &P::timestamp));
}

// "retrieval/promotionSkipped"
struct RetrievalPromotionSkipped {
  std::string route_id;
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RetrievalPromotionSkipped&, const RetrievalPromotionSkipped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalPromotionSkipped>) {
  using kelvo_base::field;
  using S = RetrievalPromotionSkipped;
  return kelvo_base::record<S>("RetrievalPromotionSkipped", field("routeId", &S::route_id),
                               field("threadId", &S::thread_id), field("turnId", &S::turn_id),
                               field("itemId", &S::item_id), field("reason", &S::reason),
                               field("timestamp", &S::timestamp));
}

// ---------------------------------------------------------------------------
// Builders of the events that tool-call routing emits.

// "route:<thread id>:<turn id>"
std::string route_id(std::string_view thread_id, std::string_view turn_id);

// The metadata key under which the router hands its plan to the turn engine.
inline constexpr std::string_view kRetrievalPlanKey = "retrievalPlan";

// Why routing refused a call.
inline constexpr std::string_view kToolNotRegistered = "tool is not registered";
inline constexpr std::string_view kToolArgumentValidationFailed = "tool argument validation failed";
inline constexpr std::string_view kPolicyDeniedToolCall = "policy denied tool call";
inline constexpr std::string_view kApprovalDenied = "approval denied";
// Why a call was not counted as a mode.
inline constexpr std::string_view kNoRetrievalModeMetadata = "tool has no retrieval mode metadata";

// The mode a tool's calls count as, by exact name ("grep" is exact text,
// "discovery.read" promotion, ...); nothing for any other tool.
std::optional<RetrievalMode> retrieval_mode_for_tool(std::string_view tool) noexcept;

// The plan event for a context plan's metadata object: its "retrievalPlan"
// value when that reads as a plan; nothing otherwise (an unreadable plan is
// dropped, never an error).
std::optional<RetrievalRoutePlanned> route_planned_from_metadata(const kelvo_base::Json& metadata);

// As a call is routed: accepted with the tool's mode and its query (the first
// of the arguments "query", "pattern", "item_id", "artifact_id" that is a
// text, else ""), or ignored when the tool has no mode.
using RouteChoiceEvent = std::variant<RetrievalRouteAccepted, RetrievalRouteIgnored>;
RouteChoiceEvent route_choice_event(std::string_view thread_id, std::string_view turn_id, std::string_view tool,
                                    const kelvo_base::Json& arguments,
                                    kelvo_base::DateTime now = kelvo_base::DateTime::now_utc());

// A refused call, with the tool's mode or "discovery" when it has none.
RetrievalRouteFailed route_failed_event(std::string_view thread_id, std::string_view turn_id, std::string_view tool,
                                        std::string_view reason,
                                        kelvo_base::DateTime now = kelvo_base::DateTime::now_utc());

// A call of an unregistered tool: outcome "unknown_tool" under "discovery",
// no credited mode, nothing counted.
RetrievalResultUsed unknown_tool_result_event(std::string_view thread_id, std::string_view turn_id,
                                              std::string_view tool,
                                              kelvo_base::DateTime now = kelvo_base::DateTime::now_utc());

// The number of results a tool reported: the first of "result_count",
// "match_count", "total_lines", "total", "groupCount" that is a non-negative
// integer, else the length of the array "matches", else of "items", else 0.
std::uint64_t result_count(const kelvo_base::Json& result) noexcept;

// Tokens of an output of `bytes` bytes: a quarter, rounded up, at most the
// largest 32-bit value.
std::uint32_t estimated_tokens(std::uint64_t bytes) noexcept;

// What a call of a retrieval tool yielded, judged from its JSON result and the
// output text the model got; nothing when the tool counts as no mode.
std::optional<RetrievalResultUsed> result_used_event(std::string_view thread_id, std::string_view turn_id,
                                                     std::string_view tool, const kelvo_base::Json& result,
                                                     std::string_view output, bool failed,
                                                     kelvo_base::DateTime now = kelvo_base::DateTime::now_utc());

// ---------------------------------------------------------------------------
// The counts that "retrieval/metrics" reports over a turn's outcomes.

// Keyed by the outcome's display name in ASCII lower case ("staleindex").
std::map<std::string, std::uint64_t> outcome_counts(std::span<const RetrievalMeasuredOutcome> outcomes);
// Keyed by mode, written by wire string.
RetrievalModeCounts mode_counts(std::span<const RetrievalMeasuredOutcome> outcomes);

}  // namespace kelvo_api::retrieval
